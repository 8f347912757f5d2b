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
  }
  std::optional<VersionVector> before = oplog.dag.frontiers_to_vv(state.frontiers());
  if (!before) fatal("called `Option::unwrap()` on a `None` value");
  std::optional<VersionVector> after = oplog.dag.frontiers_to_vv(f);
  if (!after) return KelpError::NotFoundError("Cannot find the specified version " + f.debug_string());

  const bool was_detached = is_detached();
  set_detached(true);
  auto [entries, mode] = (*dg)->calc_diff(oplog, *before, state.frontiers(), *after, f);
  StateDiffBatch batch = batch_from_calc(std::move(entries), f, InternalString("checkout"), EventTrigger::Checkout);
  // Only a stored record that does not decode fails here. Without events to
  // record the move is all or nothing, and a failed one leaves the document
  // as it was; a recorded move may stop partway, and the document then
  // stays detached.
  if (state.is_recording()) return state.apply_diff(std::move(batch), mode);
  Result<void> applied = state.apply_diff_or_nothing(std::move(batch), mode);
  if (!applied.ok()) set_detached(was_detached);
  return applied;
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

void KelpDocImpl::checkout_to_latest() {
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
    if (is_detached()) checkout_to_latest_without_commit();
  }
  renew_txn_if_auto_commit(std::move(carried));
}

void KelpDocImpl::checkout_to_latest_without_commit() {
  Frontiers latest = oplog_frontiers();
  Result<void> moved = _checkout_without_emitting(latest, false);
  if (!moved.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + moved.error().to_string());
  emit_events();
  if (is_detached_editing_enabled()) renew_peer_id();
  set_detached(false);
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
