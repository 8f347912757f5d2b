// DiffCalculator: what changed in each container between two versions of a
// document. It replays the op log's changes from the common ancestor of the
// two versions, hands every op to the calculator of its container, then asks
// each touched container for its diff, parents before children (by depth),
// so that a child brought back by its parent's diff is marked `revived`.
//
// A `Once` calculator serves one calc_diff (state rebuilding); a `Reuse` one
// (the document's) keeps its per-container calculators across checkouts,
// which run them in Checkout mode, and imports, which run them in the mode
// of the replay, as a `Once` calculator would. A map's calculator holds
// nothing from one calculation to the next and is dropped after each.
//
// What a kept list tracker holds is vouched for by one version, `covered_`:
// every tracker of the current generation holds every op of its list in it
// (beyond where the tracker started). A replay that starts inside it keeps
// those trackers and raises it; one that does not starts a new generation
// (the trackers it meets start over). So an import whose new ops act on
// lists with such trackers and on maps replays the new ops alone, not the
// history back to where the versions meet; and a tracker whose view is known
// to follow the latest version but on a few peers moves on those alone.
#ifndef KELP_INTERNAL_DIFF_CALC_DIFF_CALCULATOR_H_
#define KELP_INTERNAL_DIFF_CALC_DIFF_CALCULATOR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/diff_calc/list_diff_calculator.h"
#include "kelp/internal/diff_calc/map_diff_calculator.h"
#include "kelp/internal/diff_calc/movable_list_diff_calculator.h"
#include "kelp/internal/diff_calc/richtext_diff_calculator.h"
#include "kelp/internal/diff_calc/tree_diff_calculator.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/state_diff_batch.h"
#include "kelp/version/counter_span_map.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class ChangesFromAncestorIter;
class OpLog;
class SharedHistoryCache;
struct ReplayItem;

// The two versions of one calculation.
struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
};

// One op as a container calculator receives it: atoms [start, end) of `op`.
struct WalkedOp {
  const Op& op;
  PeerID peer = 0;
  Lamport lamport = 0;  // of the op's first atom
  int64_t timestamp = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// One container's entry in a calculated diff.
struct ContainerDiffEntry {
  ContainerIdx idx;
  bool revived = false;  // brought into view by its parent's diff
  RecordedDiff diff;     // monostate when the entry only brings it back
  DiffMode calc_mode = DiffMode::Checkout;
};

// The child containers that diffs insert as values (registered as they
// are met), until their own diffs are calculated. A calculation meets a
// few: they are searched, until they are many and get an index.
class ContainerIdSets {
 public:
  // Records `id` as inserted by a container (and registers it).
  void insert(const SharedArena& arena, const ContainerID& id);
  // Takes `idx` out; whether it was in.
  bool erase(ContainerIdx idx);
  // The ones left, in the order they were met.
  std::vector<ContainerIdx> take();

 private:
  std::vector<ContainerIdx> met_;
  std::vector<bool> left_;
  std::unordered_map<ContainerIdx, size_t, ContainerIdxHash> index_;  // made once many
};

// The calculator of a container kind this engine does not know, or keeps
// no state for yet: always an empty diff.
struct UnknownDiffCalculator {};

// Variant order: Map, List, Richtext, Tree, MovableList, then Unknown.
using ContainerDiffCalculator = std::variant<MapDiffCalculator, ListDiffCalculator, RichtextDiffCalculator,
                                             TreeDiffCalculator, MovableListDiffCalculator, UnknownDiffCalculator>;

class DiffCalculator {
 public:
  // `persist`: Reuse (kept across calls, Checkout mode) or Once. The map
  // calculators read past versions from `history`, the history cache of the
  // op log that calc_diff is given; it must outlive the calculator.
  DiffCalculator(bool persist, SharedHistoryCache& history) : history_(&history), reuse_(persist) {}
  DiffCalculator(const DiffCalculator&) = delete;
  DiffCalculator& operator=(const DiffCalculator&) = delete;

  using Filter = std::function<bool(ContainerIdx)>;

  // The diff of every container with ops between the two versions, at most
  // one entry each (no defined order), and the mode of the replay. Equal
  // version vectors give nothing, mode Linear. An import that starts at the
  // old version with ops all newer in Lamport time than it is calculated,
  // and reported, as ImportGreaterUpdates (applied last-writer-wins, the
  // history cache left unbuilt). Ops of containers `filter` rejects are
  // skipped. Using a Once calculator twice is a fatal stop. Error: a stored
  // block the walk, a map's key history or a list's content is read from
  // does not decode; a Reuse calculator then drops what it kept.
  Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> calc_diff(OpLog& oplog, const VersionVector& before_vv,
                                                                         const Frontiers& before_frontiers,
                                                                         const VersionVector& after_vv,
                                                                         const Frontiers& after_frontiers,
                                                                         const Filter& filter = nullptr);
  // The same for an import, which moved the op log from `before` to
  // `after`: the result a Once calculator gives. `before_vv` is asked for
  // only when the calculator does not hold that version's vector already
  // (the import starts where the last calculation ended). `added`, when
  // given, holds each peer's new counters (after's beyond before's, every
  // such peer); else they are found from the two versions. A Reuse
  // calculator keeps what it builds for the next call.
  using VersionOf = std::function<const VersionVector&()>;
  Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> calc_import_diff(
      OpLog& oplog, const VersionOf& before_vv, const Frontiers& before_frontiers, const VersionVector& after_vv,
      const Frontiers& after_frontiers, const CounterSpanMap* added = nullptr);
  // The state moved from `before` to `after` (the op log's latest version)
  // without a calculation, by `added` (as for calc_import_diff), none of
  // which acts on a list: the trackers' sequences did not change.
  void note_move_without_lists(const OpLog& oplog, const Frontiers& before, const Frontiers& after,
                               const CounterSpanMap& added);
  // Whether note_move_without_lists from `before` changes anything: the
  // calculator keeps what it built and last left the state at `before`.
  bool keeps_version(const Frontiers& before) const { return reuse_ && latest_ && *latest_ == before; }

  // The calculator of `idx`, made empty (by kind) when absent.
  std::pair<std::optional<uint16_t>, ContainerDiffCalculator>& calculator_for(ContainerIdx idx,
                                                                              std::optional<uint16_t> depth);

 private:
  struct Replay;
  struct Walk;
  struct Entries;
  using Out = std::pair<std::vector<ContainerDiffEntry>, DiffMode>;

  // The replay of the ops an import added alone (its old version being
  // where the trackers are); none when a list the new ops act on has no
  // tracker that can take them so.
  Result<std::optional<Out>> try_new_ops_only(OpLog& oplog, const Walk& walk);
  // calc_diff's phases, in order: the replay of the ops, the choice of the
  // mode, the maps' key histories, the calculation by depth (parents
  // first), and the containers the diffs bring in.
  Result<Out> run_calc_diff(OpLog& oplog, const Walk& walk, const Filter& filter);
  // Feeds every op of the walk (that `filter` keeps) to its container's
  // calculator, starting each calculator at its first op. Stops early (the
  // replay aborted) when a new-ops-only replay meets a list it cannot take.
  Result<void> replay_changes(ChangesFromAncestorIter& walk, const SharedArena& arena, const Filter& filter,
                              Replay& replay);
  void replay_op(const Op& op, const ReplayItem& item, const SharedArena& arena, Replay& replay);
  // Switches an import of only newer ops to ImportGreaterUpdates.
  void choose_mode(Replay& replay, const VersionVector& common_vv, OpLog& oplog, const VersionVector& before_vv,
                   const Frontiers& before_frontiers);
  // The mode a replay from where the versions meet would take, for a
  // replay of the new ops alone.
  DiffMode new_ops_mode(const Replay& replay, OpLog& oplog, const Walk& walk) const;
  // The rest after the replay (mode chosen): histories, diffs, entries.
  Result<Out> finish(OpLog& oplog, const Walk& walk, Replay& replay, DiffMode mode);
  Result<void> load_map_histories(const std::vector<ContainerIdx>& started, const SharedArena& arena,
                                  const VersionVector& before_vv);
  Result<void> calculate_by_depth(OpLog& oplog, const std::vector<ContainerIdx>& started,
                                  const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans,
                                  const Replay& replay);
  Result<void> calculate_one(OpLog& oplog, ContainerIdx idx, ContainerDiffCalculator& calc,
                             const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans,
                             const Replay& replay);
  // An entry that only brings it back for each container the diffs put
  // into a parent and that has none of its own.
  static void add_new_containers(ContainerIdSets& sets, Entries& ans);
  // After a replay that started at `start` (every op between it and the
  // two versions replayed): what the trackers are vouched for.
  void keep_after(const OpLog& oplog, const Walk& walk, const Replay& replay);
  // latest_ and its next Lamport time after a move to `after`.
  void set_latest(const OpLog& oplog, const Frontiers& after);
  // Feeds the lists' trackers of this generation the ops of `to` that
  // `covered_` lacks, so that they hold `to`'s.
  Result<void> catch_up_trackers(OpLog& oplog, const VersionVector& to);
  // Forgets what the kept trackers are vouched for.
  void drop_vouching();
  bool has_trackers_in_step() const;

  std::unordered_map<ContainerIdx, std::pair<std::optional<uint16_t>, ContainerDiffCalculator>, ContainerIdxHash>
      calculators_;
  SharedHistoryCache* history_;
  bool reuse_;
  bool used_ = false;  // Once only
  // Reuse only: the version the trackers of generation `step_` hold (see
  // the top of the file), the version the last calculation moved the state
  // to (its frontiers, vector, and next Lamport time when known without a
  // walk over its heads), and the epoch in which trackers' views follow it.
  VersionVector covered_;
  uint64_t step_ = 1;
  std::optional<Frontiers> latest_;
  VersionVector latest_vv_;
  std::optional<Lamport> latest_next_lamport_;
  uint64_t epoch_ = 1;
};

// The state's batch of a calculated diff (DiffCalculator::calc_diff's
// entries): each entry's diff as Calc (None for an entry that only brings
// its container back), its revived flag and mode.
StateDiffBatch batch_from_calc(std::vector<ContainerDiffEntry> entries, Frontiers new_version, InternalString origin,
                               EventTrigger trigger);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_DIFF_CALCULATOR_H_
