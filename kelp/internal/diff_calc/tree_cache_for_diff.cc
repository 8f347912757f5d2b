/*
 * Keeps an ordered set of moves per node and derives from it where a node hangs, what is above it
 * and whether it ends up deleted. Applying, retreating and seeding share one pattern: read the
 * node's place, change its set, then pass the old place to `placed`, which brings `child_count_`
 * and `verdicts_` up to date. A move's effect is judged once, against the cache at that moment,
 * and then stored; later changes to other moves do not revise it, so the order of calls matters.
 * Sibling lists also need the parent index, which the caller keeps in step through `move_child`.
 */
#include "kelp/internal/diff_calc/tree_cache_for_diff.h"

#include <algorithm>
#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

std::string tree_op_debug(const TreeOp& op) {
  std::string target = "target: " + op.target.debug_string();
  if (op.kind == TreeOp::Delete) return "Delete { " + target + " }";
  std::string parent = op.parent ? "Some(" + op.parent->debug_string() + ")" : "None";
  return std::string(op.kind == TreeOp::Create ? "Create" : "Move") + " { " + target + ", parent: " + parent +
         ", position: " + op.position.debug_string() + " }";
}

}  // namespace

TreeParentId tree_op_parent(const TreeOp& op) {
  if (op.kind == TreeOp::Delete) return TreeParentId::deleted();
  return TreeParentId::from_tree_id(op.parent);
}

std::optional<FractionalIndex> tree_op_position(const TreeOp& op) {
  if (op.kind == TreeOp::Delete) return std::nullopt;
  return op.position;
}

std::string MoveLamportAndID::debug_string() const {
  return "MoveLamportAndID { id: " + id.debug_string() + ", op: " + tree_op_debug(*op) +
         ", effected: " + (effected ? "true" : "false") + " }";
}

// A parent that loses its last child keeps an empty set in the map, so finding an entry does not
// prove that there are children.
void move_child(ParentChildrenMap& map, TreeID node, const TreeParentId& old_parent, const TreeParentId& new_parent) {
  // A history read from a file is not trusted to keep the index whole: a
  // parent without children to leave is passed over.
  if (old_parent.kind != TreeParentId::Unexist) {
    auto it = map.find(old_parent);
    if (it != map.end()) it->second.erase(node);
  }
  map[new_parent].insert(node);
}

const MoveLamportAndID* TreeCacheForDiff::last_effective_move(TreeID node) const {
  if (node == kDeletedTreeRoot) return nullptr;
  auto it = tree_.find(node);
  if (it == tree_.end()) return nullptr;
  // Newest first, so with moves at lamport 3 (effective) and 7 (not), the one at 3 is returned.
  // The pointer leads into the set and dies when that move is erased.
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
    if (m->effected) return &*m;
  }
  return nullptr;
}

TreeCacheForDiff::Place TreeCacheForDiff::current_parent(TreeID node) const {
  const MoveLamportAndID* m = last_effective_move(node);
  if (!m) return Place{TreeParentId::unexist(), std::nullopt, IdFull{kMaxPeer, 0, 0}};
  return Place{tree_op_parent(*m->op), tree_op_position(*m->op), m->id};
}

bool TreeCacheForDiff::is_ancestor_of(TreeID maybe_ancestor, const TreeParentId& parent) const {
  if (!tree_.count(maybe_ancestor)) return false;
  // Tested before the child count: a childless node put under itself is a cycle too.
  if (parent.is_node() && parent.node == maybe_ancestor) return true;
  // A node nothing hangs under is no one's ancestor: no walk up the tree.
  if (!child_count_.count(maybe_ancestor)) return false;
  TreeParentId cur = parent;
  for (size_t steps = 0; cur.is_node(); ++steps) {
    if (cur.node == maybe_ancestor) return true;
    TreeParentId up = current_parent(cur.node).parent;
    // A chain that repeats no node cannot outlast this bound, so passing it means a cycle among
    // several nodes; the first test catches a node that is its own parent.
    if ((up.is_node() && up.node == cur.node) || steps > tree_.size()) fatal("is_ancestor_of loop");
    cur = up;
  }
  return false;
}

bool TreeCacheForDiff::is_parent_deleted(const TreeParentId& parent) const {
  if (!parent.is_node()) return parent.kind == TreeParentId::Deleted;
  return verdicts_.walk(parent.node, tree_.size(), "is_ancestor_of loop",
                        [&](TreeID n) { return current_parent(n).parent; });
}

void TreeCacheForDiff::placed(TreeID node, const TreeParentId& before) {
  TreeParentId after = current_parent(node).parent;
  // A new position under the same parent alters neither counts nor verdicts.
  if (after == before) return;
  if (before.is_node()) {
    auto c = child_count_.find(before.node);
    // The entry goes at zero because the presence of a key is what stands for "has children" here
    // and in `is_ancestor_of`.
    if (c != child_count_.end() && --c->second == 0) child_count_.erase(c);
  }
  if (after.is_node()) ++child_count_[after.node];
  // A node without children changes no verdict but its own.
  if (child_count_.count(node)) {
    verdicts_.forget_all();
  } else {
    verdicts_.forget(node);
  }
}

bool TreeCacheForDiff::apply_move(MoveLamportAndID move) {
  const TreeID t = move.op->target;
  // A creation's target bears the id of the op itself: op 4 of peer P creates node 4 of P.
  const bool creates = t.peer == move.id.peer && t.counter == move.id.counter;
  // Read before the insert below, or `placed` would see no difference and leave counts and
  // verdicts stale.
  const TreeParentId before = current_parent(t).parent;
  move.effected = (creates || before.kind != TreeParentId::Unexist) && !is_ancestor_of(t, tree_op_parent(*move.op));
  current_vv.insert(move.id.peer, saturating_add(move.id.counter, 1));
  bool effected = move.effected;
  tree_[t].insert(std::move(move));
  placed(t, before);
  return effected;
}

void TreeCacheForDiff::retreat_move(const MoveLamportAndID& move) {
  const TreeID t = move.op->target;
  auto it = tree_.find(t);
  if (it == tree_.end()) fatal("called `Option::unwrap()` on a `None` value: retreating a move of an unknown node");
  const TreeParentId before = current_parent(t).parent;
  // `move` is read again after this, so it must be a copy and not a reference into the set.
  it->second.erase(move);
  if (move.id.counter < 1) {
    current_vv.remove(move.id.peer);
  } else {
    // The version holds exclusive ends: retreating counter 5 leaves 5, which covers 0 to 4.
    current_vv.insert(move.id.peer, move.id.counter);
  }
  placed(t, before);
}

void TreeCacheForDiff::seed_moves(std::vector<MoveLamportAndID> moves) {
  for (MoveLamportAndID& m : moves) {
    // Raised, never lowered, so the seeds may come in any order.
    current_vv.insert_max(m.id.peer, saturating_add(m.id.counter, 1));
    TreeID t = m.op->target;
    current_vv.insert_max(t.peer, saturating_add(t.counter, 1));
    const TreeParentId before = current_parent(t).parent;
    tree_[t].insert(std::move(m));
    placed(t, before);
  }
}

std::vector<TreeCacheForDiff::SortedChild> TreeCacheForDiff::sorted_children(const TreeParentId& parent,
                                                                             const ParentChildrenMap& map) const {
  std::vector<SortedChild> out;
  auto it = map.find(parent);
  if (it == map.end()) return out;
  out.reserve(it->second.size());
  for (TreeID child : it->second) {
    // A child the index lists in the wrong place (a history that breaks
    // causality) is left out rather than stopping the process.
    const MoveLamportAndID* m = last_effective_move(child);
    if (!m || !(tree_op_parent(*m->op) == parent)) continue;
    out.push_back(SortedChild{child, tree_op_position(*m->op), m->id});
  }
  // Equal or absent positions fall through to the move ids: (none), (A, lamport 3), (A, lamport 5)
  // is the resulting order.
  std::stable_sort(out.begin(), out.end(), [](const SortedChild& a, const SortedChild& b) {
    if (a.position.has_value() != b.position.has_value()) return !a.position.has_value();
    if (a.position && *a.position != *b.position) return *a.position < *b.position;
    if (a.id.lamport != b.id.lamport) return a.id.lamport < b.id.lamport;
    return a.id.peer < b.id.peer;
  });
  return out;
}

std::string TreeCacheForDiff::debug_string() const {
  std::string out = "TreeCacheForDiff { tree: \n";
  for (const auto& [node, moves] : tree_) {
    out += "  " + node.debug_string() + " -> {";
    bool first = true;
    for (const MoveLamportAndID& m : moves) {
      if (!first) out += ", ";
      first = false;
      out += m.debug_string();
    }
    out += "}\n";
  }
  return out + "  current_vv: " + current_vv.debug_string() + "\n";
}

}  // namespace kelp
