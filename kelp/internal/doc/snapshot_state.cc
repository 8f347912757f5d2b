/*
 * Finishes loading a snapshot by filling the gaps in the state and then moving it to the
 * snapshot's version. The order carries the meaning: calculated states go into the store first,
 * the event batch then reads the store as a whole, and the version is set by the last call. An
 * error returns at once and leaves the steps already done in place.
 */
#include "kelp/internal/doc/snapshot_state.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/diff_calc/history_cache.h"

namespace kelp {

Result<void> import_snapshot_state(DocState& state, Frontiers frontiers, OpLog& oplog,
                                   const std::vector<ContainerIdx>& unknown_containers, bool register_parents,
                                   const InternalString& origin, std::shared_ptr<ShallowRootStore> shallow_root) {
  state.pre_txn(origin, EventTrigger::Import);
  // The state's own frontiers go in here, so its version stays put while the children are
  // registered; the target version comes at the end.
  if (register_parents) KELP_TRY(state.import_snapshot_state(state.frontiers(), true));
  std::vector<ContainerIdx> to_calc;
  // Unknown kinds have no state to compute.
  for (ContainerIdx c : unknown_containers) {
    if (c.get_type().kind != ContainerType::Unknown) to_calc.push_back(c);
  }
  // With nothing to calculate, the frontiers are not converted either, so the fatal check below is
  // not reached.
  if (!to_calc.empty()) {
    std::optional<VersionVector> vv;
    // At the log's own tip the version vector is ready, which saves deriving it from the graph.
    if (oplog.dag.frontiers() == frontiers) {
      vv = oplog.dag.vv();
    } else {
      vv = oplog.dag.frontiers_to_vv(frontiers);
    }
    if (!vv) fatal("import_snapshot_state: the causal graph cannot convert the frontiers");
    std::unordered_set<ContainerIdx, ContainerIdxHash> wanted(to_calc.begin(), to_calc.end());
    // `oplog` may not be the document's yet (a snapshot is read into fresh
    // parts); the calculation gets a history cache of its own over it.
    SharedHistoryCache history(oplog);
    if (shallow_root) history.set_shallow_root_store(std::move(shallow_root));
    DiffCalculator calc(false, history);
    VersionVector empty_vv;
    Frontiers empty_frontiers;
    KELP_ASSIGN_OR_RETURN(auto calculated, calc.calc_diff(oplog, empty_vv, empty_frontiers, *vv, frontiers,
                                                          [&](ContainerIdx c) { return wanted.count(c) != 0; }));
    std::vector<ContainerDiffEntry>& entries = calculated.first;
    KELP_TRY(state.apply_diff(batch_from_calc(std::move(entries), frontiers, origin, EventTrigger::Import),
                              DiffMode::Checkout));
  }
  if (state.is_recording()) {
    // The walk below needs every state loaded, those from the image as well as those just
    // calculated.
    KELP_TRY(state.store().load_all());
    StateDiffBatch batch{frontiers, {}, origin, EventTrigger::Import};
    for (auto& [idx, w] : state.store().inner().states()) {
      KELP_ASSIGN_OR_RETURN(ContainerState * s, w.get_state_mut(idx));
      StateEventDiff ev = s->to_diff(state.arena());
      // Empty containers get no entry, but the batch is recorded even when no entry is left.
      if (ev.empty) continue;
      batch.diffs.push_back(ContainerStateDiff{std::move(ev.diff), idx, false, DiffMode::Checkout});
    }
    state.record_diff(std::move(batch));
  }
  return state.import_snapshot_state(std::move(frontiers), false);
}

}  // namespace kelp
