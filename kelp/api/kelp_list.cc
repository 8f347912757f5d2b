#include "kelp/api/kelp_list.h"

#include "kelp/api/kelp_container.h"
#include "kelp/common/debug.h"

namespace kelp {

KelpList KelpList::create() { return KelpList(ListHandler::new_detached()); }

Result<KelpContainer> KelpList::insert_container(uint64_t pos, const KelpContainer& child) const {
  Result<Handler> r = handler.insert_container(pos, child.to_handler());
  if (!r) return std::move(r).error();
  return KelpContainer::from_handler(std::move(r).value());
}

std::optional<KelpValueOrContainer> KelpList::get(uint64_t pos) const {
  std::optional<ValueOrHandler> v = handler.get_value_or_handler(pos);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

std::vector<KelpValue> KelpList::to_vec() const {
  KelpValue v = handler.get_value();
  if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
  return v.as_list();
}

std::optional<KelpList> KelpList::get_attached() const {
  std::optional<ListHandler> a = handler.attached_handler();
  if (!a) return std::nullopt;
  return KelpList(std::move(*a));
}

std::optional<KelpDoc> KelpList::doc() const {
  std::optional<KelpDoc> d = handler.doc();
  if (d) d->start_auto_commit();
  return d;
}

KelpContainer KelpList::to_container() const { return KelpContainer(*this); }

std::optional<KelpList> KelpList::try_from_container(KelpContainer c) { return std::move(c).into_list(); }

}  // namespace kelp
