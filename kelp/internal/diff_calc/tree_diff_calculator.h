// TreeDiffCalculator: what changed in one Tree container between two
// versions, as TreeDelta items for the tree state.
//
// Two ways:
//   Crdt    (Checkout, Import) from the container's whole move history
//           with the tree move cache kept in the history cache: the moves
//           the old version has beyond where the versions meet are undone,
//           newest first, then the new version's are replayed in (lamport,
//           peer) order; each node reported once, by where it ends
//           against where it was (a move undone and made again is none),
//           with the Creates of each subtree that comes back to life.
//   ops     (Linear, ImportGreaterUpdates) the walked ops, each one item,
//           in walk order or sorted by (lamport, peer).
// The walked ops are collected in every mode, so a replay whose mode is
// settled after its ops (an import found to be all newer) keeps them.
#ifndef KELP_INTERNAL_DIFF_CALC_TREE_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_TREE_DIFF_CALCULATOR_H_

#include <functional>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/diff/tree_delta.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class OpLog;
class SharedHistoryCache;

class TreeDiffCalculator {
 public:
  explicit TreeDiffCalculator(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx container_idx() const { return idx_; }
  DiffMode mode() const { return mode_; }

  // Drops collected items and enters `mode`.
  void start(DiffMode mode);
  // A started calculator's mode changes; what it collected stays.
  void set_mode(DiffMode mode) { mode_ = mode; }
  // One walked op of the container (a tree op) placed by `id`.
  void record_op(const Op& op, IdFull id);
  // The diff from `from` to `to` and the mode it was made in (Checkout for
  // Checkout and Import); for each node a Crdt diff creates, `on_new` gets
  // its meta map. Error: a stored block the history is read from does not
  // decode.
  Result<std::pair<TreeDelta, DiffMode>> compute(SharedHistoryCache& history, OpLog& oplog,
                                                 const VersionVector& from_vv, const VersionVector& to_vv,
                                                 const Frontiers& from_frontiers, const Frontiers& to_frontiers,
                                                 const std::function<void(const ContainerID&)>& on_new);
  // Drops what was collected; back to Checkout.
  void end_span() { start(DiffMode::Checkout); }

  // The Crdt diff; leaves the container's move cache at `to_vv`.
  Result<std::vector<TreeDeltaItem>> checkout_diff(SharedHistoryCache& history, OpLog& oplog,
                                                   const VersionVector& from_vv, const VersionVector& to_vv,
                                                   const Frontiers& from_frontiers, const Frontiers& to_frontiers);

 private:
  ContainerIdx idx_;
  DiffMode mode_ = DiffMode::Checkout;
  std::vector<TreeDeltaItem> items_;  // the walked ops, in walk order
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_TREE_DIFF_CALCULATOR_H_
