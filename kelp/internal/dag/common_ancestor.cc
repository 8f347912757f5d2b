/*
 * Finds where the histories of two versions meet by walking both backwards in one max-heap.
 * find_common_ancestor first settles the cases it can read off one or two nodes, then pushes one
 * entry per version. Each round takes the greatest entry, absorbs its duplicates, and then
 * returns, shortens the entry's span or replaces it by its dependencies. Equal spans sit next to
 * each other in heap order, which is what lets the two walks notice that they have met.
 */
#include "kelp/internal/dag/common_ancestor.h"

#include <algorithm>
#include <queue>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

// The version an entry was reached from; Both once matching entries of the two walks have been
// merged. The numeric order serves as the last tie-break in compare_entries.
enum class WalkSide : uint8_t { From = 0, To = 1, Both = 2 };

// Heads that together form one version. They stay in one entry so that both walks can meet in a
// version of several heads, not just in a single op.
struct WalkEntry {
  std::vector<NodeSpan> spans;
  WalkSide side;
};

// Compares span by span, so the first and greatest span decides first; if one list is a prefix of
// the other, the longer list is greater.
std::strong_ordering compare_entries(const WalkEntry& a, const WalkEntry& b) {
  size_t n = std::min(a.spans.size(), b.spans.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = compare_node_spans(a.spans[i], b.spans[i]);
    if (c != 0) return c;
  }
  if (a.spans.size() != b.spans.size()) return a.spans.size() <=> b.spans.size();
  return a.side <=> b.side;
}

struct EntryLess {
  bool operator()(const WalkEntry& a, const WalkEntry& b) const { return compare_entries(a, b) < 0; }
};

bool same_spans(const std::vector<NodeSpan>& a, const std::vector<NodeSpan>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].same_as(b[i])) return false;
  }
  return true;
}

AppDagNode node_of(const AppDag& graph, ID id) {
  auto node = graph.get_node(id);
  if (!node) fatal("called `Option::unwrap()` on a `None` value");
  return std::move(*node);
}

Frontiers last_ids(const std::vector<NodeSpan>& spans) {
  Frontiers f;
  for (const NodeSpan& s : spans) f.push(s.last_id());
  return f;
}

}  // namespace

std::strong_ordering compare_node_spans(const NodeSpan& a, const NodeSpan& b) {
  if (a.last_lamport() != b.last_lamport()) return a.last_lamport() <=> b.last_lamport();
  if (a.peer != b.peer) return a.peer <=> b.peer;
  return b.len <=> a.len;
}

std::optional<std::vector<NodeSpan>> ids_to_node_spans(const AppDag& graph, const Frontiers& ids) {
  std::vector<NodeSpan> out;
  out.reserve(ids.size());
  for (ID id : ids) {
    auto node = graph.get_node(id);
    if (!node) return std::nullopt;
    const AppDagNodeInner& n = **node;
    // The span ends at the id, not at the node's end: id 12 in a node starting at 10 gives len 3.
    out.push_back(NodeSpan{n.deps, n.peer, n.cnt, static_cast<size_t>(id.counter - n.cnt) + 1, n.lamport});
  }
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(),
                     [](const NodeSpan& a, const NodeSpan& b) { return compare_node_spans(a, b) > 0; });
  }
  return out;
}

std::pair<Frontiers, DiffMode> find_common_ancestor(const AppDag& graph, const Frontiers& from, const Frontiers& to) {
  if (to.empty()) return {Frontiers(), DiffMode::Checkout};
  if (from.empty()) {
    auto single = to.as_single();
    // Several heads already imply a merge. A single head is followed down through single
    // dependencies: reaching a node without any means one chain, while a node with several means a
    // merge.
    if (!single) return {Frontiers(), DiffMode::ImportGreaterUpdates};
    AppDagNode node = node_of(graph, *single);
    while (auto d = node->deps.as_single()) node = node_of(graph, *d);
    return {Frontiers(), node->deps.empty() ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
  }
  auto fs = from.as_single();
  auto ts = to.as_single();
  if (fs && ts && fs->peer == ts->peer) {
    AppDagNode f = node_of(graph, *fs);
    AppDagNode t = node_of(graph, *ts);
    // Within one peer, equal first counters mean the same node, so the lower id is the ancestor;
    // equal ids take the second return.
    if (f->cnt == t->cnt) {
      if (fs->counter < ts->counter) return {from, DiffMode::Linear};
      return {to, DiffMode::Checkout};
    }
    // Nodes that follow each other directly need no walk: when one node's only dependency lies in
    // the other node, the version in that other node is the ancestor.
    if (auto d = f->deps.as_single(); d && t->contains_id(*d)) return {to, DiffMode::Checkout};
    if (auto d = t->deps.as_single(); d && f->contains_id(*d)) return {from, DiffMode::Linear};
  }

  std::priority_queue<WalkEntry, std::vector<WalkEntry>, EntryLess> heap;
  // A change concurrent with the root of a trimmed history may depend on
  // ops that history no longer has: the root, whose past holds all of
  // them, stands in for those deps.
  const ImVersionVector& since = graph.shallow_since_vv();
  auto trimmed = [&](ID d) { return d.counter < since.end_of(d.peer); };
  auto spans_of = [&](const Frontiers& f) {
    Frontiers kept;
    bool any_trimmed = false;
    for (ID id : f) {
      if (trimmed(id)) {
        any_trimmed = true;
      } else {
        kept.push(id);
      }
    }
    if (any_trimmed) kept.merge_max(graph.shallow_since_frontiers());
    auto s = ids_to_node_spans(graph, kept);
    if (!s) fatal("deps on trimmed history");
    return std::move(*s);
  };
  // The walk has reached the root: below it lies nothing it can visit, and
  // every kept path ends there.
  auto at_root = [&](const NodeSpan& span) {
    for (ID d : span.deps) {
      if (!trimmed(d)) return false;
    }
    return graph.shallow_since_frontiers().contains(ID{span.peer, span.cnt});
  };
  heap.push(WalkEntry{spans_of(from), WalkSide::From});
  heap.push(WalkEntry{spans_of(to), WalkSide::To});
  for (;;) {
    WalkEntry e = heap.top();
    heap.pop();
    while (!heap.empty()) {
      const WalkEntry& top = heap.top();
      // Equal last ids also match when the spans start at different counters. The side is read
      // before the pop because top refers into the heap.
      bool same = same_spans(top.spans, e.spans) ||
                  (top.spans.size() == 1 && e.spans.size() == 1 && top.spans[0].last_id() == e.spans[0].last_id());
      if (!same) break;
      if (top.side != e.side) e.side = WalkSide::Both;
      heap.pop();
    }
    // Nothing else is pending, so the walks have converged here; the heads are common only if both
    // sides reached them.
    if (heap.empty()) {
      if (e.side == WalkSide::Both) return {last_ids(e.spans), DiffMode::Checkout};
      return {Frontiers(), DiffMode::Checkout};
    }
    // Other entries remain, so the heads are walked separately: the greatest stays in e and the
    // others go back with the same side.
    if (e.spans.size() > 1) {
      for (size_t i = 1; i < e.spans.size(); ++i) heap.push(WalkEntry{{e.spans[i]}, e.side});
      e.spans.resize(1);
    }
    const WalkEntry& g = heap.top();
    NodeSpan& span = e.spans[0];
    if (g.spans.size() == 1 && e.side != g.side) {
      ID gl = g.spans[0].last_id();
      // The other walk's id lies inside this span, so the span is cut to end there and the next
      // round merges the two. With ops 10 to 17 and the other id at 13, len becomes 4.
      if (gl.peer == span.peer && gl.counter >= span.cnt && gl.counter <= span.last_id().counter) {
        span.len = static_cast<size_t>(gl.counter - span.cnt) + 1;
        heap.push(std::move(e));
        continue;
      }
    }
    if (span.len > 1) {
      Lamport gl = g.spans[0].last_lamport();
      if (gl > span.lamport) {
        // Cuts the span to end just below the next entry, which then comes out first. With lamport
        // 20, len 10 and gl 24, len becomes 4 and the last Lamport time 23. At least one op goes
        // each time, so the walk keeps moving.
        span.len = std::min(span.len - 1, static_cast<size_t>(gl - span.lamport));
      } else {
        span.len = 1;
      }
      heap.push(std::move(e));
      continue;
    }
    // Settled before at_root, whose loop would accept an empty dependency list.
    if (span.deps.empty()) return {Frontiers(), DiffMode::Checkout};
    if (at_root(span)) return {graph.shallow_since_frontiers(), DiffMode::Checkout};
    heap.push(WalkEntry{spans_of(span.deps), e.side});
  }
}

void remove_peers_reached_by(std::unordered_map<PeerID, Counter, PeerHash>& ends, const std::vector<ID>& ids) {
  for (ID id : ids) {
    if (ends.empty()) return;
    auto it = ends.find(id.peer);
    // An end is exclusive: end 5 is removed by counter 4 or above and kept for 3. An end of 0 has
    // no last op to reach and stays.
    if (it != ends.end() && it->second != 0 && it->second - 1 <= id.counter) ends.erase(it);
  }
}

}  // namespace kelp
