// ListDiffCalculator: what changed in one List container between two
// versions. The replayed ops go into a Tracker, which orders concurrent
// inserts; its difference between the two versions becomes a list Delta
// whose inserts name ranges of the shared value arena. Content the tracker
// never saw (the placeholder for what the list held before the first
// replayed op) is read back from the op log (expand_unknown_run).
//
// A driver that persists keeps the tracker across calculations; it is
// rebuilt when the driver cannot vouch that it holds every op of the list
// that the calculation starts from, or when a start version does not
// include the one it started from.
//
// The tracker moves between versions lazily: an insertion at the front of
// the list, the same place in every version, goes in without checking the
// tracker out to the op's version (only the ids tell which runs there are
// concurrent to it), and a driver that tells which peers a calculation's
// versions differ on has the tracker switch those peers alone. So a replay
// of the concurrent inserts of many peers costs each one the runs it is
// concurrent to, not a checkout over every peer. When such front
// insertions are all a calculation that follows the driver's latest
// version brings, the view keeps them and the diff is where they stand.
#ifndef KELP_INTERNAL_DIFF_CALC_LIST_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_LIST_DIFF_CALCULATOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/tracker/tracker.h"
#include "kelp/internal/diff/seq_delta.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class SharedHistoryCache;

class OpLog;

class ListDiffCalculator {
 public:
  explicit ListDiffCalculator(ContainerIdx idx) : idx_(idx), tracker_(std::make_unique<Tracker>()) {}

  ContainerIdx container_idx() const { return idx_; }

  // Before the container's first op of a calculation; `vv` is the version
  // just before it. The tracker is kept when `may_keep` (the driver vouches
  // that it holds every op of the list in the calculation's start version)
  // and `vv` includes the version it started from; else it starts over.
  // Returns whether it was kept.
  bool begin_span(const VersionVector& vv, bool may_keep);
  // Whether a kept tracker can take ops from version `vv` on.
  bool can_keep(const VersionVector& vv) const { return vv.includes_vv(start_vv_); }
  // One replayed op (atoms already cut) whose first atom is `id`; `vv`, when
  // given, is the version just before it. An op the tracker refuses (a
  // position past the visible list, ids it cannot hold) is left out: import
  // refuses what it can see, and a replay never stops on stored data.
  void feed_op(const Op& op, IdFull id, const VersionVector* vv);
  // The difference from `from` to `to`; `on_new_container` is called for
  // every container value inserted. `near`, when given, says that `from` is
  // the driver's latest version of epoch `epoch` (see view_follows) and
  // lists the peers on which `to` may differ from it; the view then follows
  // `to` (the driver's next latest version) on those peers. Error: a stored
  // block that content the tracker never saw is read from does not decode
  // (expand_unknown_run).
  Result<Delta> calculate_diff(SharedHistoryCache& history, OpLog& oplog, const VersionVector& from,
                               const VersionVector& to, const std::function<void(const ContainerID&)>& on_new_container,
                               const std::vector<PeerID>* near = nullptr, uint64_t epoch = 0);
  // Where the element `id` stands in the version the tracker is checked out
  // to: Middle when visible, Left at the place it had; none when unknown.
  std::optional<AbsolutePosition> latest_position_of(ID id) const { return tracker_->id_latest_position(id); }

  // ---- What a persistent driver keeps about the tracker ----
  // The driver's generation in which the tracker holds every op of the
  // list in the driver's covered version (0: none).
  uint64_t step = 0;
  // Whether, in the driver's epoch `epoch`, the tracker's view differs from
  // the driver's latest version only on the peers `moved_peers()` lists.
  bool view_follows(uint64_t epoch) const { return view_epoch_ != 0 && view_epoch_ == epoch; }
  // The view is no longer known relative to the driver's versions.
  void forget_view() { view_epoch_ = 0; }

 private:
  // Checks the tracker out to `vv`; the view is then known only as `vv`.
  void checkout_to(const VersionVector& vv);
  // calculate_diff's steps when the span's front insertions are all that
  // `to` adds to `from` (the view following `from` but on the peers moved
  // before the span): the view is left at `to`. None when they are not.
  std::optional<std::vector<RopeDiffStep>> steps_of_front_runs(const VersionVector& from);
  // Appends one step of the tracker's difference to `delta`.
  Result<Delta> push_step(RopeDiffStep step, SharedHistoryCache& history, OpLog& oplog,
                          const std::function<void(const ContainerID&)>& on_new_container, Delta delta) const;

  ContainerIdx idx_;
  VersionVector start_vv_;
  std::unique_ptr<Tracker> tracker_;
  // The version the next op of the change is at when the tracker's view is
  // not that version (after a front insertion); none when it is.
  std::optional<VersionVector> op_version_;
  uint64_t view_epoch_ = 0;
  std::vector<PeerID> moved_peers_;
  // The runs the span's front insertions recorded, while the span has fed
  // nothing else.
  std::vector<IdSpan> front_runs_;
  bool fronts_only_ = true;
};

// Appends to `delta` the inserts of the `len` list values that the ops of
// `first`'s peer from `first` on inserted into container `idx`: values
// below the op log's shallow root from the history cache (one insert each),
// the rest from the change store (one insert per op). A first id of the
// reserved peer is a fatal stop. Error: a stored block of the run that does
// not decode.
Result<Delta> expand_unknown_run(ContainerIdx idx, ID first, SharedHistoryCache& history, OpLog& oplog, uint64_t len,
                                 const std::function<void(const ContainerID&)>& on_new_container, Delta delta);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_LIST_DIFF_CALCULATOR_H_
