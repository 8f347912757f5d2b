/*
 * Turns public list calls into calls on the engine's list handler and turns handler results back
 * into public types. No position, length or value kind is checked here, so a refusal by the
 * handler comes back as its Result unchanged. A child container crosses the boundary as a Handler
 * on the way in and is wrapped again on the way out.
 */
#include "kelp/api/kelp_list.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/common/debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"

namespace kelp {

KelpList KelpList::create() { return KelpList(ListHandler::new_detached()); }

Result<void> KelpList::insert(uint64_t pos, KelpValue v) const { return handler().insert(pos, std::move(v)); }

Result<void> KelpList::push(KelpValue v) const { return handler().push(std::move(v)); }

// On failure the macro returns the handler's error before anything is wrapped. On success the
// result wraps the handler the insert returned, not `child`, so later edits meant for this list
// must go through the returned container.
Result<KelpContainer> KelpList::insert_container(uint64_t pos, const KelpContainer& child) const {
  KELP_ASSIGN_OR_RETURN(Handler inserted, handler().insert_container(pos, child.to_handler()));
  return KelpContainer::from_handler(std::move(inserted));
}

Result<void> KelpList::delete_(uint64_t pos, uint64_t len) const { return handler().delete_(pos, len); }

Result<void> KelpList::clear() const { return handler().clear(); }

Result<std::optional<KelpValue>> KelpList::pop() const { return handler().pop(); }

std::optional<KelpValueOrContainer> KelpList::get(uint64_t pos) const {
  std::optional<ValueOrHandler> v = handler().get_value_or_handler(pos);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

uint64_t KelpList::len() const { return handler().len(); }

KelpValue KelpList::get_value() const { return handler().get_value(); }

Result<KelpValue> KelpList::get_deep_value() const { return handler().get_deep_value(); }

// Built on the shallow get_value(), so children are not expanded. The signature has no room for an
// error, so a value that is not a list ends in fatal().
std::vector<KelpValue> KelpList::to_vec() const {
  KelpValue v = handler().get_value();
  if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
  return v.as_list();
}

std::optional<ID> KelpList::get_id_at(uint64_t pos) const { return handler().get_id_at(pos); }

std::optional<Cursor> KelpList::get_cursor(uint64_t pos, Side side) const { return handler().get_cursor(pos, side); }

}  // namespace kelp
