// MovableListDiffCalculator: what changed in one MovableList container
// between two versions, as a MovableListRawDiff: the change of its slot
// sequence and, per touched element, the slot and value it ends up with.
//
// The slots go through a Tracker as a list's values do; a move is the
// deletion of the slot it leaves and the insertion of a move anchor, the
// slot it makes. The elements are decided last-writer-wins by (Lamport,
// peer): in the Checkout and Import modes from the history cache at the
// two versions (every element the replay touched, and every element of a
// slot the diff brings in); in ImportGreaterUpdates and Linear, where the
// new ops beat everything before them, from the ops replayed.
//
// The tracker is kept between calculations when the next starts from a
// version that holds the one it started from and whose ops it has all. A
// move looks up, in the history cache, the slot it leaves (the tracker names
// content it never saw by it) in every mode, and takes effect only when
// that slot is the one at its `from` position: a move of an element without
// a slot at its version, or one whose position names another slot (only
// crafted ops make either), is left out alike by an import, a fresh replay
// and a later checkout. Where the position falls in content the tracker
// never saw, the slots of that content are found by a replay of the list's
// history up to where the tracker started, once per tracker.
#ifndef KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_DIFF_CALCULATOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/tracker/tracker.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class OpLog;
class SharedHistoryCache;

class MovableListDiffCalculator {
 public:
  explicit MovableListDiffCalculator(ContainerIdx idx) : idx_(idx), tracker_(std::make_unique<Tracker>()) {}

  ContainerIdx container_idx() const { return idx_; }
  DiffMode mode() const { return mode_; }
  // Changes the mode of a started calculation (the driver's choice of
  // ImportGreaterUpdates after the replay).
  void set_mode(DiffMode mode) { mode_ = mode; }

  // Before the container's first op of a calculation in `mode`; `vv` is
  // the version just before it.
  void begin_span(const VersionVector& vv, DiffMode mode);
  // One replayed op (atoms already cut) whose first atom is `id`; `vv`,
  // when given, is the version just before it. Ops the tracker refuses, and
  // a move of an element without a slot at its version (only crafted ops
  // make either), are left out. A history read that fails is kept for
  // calculate_diff to return.
  void feed_op(SharedHistoryCache& history, OpLog& oplog, const Op& op, IdFull id, const VersionVector* vv);
  // The difference from `from` to `to` and the mode it was made in.
  // `on_new_container` is called for each child container an element new
  // in `to` holds. Error: a stored block the calculation reads does not
  // decode.
  Result<std::pair<MovableListRawDiff, DiffMode>> calculate_diff(
      SharedHistoryCache& history, OpLog& oplog, const VersionVector& from, const VersionVector& to,
      const std::function<void(const ContainerID&)>& on_new_container);
  // Where the slot `id` stands in the version the tracker is checked out
  // to (Middle when visible, Left at the place it had); none when unknown.
  std::optional<AbsolutePosition> latest_position_of(ID id) const { return tracker_->id_latest_position(id); }

 private:
  void record_element(const StoredListOp& op, IdFull id, const SharedArena& arena);
  void feed_tracker(SharedHistoryCache& history, OpLog& oplog, const StoredListOp& op, IdFull id);
  // The slot at visible position `pos` of the tracker's view; none past the
  // list's end.
  Result<std::optional<ID>> slot_at(SharedHistoryCache& history, OpLog& oplog, uint64_t pos);
  // The slots of the list at start_vv_, in order: what the tracker's
  // placeholder stands for.
  Result<const std::vector<ID>*> start_slots(SharedHistoryCache& history, OpLog& oplog);

  ContainerIdx idx_;
  VersionVector start_vv_;
  std::unique_ptr<Tracker> tracker_;
  // What this calculation's ops did to each element (by element id).
  std::unordered_map<IdLp, ElementDelta, IdLpHash> element_changes_;
  // The element each move the tracker holds moved (by the move's id).
  std::unordered_map<ID, IdLp, IdHash> move_targets_;
  // start_slots, once computed for this tracker.
  std::optional<std::vector<ID>> start_slots_;
  DiffMode mode_ = DiffMode::Checkout;
  std::optional<KelpError> error_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_DIFF_CALCULATOR_H_
