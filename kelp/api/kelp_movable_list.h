// KelpMovableList: the public handle of a movable-list container, a list
// whose elements can be moved and set in place; every operation forwards
// to its MovableListHandler (kelp/internal/handler) and returns that result
// unchanged. Positions count the visible elements.
//
//   kelp::KelpMovableList list(doc.get_movable_list("todo"));
//   list.push(kelp::KelpValue::from_text("a"));
//   list.push(kelp::KelpValue::from_text("b"));
//   list.mov(0, 1);  // [b, a]
//
// Concurrent moves of one element end in one place, concurrent sets in one
// value (the later op by Lamport time, then peer, wins). A list made by
// create() is detached: it holds its entries itself until it is inserted
// into an attached container, which copies it into the document. Copying a
// KelpMovableList copies the handle, never the content. Its id, document
// and attachment are the wrapper's (kelp_wrapper.h).
#ifndef KELP_API_KELP_MOVABLE_LIST_H_
#define KELP_API_KELP_MOVABLE_LIST_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_wrapper.h"
#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"

namespace kelp {

class KelpContainer;
class KelpValueOrContainer;
class MovableListHandler;

class KelpMovableList : public KelpWrapper<KelpMovableList, MovableListHandler> {
 public:
  static constexpr std::string_view kName = "KelpMovableList";
  using KelpWrapper::KelpWrapper;

  // A new detached empty movable list.
  static KelpMovableList create();

  // Inserts a plain value at `pos` (len() appends): OutOfBound past the
  // end, ArgErr for a Container value (use insert_container).
  Result<void> insert(uint64_t pos, KelpValue v) const;
  Result<void> push(KelpValue v) const;
  // Creates a child container at `pos` holding a copy of `child`'s content
  // and returns it (attached when this list is).
  Result<KelpContainer> insert_container(uint64_t pos, const KelpContainer& child) const;
  // Replaces the value at `pos`: OutOfBound at or past the end, ArgErr for
  // a Container value.
  Result<void> set(uint64_t pos, KelpValue v) const;
  // Moves the element at `from` so that it ends at `to`: OutOfBound when
  // either is at or past the end.
  Result<void> mov(uint64_t from, uint64_t to) const;
  // Removes [pos, pos + len): OutOfBound when the range passes the end.
  Result<void> delete_(uint64_t pos, uint64_t len) const;
  Result<void> clear() const;
  // Removes the last element and returns it; none when empty.
  Result<std::optional<KelpValueOrContainer>> pop() const;

  // The element at `pos`, a child container as the container of its kind;
  // none past the end.
  std::optional<KelpValueOrContainer> get(uint64_t pos) const;
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  KelpValue get_value() const;
  // Errors: an attached container's stored record that does not decode.
  Result<KelpValue> get_deep_value() const;
  // The values in order, children as Container values.
  std::vector<KelpValue> to_vec() const;
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const;
  // The peer that inserted the element at `pos`, the one whose move put it
  // where it is, the one that gave it its value; none when detached or past
  // the end.
  std::optional<PeerID> get_creator_at(uint64_t pos) const;
  std::optional<PeerID> get_last_mover_at(uint64_t pos) const;
  std::optional<PeerID> get_last_editor_at(uint64_t pos) const;
  // Builds the internal state's text for the diagnostic log, which writes
  // nothing in this system.
  void log_internal_state() const;
};

}  // namespace kelp

#endif  // KELP_API_KELP_MOVABLE_LIST_H_
