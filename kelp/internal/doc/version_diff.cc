// KelpDoc::diff and diff_between: the difference between two versions,
// recorded while the state moves from one to the other.
#include <utility>

#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

namespace {

// FrontiersNotFound for an id the op log lacks, then
// SwitchToVersionBeforeShallowRoot for a version before a shallow start.
Result<void> check_version(const OpLog& oplog, const Frontiers& f) {
  for (ID id : f) {
    if (!oplog.dag.vv().includes_id(id)) return KelpError::FrontiersNotFound(id);
  }
  if (oplog.dag.is_on_trimmed_history(f)) return KelpError::SwitchToVersionBeforeShallowRoot();
  return {};
}

}  // namespace

Result<DiffBatch> KelpDocImpl::diff_between(const Frontiers& from, const Frontiers& to, bool to_shrink_frontiers) {
  KELP_TRY(_checkout_without_emitting(from, to_shrink_frontiers));
  with_state([](DocState& s) { s.start_recording(); });
  Result<void> moved = _checkout_without_emitting(to, to_shrink_frontiers);
  std::vector<DocEvent> events = with_state([&](DocState& s) {
    std::vector<DocEvent> taken = moved.ok() ? s.take_events() : std::vector<DocEvent>();
    s.stop_recording();
    return taken;
  });
  if (!moved.ok()) return std::move(moved).error();
  return DiffBatch(std::move(events));
}

Result<DiffBatch> KelpDocImpl::diff(const Frontiers& from, const Frontiers& to) {
  {
    OpLogGuard og = inner_->oplog.lock();
    KELP_TRY(check_version(**og, from));
    KELP_TRY(check_version(**og, to));
  }
  std::optional<CommitOptions> carried;
  Result<DiffBatch> out = DiffBatch();
  bool was_detached = false;
  bool was_recording = false;
  bool restored = false;
  {
    auto [options, slot] = commit_then_stop();
    carried = std::move(options);
    was_detached = is_detached();
    Frontiers old = state_frontiers();
    was_recording = with_state([](DocState& s) {
      bool on = s.is_recording();
      s.stop_recording();
      return on;
    });
    out = diff_between(from, to, true);
    // A move is all or nothing, so the state is at `from`, at `to` or where
    // it was; moving back to a version it showed reads what it read then.
    Result<void> back = _checkout_without_emitting(old, false);
    restored = back.ok();
    if (!restored && out.ok()) out = std::move(back).error();
  }
  // Should even the way back fail, the state shows another version than
  // before: the document stays detached rather than edit there.
  if (!was_detached && restored) {
    set_detached(false);
    renew_txn_if_auto_commit(std::move(carried));
  }
  if (was_recording) with_state([](DocState& s) { s.start_recording(); });
  return out;
}

}  // namespace kelp
