// MapDiffCalculator: which keys of one map changed between two versions and
// what they hold at the new one. In the modes Checkout and Import it reads
// both versions of the keys the replay wrote (the only ones that can
// differ) from the history cache and compares them, a key of equal value
// whose winning op differs going to the delta's id-only part; in the modes
// ImportGreaterUpdates and Linear it hands back the newest op per key that
// the replay recorded in it. A map made by an op that the start version
// lacks has no op there (an op acts on a map only after the op that made it):
// in the mode Import the recorded newest ops are its diff, and no history is
// read.
#ifndef KELP_INTERNAL_DIFF_CALC_MAP_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_MAP_DIFF_CALCULATOR_H_

#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/diff/map_delta.h"
#include "kelp/internal/diff/map_value.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class SharedHistoryCache;

class MapDiffCalculator {
 public:
  explicit MapDiffCalculator(ContainerIdx container) : container_idx_(container) {}

  ContainerIdx container_idx() const { return container_idx_; }
  DiffMode mode() const { return mode_; }

  // Empties what was recorded and enters `mode`.
  void start(DiffMode mode);
  // Empties what was recorded and returns to Checkout.
  void reset() { start(DiffMode::Checkout); }
  // Moves a started calculator to another recording mode, keeping what it
  // recorded (an import found to be all newer than its old version).
  void set_mode(DiffMode mode) { mode_ = mode; }
  // One replayed op of the map: in Checkout only its key is kept; else the
  // greater (lamport, peer) wins, an equal pair replacing.
  void record_op(const Op& op, PeerID peer, Lamport lamport);
  // Marks the map as made by an op the calculation's start version lacks
  // (until the next start).
  void set_made_after_start() { made_after_start_ = true; }
  // Whether compute_diff reads the history cache (Checkout and Import but
  // for a map made after the start), and of which keys: the ones the replay
  // wrote. The keys are valid until the calculator changes.
  bool reads_history() const {
    return mode_ == DiffMode::Checkout || (mode_ == DiffMode::Import && !made_after_start_);
  }
  std::vector<const InternalString*> touched_keys() const;
  // The difference from from_vv to to_vv, read from `history` in the modes
  // that compare versions; those require the history of the touched keys
  // made complete first (HistoryCache::ensure_map_keys, which the
  // difference calculation does for all its maps at once).
  // `on_new_container` is called for each changed key whose new value is a
  // container. Error: a stored block that a value is read from does not
  // decode.
  Result<std::pair<MapDelta, DiffMode>> compute_diff(SharedHistoryCache& history, const VersionVector& from_vv,
                                                     const VersionVector& to_vv,
                                                     const std::function<void(const ContainerID&)>& on_new_container);

 private:
  // The delta's changed keys, calling on_new_container for each new
  // container value.
  static MapDelta finish_changed(std::vector<std::pair<InternalString, std::optional<MapValue>>> changed,
                                 const std::function<void(const ContainerID&)>& on_new_container);

  // Every entry present (Checkout: the keys only).
  std::unordered_map<InternalString, std::optional<MapValue>> accumulated_;
  ContainerIdx container_idx_;
  DiffMode mode_ = DiffMode::Checkout;
  bool made_after_start_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_MAP_DIFF_CALCULATOR_H_
