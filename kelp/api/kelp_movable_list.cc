/*
 * Gives programs the movable list's operations by forwarding to the engine's handler, converting
 * child containers in both directions. Beyond plain list editing it offers in-place set and move,
 * and lookups of the peers behind an element. Errors from the handler pass through as they are;
 * only to_vec can stop the program, when its expected value shape does not hold.
 */
#include "kelp/api/kelp_movable_list.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/common/debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/movable_list_handler.h"

namespace kelp {

KelpMovableList KelpMovableList::create() { return KelpMovableList(MovableListHandler::new_detached()); }

Result<void> KelpMovableList::insert(uint64_t pos, KelpValue v) const { return handler().insert(pos, std::move(v)); }

Result<void> KelpMovableList::push(KelpValue v) const { return handler().push(std::move(v)); }

// The caller should keep the returned container: it wraps the handler made by the insert, whereas
// `child` still refers to the source.
Result<KelpContainer> KelpMovableList::insert_container(uint64_t pos, const KelpContainer& child) const {
  KELP_ASSIGN_OR_RETURN(Handler inserted, handler().insert_container(pos, child.to_handler()));
  return KelpContainer::from_handler(std::move(inserted));
}

Result<void> KelpMovableList::set(uint64_t pos, KelpValue v) const { return handler().set(pos, std::move(v)); }

// `to` is the index after the move, not a gap in the old list: on [a, b, c], mov(0, 2) gives [b,
// c, a].
Result<void> KelpMovableList::mov(uint64_t from, uint64_t to) const { return handler().move_element(from, to); }

Result<void> KelpMovableList::delete_(uint64_t pos, uint64_t len) const { return handler().delete_(pos, len); }

Result<void> KelpMovableList::clear() const { return handler().clear(); }

// Two layers of outcome: a failed removal is an error, an empty list is a success holding none.
// The return type is spelled out so that the empty optional becomes the Result's value. A popped
// child comes back as a container, not as a plain Container value.
Result<std::optional<KelpValueOrContainer>> KelpMovableList::pop() const {
  KELP_ASSIGN_OR_RETURN(std::optional<ValueOrHandler> v, handler().pop_value_or_handler());
  if (!v) return std::optional<KelpValueOrContainer>();
  return std::optional<KelpValueOrContainer>(KelpValueOrContainer::from_value_or_handler(std::move(*v)));
}

std::optional<KelpValueOrContainer> KelpMovableList::get(uint64_t pos) const {
  std::optional<ValueOrHandler> v = handler().get_value_or_handler(pos);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

uint64_t KelpMovableList::len() const { return handler().len(); }

KelpValue KelpMovableList::get_value() const { return handler().get_value(); }

Result<KelpValue> KelpMovableList::get_deep_value() const { return handler().get_deep_value(); }

// Takes the shallow value, leaving children unexpanded, and has no way to report an error, hence
// fatal() for a value that is not a list.
std::vector<KelpValue> KelpMovableList::to_vec() const {
  KelpValue v = handler().get_value();
  if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
  return v.as_list();
}

std::optional<Cursor> KelpMovableList::get_cursor(uint64_t pos, Side side) const {
  return handler().get_cursor(pos, side);
}

// The three peer lookups are independent. If peer 1 inserts an element, peer 2 then moves it and
// peer 3 then sets it, the creator is 1, the last mover 2 and the last editor 3.
std::optional<PeerID> KelpMovableList::get_creator_at(uint64_t pos) const { return handler().creator_peer_at(pos); }

std::optional<PeerID> KelpMovableList::get_last_mover_at(uint64_t pos) const {
  return handler().last_mover_peer_at(pos);
}

// "Editor" here means the last setter, so a move alone does not count as an edit.
std::optional<PeerID> KelpMovableList::get_last_editor_at(uint64_t pos) const {
  return handler().last_setter_peer_at(pos);
}

void KelpMovableList::log_internal_state() const {
  // The engine's diagnostics write nothing: the text is built and dropped.
  (void)("movable_list internal state: " + handler().debug_state_text());
}

}  // namespace kelp
