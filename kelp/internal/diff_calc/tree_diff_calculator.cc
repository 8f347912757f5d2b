#include "kelp/internal/diff_calc/tree_diff_calculator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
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

  // Second pass: the items from the old version to the new one.
  KELP_ASSIGN_OR_RETURN(CachePass pass, open_pass(history, idx_));
  TreeCacheForDiff& cache = pass.cache();
  ParentChildrenMap children;
  for (const auto& [node, moves] : cache.moves()) {
    if (const MoveLamportAndID* m = cache.last_effective_move(node)) children[tree_op_parent(*m->op)].insert(node);
  }
  std::vector<TreeDeltaItem> out;
  // Every node of a subtree that comes back to life, parents first; each
  // node's children together, the last child's subtree first.
  auto expand = [&](TreeID top) {
    std::vector<TreeID> stack{top};
    while (!stack.empty()) {
      TreeID n = stack.back();
      stack.pop_back();
      for (const TreeCacheForDiff::SortedChild& c : cache.sorted_children(TreeParentId::node_of(n), children)) {
        if (!c.position) continue;  // a live child always has one
        out.push_back(TreeDeltaItem{
            c.child, TreeDeltaAction{TreeDeltaAction::Create{TreeParentId::node_of(n), *c.position}}, c.id});
        stack.push_back(c.child);
      }
    }
  };
  auto add = [&](TreeDeltaItem item) {
    bool created = std::holds_alternative<TreeDeltaAction::Create>(item.action.v);
    TreeID t = item.target;
    out.push_back(std::move(item));
    if (created) expand(t);
  };

  if (!(cache.current_vv == *common_vv && *common_vv == from_vv)) {
    std::vector<MoveLamportAndID> back = moves_to_retreat(cache, low, *common_vv);
    std::sort(back.begin(), back.end());
    for (auto x = back.rbegin(); x != back.rend(); ++x) {
      const TreeID t = x->op->target;
      cache.retreat_move(*x);
      if (!x->effected) continue;
      TreeCacheForDiff::Place now = cache.current_parent(t);
      TreeParentId was = tree_op_parent(*x->op);
      bool now_deleted = cache.is_parent_deleted(now.parent);
      bool was_deleted = cache.is_parent_deleted(was);
      // An undone creation leaves the node nowhere: the cache takes no move
      // of a node before its creation (see its effect rule).
      move_child(children, t, was, now.parent);
      add(TreeDeltaItem::new_(t, now.parent, was, now.id, now_deleted, was_deleted, now.position));
    }
  }
  cache.current_vv = *common_vv;

  for_each_op_between(*pass.history, low, high, [&](const IdFull& id, const std::shared_ptr<const TreeOp>& op) {
    if (includes(cache.current_vv, id) || !includes(to_vv, id)) return;
    const TreeID t = op->target;
    TreeParentId was = cache.current_parent(t).parent;
    TreeParentId now = tree_op_parent(*op);
    bool now_deleted = cache.is_parent_deleted(now);
    bool was_deleted = cache.is_parent_deleted(was);
    if (!cache.apply_move(MoveLamportAndID{id, op, false})) return;
    move_child(children, t, was, now);
    add(TreeDeltaItem::new_(t, now, was, id, now_deleted, was_deleted, tree_op_position(*op)));
  });
  cache.current_vv = to_vv;
  return out;
}

}  // namespace kelp
