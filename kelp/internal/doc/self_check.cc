// The document's slow self-check: the state built up by imports, checkouts
// and commits must equal what a fresh document reaches by importing the
// same history.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {

namespace {

// One self-check at a time in the process: a check started while another
// runs (from inside it, or on another thread) returns at once.
std::atomic<bool> self_check_running{false};

template <typename T, typename E>
T must(Result<T, E> r) {
  if (!r.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + r.error().to_string());
  return std::move(r).value();
}
template <typename E>
void must(Result<void, E> r) {
  if (!r.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + r.error().to_string());
}

void expect_same_value(const KelpDocImpl& mine, const KelpDocImpl& fresh, const char* where) {
  KelpValue a = mine.get_deep_value();
  KelpValue b = fresh.get_deep_value();
  if (!(a == b)) {
    fatal(std::string("self-check: the document differs from a fresh import ") + where + "\nleft: " + a.debug_string() +
          "\nright: " + b.debug_string());
  }
}

// Compares the two states container by container (a difference stops).
void expect_same_states(KelpDocImpl& mine, KelpDocImpl& fresh) {
  StateGuard theirs = fresh.inner()->state.lock();
  StateGuard ours = mine.inner()->state.lock();
  Result<void> r = (*ours)->check_is_the_same(**theirs);
  if (!r.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + r.error().to_string());
}

}  // namespace

bool KelpDocImpl::is_shallow() const {
  OpLogGuard og = inner_->oplog.lock();
  return !(*og)->dag.shallow_since_vv().empty();
}

void KelpDocImpl::check_state_diff_calc_consistency_slow() {
  bool idle = false;
  if (!self_check_running.compare_exchange_strong(idle, true)) return;
  std::optional<CommitOptions> carried;
  {
    auto [c, slot] = commit_then_stop();
    carried = std::move(c);
  }
  {
    OpLogGuard og = inner_->oplog.lock();
    (*og)->check_dag_correctness();
  }
  KelpDocImpl fresh = create();
  if (is_shallow()) {
    Frontiers since = shallow_since_frontiers();
    std::vector<uint8_t> root = must(export_(ExportMode::state_only(since)));
    must(fresh.import(root));
    must(checkout(since));
    expect_same_value(*this, fresh, "at the shallow start");
    std::vector<uint8_t> history = must(export_(ExportMode::updates(VersionVector())));
    must(fresh.import(history));
    must(checkout_to_latest());
    expect_same_value(*this, fresh, "at the latest version");
  } else {
    Frontiers shown = state_frontiers();
    std::vector<IdSpan> spans;
    {
      OpLogGuard og = inner_->oplog.lock();
      std::optional<VersionVector> vv = (*og)->dag.frontiers_to_vv(shown);
      if (!vv) fatal("called `Option::unwrap()` on a `None` value");
      for (const auto& [peer, end] : *vv) {
        if (end > 0) spans.push_back(IdSpan(peer, 0, end));
      }
    }
    std::vector<uint8_t> history = must(export_(ExportMode::updates_in_range(std::move(spans))));
    must(fresh.import(history));
  }
  expect_same_states(*this, fresh);
  renew_txn_if_auto_commit(std::move(carried));
  self_check_running.store(false);
}

}  // namespace kelp
