/*
 * Sorts each change into known, applicable or waiting, and parks the waiting ones by the peer and
 * counter of the id they lack. classify_changes takes new arrivals one by one and, after each that
 * can enter, runs import_changes to wake what it unblocks. There the ids form a work stack: a
 * change that passes the checks in apply pushes its last id, which may wake more. A refusal does
 * not stop the work; the first error is returned at the end.
 */
#include "kelp/internal/oplog/pending_changes.h"

#include <algorithm>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

// The end in vv is exclusive. With end 5 for the peer, a change over counters 2 to 4 is known, one
// over 3 to 7 can apply once its first two ops are cut, and one starting at 7 waits for counter 6.
ChangeApplyState classify_change_against_vv(const VersionVector& vv, const Change& change) {
  Counter known = vv.end_of(change.id.peer);
  if (known >= change.ctr_end()) return {ChangeApplyState::AlreadyApplied, {}};
  if (known < change.id.counter) {
    return {ChangeApplyState::AwaitingDependency, ID{change.id.peer, change.id.counter - 1}};
  }
  // The first missing dependency is enough: a woken change is classified again and may be filed
  // anew under the next one.
  for (ID d : change.deps) {
    if (vv.end_of(d.peer) <= d.counter) return {ChangeApplyState::AwaitingDependency, d};
  }
  return {ChangeApplyState::CanApplyDirectly, {}};
}

size_t PendingChanges::size() const {
  size_t n = 0;
  for (const auto& [peer, by_counter] : changes_) {
    for (const auto& [c, list] : by_counter) n += list.size();
  }
  return n;
}

CounterSpanMap PendingChanges::spans() const {
  CounterSpanMap out;
  for (const auto& [peer, by_counter] : changes_) {
    for (const auto& [c, list] : by_counter) {
      for (const Change& change : list) {
        extend_counter_span(out, change.id.peer, change.id.counter, change.ctr_end());
      }
    }
  }
  return out;
}

std::string PendingChanges::debug_string() const {
  std::string s = "PendingChanges { changes: {";
  bool first = true;
  for (const auto& [peer, by_counter] : changes_) {
    for (const auto& [c, list] : by_counter) {
      if (!first) s += ", ";
      first = false;
      s += ID{peer, c}.to_string() + ": " + std::to_string(list.size());
    }
  }
  return s + "} }";
}

void PendingChanges::file(const ID& w, Change change) { changes_[w.peer][w.counter].push_back(std::move(change)); }

Result<void> PendingChanges::classify_changes(OpLog& oplog, std::vector<Change> changes) {
  std::optional<KelpError> refused;
  for (Change& change : changes) {
    ChangeApplyState st = classify_change_against_vv(oplog.dag.vv(), change);
    switch (st.kind) {
      case ChangeApplyState::AwaitingDependency: file(st.waiting_for, std::move(change)); break;
      case ChangeApplyState::AlreadyApplied: break;
      case ChangeApplyState::CanApplyDirectly: {
        std::vector<ID> ids;
        apply(oplog, std::move(change), ids, nullptr, refused);
        Result<void> woken = import_changes(oplog, std::move(ids), nullptr);
        if (!woken.ok() && !refused) refused = std::move(woken).error();
        break;
      }
    }
  }
  if (refused) return std::move(*refused);
  return Result<void>();
}

Result<void> PendingChanges::import_changes(OpLog& oplog, std::vector<ID> ids, CounterSpanMap* applied) {
  std::optional<KelpError> refused;
  while (!changes_.empty() && !ids.empty()) {
    ID x = ids.back();
    ids.pop_back();
    auto pit = changes_.find(x.peer);
    if (pit == changes_.end()) continue;
    auto& by_counter = pit->second;
    std::vector<std::vector<Change>> woken;
    auto lo = by_counter.lower_bound(0);
    // Knowing counter 7 of a peer means knowing all before it, so changes filed under 3 and 7 wake
    // while those under 8 stay.
    auto hi = by_counter.upper_bound(x.counter);
    // The lists are moved out and their entries erased first, because file() may add to changes_
    // while the woken changes are handled.
    for (auto it = lo; it != hi; ++it) woken.push_back(std::move(it->second));
    by_counter.erase(lo, hi);
    if (by_counter.empty()) changes_.erase(pit);
    for (std::vector<Change>& list : woken) {
      for (Change& change : list) {
        ChangeApplyState st = classify_change_against_vv(oplog.dag.vv(), change);
        switch (st.kind) {
          case ChangeApplyState::AlreadyApplied: break;
          case ChangeApplyState::AwaitingDependency: file(st.waiting_for, std::move(change)); break;
          case ChangeApplyState::CanApplyDirectly: apply(oplog, std::move(change), ids, applied, refused); break;
        }
      }
    }
  }
  if (refused) return std::move(*refused);
  return Result<void>();
}

void PendingChanges::apply(OpLog& oplog, Change change, std::vector<ID>& ids, CounterSpanMap* applied,
                           std::optional<KelpError>& refused) {
  // Every replica must give the change the same Lamport time, so a change
  // whose time does not follow from its dependencies is refused, not fixed.
  Result<void> lamport = oplog.check_change_lamport(change);
  if (lamport.ok()) lamport = oplog.check_tree_causality(change);
  if (!lamport.ok()) {
    if (!refused) refused = std::move(lamport).error();
    return;
  }
  // Reached only by a change that passed both checks, so whatever waits for a refused one stays
  // parked. The id must be read before the change is moved away below.
  ids.push_back(change.last_id());
  if (!oplog.trim_known_prefix(change)) return;
  // Runs after the trim, so `applied` gains only counters that were new to the graph.
  if (applied) extend_counter_span(*applied, change.id.peer, change.id.counter, change.ctr_end());
  oplog.insert_new_change(std::move(change), false);
}

}  // namespace kelp
