#include "kelp/internal/diff_calc/tree_diff_calculator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/common/word_mutex.h"
#include "kelp/internal/dag/common_ancestor.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/diff_calc/tree_cache_for_diff.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp {

namespace {

// The lowest Lamport time at which a change of `f` starts; 0 for none.
Result<Lamport> lowest_start(const OpLog& oplog, const Frontiers& f) {
  if (f.empty()) return Lamport{0};
  Lamport low = kMaxLamport;
  for (ID id : f) {
    KELP_ASSIGN_OR_RETURN(Lamport l, oplog.get_lamport_at(id));
    low = std::min(low, l);
  }
  return low;
}

// The highest Lamport time at which a change of `f` ends; the greatest for
// none.
Result<Lamport> highest_end(const OpLog& oplog, const Frontiers& f) {
  if (f.empty()) return kMaxLamport;
  Lamport high = 0;
  for (ID id : f) {
    KELP_ASSIGN_OR_RETURN(Lamport l, oplog.change_lamport_last(id));
    high = std::max(high, l);
  }
  return high;
}

bool includes(const VersionVector& vv, const IdFull& id) { return vv.includes_id(id.id()); }

// The moves of `cache` not in `keep`, walking each node's moves from the
// newest down to the first below `low`.
std::vector<MoveLamportAndID> moves_to_retreat(const TreeCacheForDiff& cache, Lamport low, const VersionVector& keep) {
  std::vector<MoveLamportAndID> out;
  for (const auto& [node, moves] : cache.moves()) {
    for (auto m = moves.rbegin(); m != moves.rend() && m->id.lamport >= low; ++m) {
      if (!includes(keep, m->id)) out.push_back(*m);
    }
  }
  return out;
}

// The tree's ops with keys in [(low, 0), (high, any peer)], each called
// with its full id.
template <typename F>
void for_each_op_between(const TreeOpHistory& h, Lamport low, Lamport high, F&& f) {
  auto it = h.ops.lower_bound(TreeOpHistory::Key{low, 0});
  auto end = h.ops.upper_bound(TreeOpHistory::Key{high, std::numeric_limits<PeerID>::max()});
  for (; it != end; ++it) f(IdFull{it->first.peer, it->first.lamport, it->second.second}, it->second.first);
}

// Where a node hangs before: its noted place when it moved, else where it
// hangs now.
using PlaceMap = std::unordered_map<TreeID, TreeCacheForDiff::Place, TreeIDHash>;

// Siblings in order: an absent position first, then by position, Lamport
// time and peer (the cache's order).
bool sibling_order(const TreeCacheForDiff::SortedChild& a, const TreeCacheForDiff::SortedChild& b) {
  if (a.position.has_value() != b.position.has_value()) return !a.position.has_value();
  if (a.position && *a.position != *b.position) return *a.position < *b.position;
  if (a.id.lamport != b.id.lamport) return a.id.lamport < b.id.lamport;
  return a.id.peer < b.id.peer;
}

// How a walk up from a node ends: the steps it takes and whether it reaches
// the root level (a live node) or the deleted nodes or nowhere.
struct Chain {
  size_t steps = 0;
  bool live = false;
};

// Each node's chain, remembered: a deep tree is walked once, not once per
// node. `forget` drops what a move makes stale.
template <typename PlaceOf>
class Chains {
 public:
  Chains(PlaceOf place_of, size_t limit) : place_of_(std::move(place_of)), limit_(limit) {}

  Chain of(TreeID node) {
    std::vector<TreeID> path;
    Chain above;  // the chain of the last node of `path`
    for (TreeID n = node;;) {
      path.push_back(n);
      if (path.size() > limit_) fatal("is_ancestor_of loop");
      const TreeParentId p = place_of_(n).parent;
      if (!p.is_node()) {
        above = Chain{0, p.kind == TreeParentId::Root};
        break;
      }
      if (auto it = memo_.find(p.node); it != memo_.end()) {
        above = Chain{it->second.steps + 1, it->second.live};
        break;
      }
      n = p.node;
    }
    for (auto n = path.rbegin(); n != path.rend(); ++n) {
      memo_.insert_or_assign(*n, above);
      above = Chain{above.steps + 1, above.live};
    }
    return memo_.at(node);
  }
  void forget(TreeID node, bool has_children) {
    if (has_children) {
      memo_.clear();
    } else {
      memo_.erase(node);
    }
  }

 private:
  PlaceOf place_of_;
  size_t limit_;
  std::unordered_map<TreeID, Chain, TreeIDHash> memo_;
};

// The net change of the moved nodes, from where they hung before to where
// the cache has them now: a node that ends where it was gives nothing (a
// move undone and made again is no change, and its meta map is not made
// anew). The items follow the tree state as it takes them, so that each
// index an event gives is right: first the nodes that end live, parents
// before children (each goes under a parent already in its final place,
// never into its own subtree), then the ones that end deleted, those
// nearest the deleted root first (each lands under a parent already dead,
// and a subtree that dies is reported once, by its top), then the ones
// whose creation is undone, children first (none leaves a child behind in
// a node that is gone). A node that
// comes to life brings its subtree as it stands at that moment, listed in
// sibling order.
std::vector<TreeDeltaItem> net_items(const TreeCacheForDiff& cache, const PlaceMap& before,
                                     const std::vector<TreeID>& touched) {
  using Place = TreeCacheForDiff::Place;
  const size_t limit = cache.moves().size() + 1;
  PlaceMap cur = before;  // the moved nodes' places as the items so far leave them
  auto place_of = [&](TreeID n) {
    auto it = cur.find(n);
    return it != cur.end() ? it->second : cache.current_parent(n);
  };
  Chains current(place_of, limit);
  ParentChildrenMap kids;
  for (const auto& [node, moves] : cache.moves()) kids[place_of(node).parent].insert(node);
  std::vector<TreeDeltaItem> out;
  auto announce = [&](TreeID top) {
    std::vector<TreeID> stack{top};
    while (!stack.empty()) {
      const TreeParentId parent = TreeParentId::node_of(stack.back());
      stack.pop_back();
      std::vector<TreeCacheForDiff::SortedChild> order;
      if (auto it = kids.find(parent); it != kids.end()) {
        for (TreeID c : it->second) {
          Place p = place_of(c);
          if (p.position) order.push_back({c, std::move(p.position), p.id});  // a live child always has one
        }
      }
      std::stable_sort(order.begin(), order.end(), sibling_order);
      for (TreeCacheForDiff::SortedChild& c : order) {
        out.push_back(TreeDeltaItem{c.child, TreeDeltaAction{TreeDeltaAction::Create{parent, *c.position}}, c.id});
        stack.push_back(c.child);
      }
    }
  };
  // Live at the end first, then deleted, then gone (their creation
  // undone), each group in the order its rule gives.
  struct Node {
    TreeID id;
    int group;
    size_t steps;
  };
  std::vector<Node> nodes;
  nodes.reserve(touched.size());
  Chains final_chains([&](TreeID n) { return cache.current_parent(n); }, limit);
  for (TreeID t : touched) {
    const Chain now = final_chains.of(t);
    if (now.live) {
      nodes.push_back({t, 0, now.steps});
    } else if (cache.current_parent(t).parent.kind != TreeParentId::Unexist) {
      nodes.push_back({t, 1, now.steps});
    } else {
      // Children before parents: each leaves no child behind.
      nodes.push_back({t, 2, limit - current.of(t).steps});
    }
  }
  // Siblings in their order: a replay that places them anew one by one
  // keeps the order of equal positions.
  std::stable_sort(nodes.begin(), nodes.end(), [&](const Node& a, const Node& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.steps != b.steps) return a.steps < b.steps;
    const Place x = cache.current_parent(a.id), y = cache.current_parent(b.id);
    return sibling_order({a.id, x.position, x.id}, {b.id, y.position, y.id});
  });
  for (const Node& n : nodes) {
    const Place from = place_of(n.id), to = cache.current_parent(n.id);
    if (from.parent == to.parent && from.position == to.position && from.id == to.id) continue;
    const bool was_live = current.of(n.id).live;
    move_child(kids, n.id, from.parent, to.parent);
    cur.insert_or_assign(n.id, to);
    auto below = kids.find(TreeParentId::node_of(n.id));
    current.forget(n.id, below != kids.end() && !below->second.empty());
    const bool now_live = current.of(n.id).live;
    out.push_back(TreeDeltaItem::new_(n.id, to.parent, from.parent, to.id, !now_live, !was_live, to.position));
    if (now_live && !was_live) announce(n.id);
  }
  return out;
}

// A pass over the container's history and move cache, both locks held.
struct CachePass {
  HistoryCacheGuard guard;
  TreeOpHistory* history;
  std::unique_lock<WordMutex> lock;
  TreeCacheForDiff& cache() { return history->tree_for_diff; }
};

Result<CachePass> open_pass(SharedHistoryCache& shared, ContainerIdx idx) {
  HistoryCacheGuard g = shared.lock();
  KELP_TRY(g->ensure_tree_history());
  TreeOpHistory* h = g->tree_history(idx);
  if (!h) fatal("called `Option::unwrap()` on a `None` value: no history of the tree " + idx.to_string());
  std::unique_lock<WordMutex> lock(h->tree_for_diff_mu);
  return CachePass{std::move(g), h, std::move(lock)};
}

}  // namespace

void TreeDiffCalculator::start(DiffMode mode) {
  items_.clear();
  mode_ = mode;
}

void TreeDiffCalculator::record_op(const Op& op, IdFull id) {
  const TreeOpContent* t = op.content.as_tree();
  if (!t) fatal("called `Option::unwrap()` on a `None` value: a tree calculator was given another op");
  const TreeOp& o = *t->op;
  TreeDeltaItem item{o.target, {}, id};
  switch (o.kind) {
    case TreeOp::Create:
      item.action.v = TreeDeltaAction::Create{TreeParentId::from_tree_id(o.parent), o.position};
      break;
    case TreeOp::Move: item.action.v = TreeDeltaAction::Move{TreeParentId::from_tree_id(o.parent), o.position}; break;
    case TreeOp::Delete: item.action.v = TreeDeltaAction::Delete{TreeParentId::deleted(), std::nullopt}; break;
  }
  items_.push_back(std::move(item));
}

Result<std::pair<TreeDelta, DiffMode>> TreeDiffCalculator::compute(
    SharedHistoryCache& history, OpLog& oplog, const VersionVector& from_vv, const VersionVector& to_vv,
    const Frontiers& from_frontiers, const Frontiers& to_frontiers,
    const std::function<void(const ContainerID&)>& on_new) {
  using Out = std::pair<TreeDelta, DiffMode>;
  if (mode_ == DiffMode::Linear) return Out(TreeDelta{std::exchange(items_, {})}, DiffMode::Linear);
  if (mode_ == DiffMode::ImportGreaterUpdates) {
    // Sorted as an order of indexes: the items move once, into place (and
    // GCC 12 takes the moved alternatives inside a sort for uninitialized).
    std::vector<uint32_t> order(items_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const IdFull& x = items_[a].last_effective_move_op_id;
      const IdFull& y = items_[b].last_effective_move_op_id;
      return x.lamport != y.lamport ? x.lamport < y.lamport : x.peer < y.peer;
    });
    std::vector<TreeDeltaItem> items;
    items.reserve(order.size());
    for (uint32_t i : order) items.push_back(std::move(items_[i]));
    items_.clear();
    return Out(TreeDelta{std::move(items)}, DiffMode::ImportGreaterUpdates);
  }
  items_.clear();
  KELP_ASSIGN_OR_RETURN(std::vector<TreeDeltaItem> items,
                        checkout_diff(history, oplog, from_vv, to_vv, from_frontiers, to_frontiers));
  for (const TreeDeltaItem& item : items) {
    if (std::holds_alternative<TreeDeltaAction::Create>(item.action.v)) on_new(TreeState::meta_of(item.target));
  }
  return Out(TreeDelta{std::move(items)}, DiffMode::Checkout);
}

Result<std::vector<TreeDeltaItem>> TreeDiffCalculator::checkout_diff(SharedHistoryCache& history, OpLog& oplog,
                                                                     const VersionVector& from_vv,
                                                                     const VersionVector& to_vv,
                                                                     const Frontiers& from_frontiers,
                                                                     const Frontiers& to_frontiers) {
  // The bounds read the change store: before the locks.
  KELP_ASSIGN_OR_RETURN(Lamport from_low, lowest_start(oplog, from_frontiers));
  KELP_ASSIGN_OR_RETURN(Lamport from_high, highest_end(oplog, from_frontiers));
  Frontiers common =
      to_frontiers.empty() ? Frontiers() : find_common_ancestor(oplog.dag, from_frontiers, to_frontiers).first;
  std::optional<VersionVector> common_vv = oplog.dag.frontiers_to_vv(common);
  if (!common_vv) fatal("called `Option::unwrap()` on a `None` value: no version of the common ancestor");
  KELP_ASSIGN_OR_RETURN(Lamport low, lowest_start(oplog, common));
  KELP_ASSIGN_OR_RETURN(Lamport high, highest_end(oplog, to_frontiers));

  // First pass: the cache to the old version.
  {
    KELP_ASSIGN_OR_RETURN(CachePass pass, open_pass(history, idx_));
    TreeCacheForDiff& cache = pass.cache();
    if (!(cache.current_vv == from_vv)) {
      for (const MoveLamportAndID& m : moves_to_retreat(cache, from_low, from_vv)) cache.retreat_move(m);
      std::vector<MoveLamportAndID> apply;
      for_each_op_between(*pass.history, 0, from_high, [&](const IdFull& id, const std::shared_ptr<const TreeOp>& op) {
        if (!includes(cache.current_vv, id) && includes(from_vv, id)) apply.push_back(MoveLamportAndID{id, op, false});
      });
      for (MoveLamportAndID& m : apply) cache.apply_move(std::move(m));
      cache.current_vv = from_vv;
    }
  }

  // Second pass: the cache to the new version, each node it moves noted
  // with where it hung before.
  KELP_ASSIGN_OR_RETURN(CachePass pass, open_pass(history, idx_));
  TreeCacheForDiff& cache = pass.cache();
  std::unordered_map<TreeID, TreeCacheForDiff::Place, TreeIDHash> before;
  std::vector<TreeID> touched;
  auto touch = [&](TreeID t) {
    if (before.emplace(t, cache.current_parent(t)).second) touched.push_back(t);
  };
  if (!(cache.current_vv == *common_vv && *common_vv == from_vv)) {
    std::vector<MoveLamportAndID> back = moves_to_retreat(cache, low, *common_vv);
    std::sort(back.begin(), back.end());
    for (auto x = back.rbegin(); x != back.rend(); ++x) {
      touch(x->op->target);
      cache.retreat_move(*x);
    }
  }
  cache.current_vv = *common_vv;
  for_each_op_between(*pass.history, low, high, [&](const IdFull& id, const std::shared_ptr<const TreeOp>& op) {
    if (includes(cache.current_vv, id) || !includes(to_vv, id)) return;
    touch(op->target);
    cache.apply_move(MoveLamportAndID{id, op, false});
  });
  cache.current_vv = to_vv;
  return net_items(cache, before, touched);
}

}  // namespace kelp
