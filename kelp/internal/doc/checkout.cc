// Checkout and detached mode: moving a document's state to another version
// of its op log and back. A move never replays history: the diff calculator
// computes what differs between the state's version and the target, and the
// state applies it as one batch, so subscribers see an ordinary event of
// trigger "checkout".
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {

Result<void> KelpDocImpl::_checkout_without_emitting(const Frontiers& target, bool to_shrink_frontiers) {
  DocInner& d = *inner_;
  if (!d.txn.is_locked()) fatal("assertion failed: self.txn.is_locked()");
  Frontiers from = state_frontiers();
  if (from == target) return {};

  OpLogGuard og = d.oplog.lock();
  OpLog& oplog = **og;
  if (oplog.dag.is_on_trimmed_history(target)) return KelpError::SwitchToVersionBeforeShallowRoot();
  Frontiers f = target;
  if (to_shrink_frontiers) {
    auto shrunk = kelp::shrink_frontiers(target, oplog.dag);
    if (!shrunk.ok()) return KelpError::FrontiersNotFound(shrunk.error());
    f = std::move(shrunk).value();
  }
  if (from == f) return {};

  StateGuard sg = d.state.lock();
  KelpMutexGuard<std::unique_ptr<DiffCalculator>> dg = d.diff_calculator.lock();
  DocState& state = **sg;
  for (ID id : f) {
    if (!oplog.dag.vv().includes_id(id)) return KelpError::FrontiersNotFound(id);
    // The state's version is read later (a commit on it takes its
    // timestamp): its own changes must decode.
    auto change = oplog.get_change_at(id);
    if (!change.ok()) return std::move(change).error();
  }
  std::optional<VersionVector> before = oplog.dag.frontiers_to_vv(state.frontiers());
  if (!before) fatal("called `Option::unwrap()` on a `None` value");
  std::optional<VersionVector> after = oplog.dag.frontiers_to_vv(f);
  if (!after) return KelpError::NotFoundError("Cannot find the specified version " + f.debug_string());

  // A stored block the calculation reads, or a stored record of a state the
  // move changes, may not decode: the move is then not made at all, and
  // the document stays as it was.
  auto calculated = (*dg)->calc_diff(oplog, *before, state.frontiers(), *after, f);
  if (!calculated.ok()) return std::move(calculated).error();
  auto& [entries, mode] = *calculated;
  StateDiffBatch batch = batch_from_calc(std::move(entries), f, InternalString("checkout"), EventTrigger::Checkout);
  KELP_TRY(state.apply_diff_or_nothing(std::move(batch), mode));
  set_detached(true);
  return {};
}

Result<void> KelpDocImpl::checkout(const Frontiers& target) {
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    KELP_TRY(_checkout_without_emitting(target, true));
    emit_events();
  }
  if (is_detached_editing_enabled()) {
    renew_peer_id();
    renew_txn_if_auto_commit(std::move(carried));
  } else if (!is_detached()) {
    renew_txn_if_auto_commit(std::move(carried));
  }
  return {};
}

Result<void> KelpDocImpl::checkout_to_latest() {
  std::optional<CommitOptions> carried;
  Result<void> moved;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    if (is_detached()) moved = checkout_to_latest_without_commit();
  }
  renew_txn_if_auto_commit(std::move(carried));
  return moved;
}

Result<void> KelpDocImpl::checkout_to_latest_without_commit() {
  DocInner& d = *inner_;
  if (!d.txn.is_locked()) fatal("assertion failed: self.txn.is_locked()");
  Result<void> caught;
  {
    OpLogGuard og = d.oplog.lock();
    OpLog& oplog = **og;
    StateGuard sg = d.state.lock();
    KelpMutexGuard<std::unique_ptr<DiffCalculator>> dg = d.diff_calculator.lock();
    DocState& state = **sg;
    const Frontiers& latest = oplog.dag.frontiers();
    if (!(state.frontiers() == latest)) {
      std::optional<VersionVector> before = oplog.dag.frontiers_to_vv(state.frontiers());
      if (!before) fatal("called `Option::unwrap()` on a `None` value");
      const Frontiers from = state.frontiers();
      const VersionVector& after = oplog.dag.vv();
      auto calculate = [&]() -> Result<std::pair<StateDiffBatch, DiffMode>> {
        auto calculated = (*dg)->calc_diff(oplog, *before, from, after, latest);
        if (!calculated.ok()) return std::move(calculated).error();
        auto& [entries, mode] = *calculated;
        return std::pair<StateDiffBatch, DiffMode>(
            batch_from_calc(std::move(entries), latest, InternalString("checkout"), EventTrigger::Checkout), mode);
      };
      // Without events the move is tried whole first (the quicker way).
      caught = catch_up_state(
          oplog, state, calculate, [&]() -> const VersionVector& { return *before; }, after, latest, "checkout",
          EventTrigger::Checkout, !state.is_recording());
      if (!(state.frontiers() == latest)) return caught;
    }
  }
  emit_events();
  if (is_detached_editing_enabled()) renew_peer_id();
  set_detached(false);
  return caught;
}

void KelpDocImpl::set_detached_editing(bool enable) {
  inner_->config.set_editable_detached_mode(enable);
  if (!enable || !is_detached()) return;
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    renew_peer_id();
  }
  renew_txn_if_auto_commit(std::move(carried));
}

}  // namespace kelp
