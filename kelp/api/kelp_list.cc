#include "kelp/api/kelp_list.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"

namespace kelp {

KelpList::KelpList(ListHandler h) : handler_(std::make_shared<const ListHandler>(std::move(h))) {}

KelpList KelpList::create() { return KelpList(ListHandler::new_detached()); }

Result<void> KelpList::insert(uint64_t pos, KelpValue v) const { return handler_->insert(pos, std::move(v)); }

Result<void> KelpList::push(KelpValue v) const { return handler_->push(std::move(v)); }

Result<KelpContainer> KelpList::insert_container(uint64_t pos, const KelpContainer& child) const {
  KELP_ASSIGN_OR_RETURN(Handler inserted, handler_->insert_container(pos, child.to_handler()));
  return KelpContainer::from_handler(std::move(inserted));
}

Result<void> KelpList::delete_(uint64_t pos, uint64_t len) const { return handler_->delete_(pos, len); }

Result<void> KelpList::clear() const { return handler_->clear(); }

Result<std::optional<KelpValue>> KelpList::pop() const { return handler_->pop(); }

std::optional<KelpValueOrContainer> KelpList::get(uint64_t pos) const {
  std::optional<ValueOrHandler> v = handler_->get_value_or_handler(pos);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

uint64_t KelpList::len() const { return handler_->len(); }

KelpValue KelpList::get_value() const { return handler_->get_value(); }

Result<KelpValue> KelpList::get_deep_value() const { return handler_->get_deep_value(); }

std::vector<KelpValue> KelpList::to_vec() const {
  KelpValue v = handler_->get_value();
  if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
  return v.as_list();
}

std::optional<ID> KelpList::get_id_at(uint64_t pos) const { return handler_->get_id_at(pos); }

std::optional<Cursor> KelpList::get_cursor(uint64_t pos, Side side) const { return handler_->get_cursor(pos, side); }

ContainerID KelpList::id() const { return handler_->id(); }

bool KelpList::is_deleted() const { return handler_->is_deleted(); }

std::optional<KelpList> KelpList::get_attached() const {
  std::optional<ListHandler> a = handler_->attached_handler();
  if (!a) return std::nullopt;
  return KelpList(std::move(*a));
}

std::optional<KelpDoc> KelpList::doc() const {
  std::optional<KelpDocImpl> d = handler_->doc();
  if (!d) return std::nullopt;
  d->start_auto_commit();
  return KelpDoc(std::move(*d));
}

KelpContainer KelpList::to_container() const { return KelpContainer(*this); }

std::optional<KelpList> KelpList::try_from_container(KelpContainer c) { return std::move(c).into_list(); }

std::string KelpList::debug_string() const { return "KelpList { handler: " + handler_->debug_string() + " }"; }

}  // namespace kelp
