// ListDiffCalculator: what changed in one List container between two
// versions. The replayed ops go into a Tracker, which orders concurrent
// inserts; its difference between the two versions becomes a list Delta
// whose inserts name ranges of the shared value arena. Content the tracker
// never saw (the placeholder for what the list held before the first
// replayed op) is read back from the op log (expand_unknown_run).
//
// A Reuse driver keeps the tracker across checkouts; it is rebuilt only
// when a new start version does not include the one it started from, or
// goes beyond every op it recorded.
#ifndef KELP_INTERNAL_DIFF_CALC_LIST_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_LIST_DIFF_CALCULATOR_H_

#include <functional>
#include <memory>
#include <optional>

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
  // just before it.
  void begin_span(const VersionVector& vv);
  // One replayed op (atoms already cut) whose first atom is `id`; `vv`, when
  // given, is the version just before it. An op the tracker refuses (a
  // position past the visible list, ids it cannot hold) is left out: import
  // refuses what it can see, and a replay never stops on stored data.
  void feed_op(const Op& op, IdFull id, const VersionVector* vv);
  // The difference from `from` to `to`; `on_new_container` is called for
  // every container value inserted. Error: a stored block that content the
  // tracker never saw is read from does not decode (expand_unknown_run).
  Result<Delta> calculate_diff(SharedHistoryCache& history, OpLog& oplog, const VersionVector& from,
                               const VersionVector& to,
                               const std::function<void(const ContainerID&)>& on_new_container);
  // Where the element `id` stands in the version the tracker is checked out
  // to: Middle when visible, Left at the place it had; none when unknown.
  std::optional<AbsolutePosition> latest_position_of(ID id) const { return tracker_->id_latest_position(id); }

 private:
  ContainerIdx idx_;
  VersionVector start_vv_;
  std::unique_ptr<Tracker> tracker_;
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
