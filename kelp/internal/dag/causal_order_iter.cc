/*
 * Orders the target's ops by counting, for each stretch start, the dependencies inside the target,
 * and releasing a start once that count drops to zero. The constructor cuts the target at node
 * boundaries, fills dep_counts_ and successors_, and seeds stack_ with the starts that wait for
 * nothing. Each next() pops one start, advances that peer's range past the stretch and pushes the
 * starts this made ready. A target of one peer skips the counting and simply walks forward.
 */
#include "kelp/internal/dag/causal_order_iter.h"

#include <algorithm>
#include <tuple>

#include "kelp/common/debug.h"

namespace kelp {

CausalOrderIter::CausalOrderIter(const AppDag& graph, Frontiers frontier, const CounterSpanMap& target)
    : frontier_(std::move(frontier)), graph_(&graph) {
  for (const auto& [peer, r] : target) {
    if (r.is_empty()) continue;
    target_.emplace(peer, CounterRange{static_cast<Counter>(r.min()), static_cast<Counter>(r.norm_end())});
  }
  if (target_.size() == 1) {
    // One peer's ops, whose other dependencies are all outside: its nodes
    // in counter order, each found as the walk reaches it.
    const auto& [peer, r] = *target_.begin();
    one_peer_ = true;
    stack_.push_back(ID{peer, r.start});
    return;
  }
  std::vector<ID> work;
  for (const auto& [peer, r] : target_) work.push_back(ID{peer, r.start});
  while (!work.empty()) {
    ID x = work.back();
    work.pop_back();
    AppDagNode n = node_of(x);
    int count = 0;
    for (ID d : n->deps) {
      // A dependency outside the target counts as already met. One inside is keyed by its own id,
      // which may fall in the middle of a node.
      if (!in_target(d)) continue;
      successors_[d].push_back(x);
      ++count;
    }
    dep_counts_[x] = count;
    starts_.insert(x);
    const CounterRange& r = target_.at(x.peer);
    if (n->ctr_last() < r.end - 1) work.push_back(ID{x.peer, n->ctr_end()});
  }
  for (auto it = dep_counts_.begin(); it != dep_counts_.end();) {
    if (it->second == 0) {
      stack_.push_back(it->first);
      it = dep_counts_.erase(it);
    } else {
      ++it;
    }
  }
}

AppDagNode CausalOrderIter::node_of(ID id) const {
  auto n = graph_->get_node(id);
  if (!n) fatal("called `Option::unwrap()` on a `None` value");
  return std::move(*n);
}

bool CausalOrderIter::in_target(ID id) const {
  auto it = target_.find(id.peer);
  return it != target_.end() && id.counter >= it->second.start && id.counter < it->second.end;
}

std::optional<CausalStretch> CausalOrderIter::next() {
  if (stack_.empty()) return std::nullopt;
  ID x = stack_.back();
  stack_.pop_back();
  auto rit = target_.find(x.peer);
  if (rit == target_.end()) fatal("called `Option::unwrap()` on a `None` value");
  CounterRange& r = rit->second;
  AppDagNode n = node_of(x);
  // With a node of ops 10 to 14 and a range [12, 14), from is 2 and end is 4: the stretch is ops
  // 12 and 13, and the range start moves to 14.
  size_t from = r.start > n->cnt && r.start < n->ctr_end() ? static_cast<size_t>(r.start - n->cnt) : 0;
  size_t end = static_cast<size_t>(std::min(n->ctr_end(), r.end) - n->cnt);
  if (!(end > from)) fatal("assertion failed: slice_end > slice_from");
  r.start = std::min(n->ctr_end(), r.end);
  frontier_ = Frontiers(ID{n->peer, saturating_add(n->cnt, static_cast<int64_t>(end) - 1)});

  std::vector<std::tuple<bool, PeerID, Counter>> ready;
  // The two bounds select the dependencies lying anywhere in this node, not just at its ends.
  auto lo = successors_.lower_bound(n->id_start());
  auto hi = successors_.lower_bound(ID{n->peer, n->ctr_end()});
  for (auto it = lo; it != hi; ++it) {
    for (ID s : it->second) {
      auto dc = dep_counts_.find(s);
      if (dc == dep_counts_.end()) continue;
      if (--dc->second == 0) {
        dep_counts_.erase(dc);
        ready.emplace_back(s.peer != n->peer, s.peer, s.counter);
      }
    }
  }
  successors_.erase(lo, hi);
  // Descending order, because the stack pops the last push first: starts of the same peer (false)
  // come out before others, then lower peers, then lower counters.
  std::sort(ready.begin(), ready.end(), std::greater<>());
  for (const auto& [other, peer, counter] : ready) stack_.push_back(ID{peer, counter});
  // The rest of a node split after it was visited depends on this stretch
  // alone: it comes next.
  // (Of one peer the starts only grow: each is new.)
  if (r.start < r.end && (one_peer_ || starts_.insert(ID{n->peer, r.start}).second)) {
    stack_.push_back(ID{n->peer, r.start});
  }
  return CausalStretch{std::move(n), from, end};
}

}  // namespace kelp
