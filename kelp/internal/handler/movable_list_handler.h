// MovableListHandler: the handle of a movable-list container, an ordered
// sequence of plain values and child containers whose elements can be
// moved and set in place, keeping their identity.
//
// Positions callers pass and get back are user indexes (visible elements);
// the ops handed to the transaction carry op indexes (every slot of the
// state, dead ones included) and the event hints user indexes. Every op
// touches one element: a range delete of n elements records n ops.
//
// Attached, it edits through the document's open transaction and reads the
// MovableListState under the state lock; detached, it edits its own vector
// (DetachedMovableListState), which has no dead slots. Identity, attachment
// and the shallow and deep value are the core's (handler_core.h).
#ifndef KELP_INTERNAL_HANDLER_MOVABLE_LIST_HANDLER_H_
#define KELP_INTERNAL_HANDLER_MOVABLE_LIST_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/handler/handler_core.h"

namespace kelp {

class Handler;
class ValueOrHandler;
struct DetachedMovableListState;

// The ids of containers a replayed diff named, mapped to the containers
// made in their place.
using ContainerRemap = std::unordered_map<ContainerID, ContainerID, ContainerIDHash>;

class MovableListHandler : public HandlerCore<MovableListHandler, DetachedMovableListState> {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::MovableList;
  static constexpr std::string_view kName = "MovableListHandler";
  using HandlerCore::HandlerCore;

  // ---- Edits ----
  // Inserts `value` at `pos` (len() appends): OutOfBound past the end;
  // ArgErr for a Container value (use insert_container).
  Result<void> insert(uint64_t pos, KelpValue value) const;
  Result<void> insert_with_txn(Transaction& txn, uint64_t pos, KelpValue value) const;
  Result<void> push(KelpValue value) const;
  Result<void> push_with_txn(Transaction& txn, KelpValue value) const;
  // Places `child` at `pos`. Attached: a new child container holding a copy
  // of the child's content; returns its attached handle. Detached: the
  // child itself is stored and returned.
  Result<Handler> insert_container(uint64_t pos, const Handler& child) const;
  Result<Handler> insert_container_with_txn(Transaction& txn, uint64_t pos, const Handler& child) const;
  // Replaces the value of the element at `index` (the op is recorded even
  // when the value is the same): OutOfBound at or past the end; ArgErr for
  // a Container value, which would give a container a second parent.
  Result<void> set(uint64_t index, KelpValue value) const;
  Result<void> set_with_txn(Transaction& txn, uint64_t index, KelpValue value) const;
  // Moves the element at `from` so that it ends at `to`, every other
  // element keeping its order. OutOfBound for `from`, then `to`, at or past
  // the end; attached, from == to succeeds at once, checking nothing.
  Result<void> move_element(uint64_t from, uint64_t to) const;
  Result<void> move_element_with_txn(Transaction& txn, uint64_t from, uint64_t to) const;
  // Removes [pos, pos + len): len 0 always succeeds; a range past the end is
  // OutOfBound with pos = the range's end (nothing removed).
  Result<void> delete_(uint64_t pos, uint64_t len) const;
  Result<void> delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len) const;
  Result<void> clear_with_txn(Transaction& txn) const;
  // Removes the last element and returns its value; none when empty.
  Result<std::optional<KelpValue>> pop() const;
  Result<std::optional<KelpValue>> pop_with_txn(Transaction& txn) const;
  // The same returning the element as read (a child as its handle).
  Result<std::optional<ValueOrHandler>> pop_value_or_handler() const;

  // Makes the list match a list event delta (user positions): plain values
  // are inserted and deleted, a container the delta deletes and inserts
  // again is moved there (it keeps its id and content), and one it only
  // inserts is made anew, empty, its old id mapped to the new one in
  // `container_remap` (which is followed for ids made so before). Attached
  // only (a detached handle: NotImplemented). OutOfBound (info
  // "apply_delta") for a delta longer than the list, before any change;
  // errors of the edits end the call, the edits made before staying.
  Result<void> apply_delta(const ListDeltaRope& delta, ContainerRemap& container_remap) const;

  // ---- Reads ----
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  // The value at `pos` (a child as a Container value); none past the end.
  std::optional<KelpValue> get(uint64_t pos) const;
  // The value, or a handle of the child container there; none past the end.
  std::optional<ValueOrHandler> get_value_or_handler(uint64_t pos) const;
  // The child container at `pos`: OutOfBound past the end, ArgErr for a
  // plain value.
  Result<Handler> get_child_handler(uint64_t pos) const;
  // A cursor on the slot holding the element at `pos` (not the element's
  // id); none when detached.
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const;
  // The live elements before op index `o` (the length at or past the end);
  // detached: `o`.
  uint64_t op_index_to_user_index(uint64_t o) const;
  // The peer whose insert made the element at `pos`, that of the op that
  // put it in its slot (its insert or last winning move), and that of the
  // op that gave its value; none when detached or past the end.
  std::optional<PeerID> creator_peer_at(uint64_t pos) const;
  std::optional<PeerID> last_mover_peer_at(uint64_t pos) const;
  std::optional<PeerID> last_setter_peer_at(uint64_t pos) const;
  // The state's debug form, or the detached vector's.
  std::string debug_state_text() const;
  // The deep value with container ids kept; detached: MisuseDetachedContainer.
  Result<KelpValue> get_deep_value_with_id() const;
  // "MovableListHandler cid:..." (the placeholder id when detached).
  std::string debug_string() const;

  // ---- Attachment ----
  // Copies this list's content into the new movable-list container `new_id`
  // (made by the caller's op on `parent`), one insert per element, and
  // returns its handle.
  Result<MovableListHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

 private:
  friend class HandlerCore<MovableListHandler, DetachedMovableListState>;
  struct DeltaWalk;
  KelpValue local_value() const;
  Result<KelpValue> local_deep_value() const;
  // An insert of `value` at `pos` (none: the end), the list read once.
  Result<void> insert_value_with_txn(Transaction& txn, std::optional<uint64_t> pos, KelpValue value) const;
  Result<void> apply_delta_with_txn(Transaction& txn, const ListDeltaRope& delta, ContainerRemap& remap) const;
  // A container value of a replayed delta put at the walk's place: moved
  // back from where the delta deletes it, skipped, or made anew.
  Result<void> place_container_value(Transaction& txn, bool from_move, DeltaWalk& walk, ContainerID id) const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_MOVABLE_LIST_HANDLER_H_
