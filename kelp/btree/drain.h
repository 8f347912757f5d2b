// Drain: removes the elements between two positions of a BTree and hands
// them out in order.
//
// next() takes each leaf out of the leaf arena as it yields it; the child
// entries and caches stay in place meanwhile, so the tree must not be used
// until the Drain is destroyed. The destructor drains what the caller did
// not take, cuts the emptied parts out of the node structure, recomputes the
// caches on both boundary paths and repairs underfull nodes.
#ifndef KELP_BTREE_DRAIN_H_
#define KELP_BTREE_DRAIN_H_

#include "kelp/btree/btree.h"

namespace kelp {

template <BTreeElementType B>
class Drain {
 public:
  using Elem = typename B::Elem;

  // The moved-from drain is left empty: its destruction changes nothing.
  Drain(Drain&& o) noexcept
      : tree_(o.tree_),
        path_(std::move(o.path_)),
        done_(std::exchange(o.done_, true)),
        end_(o.end_),
        bounds_(std::exchange(o.bounds_, std::nullopt)) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  Drain& operator=(Drain&&) = delete;
  ~Drain();

  // The next drained element, already out of the tree; none at the end.
  std::optional<Elem> next();

 private:
  friend class BTree<B>;

  struct Bounds {
    NodePath start_path;                 // to the first drained leaf
    NodePath end_path;                   // to the first leaf after the range, or the last leaf
    std::optional<NodeIndex> prev_leaf;  // the leaf just before the range
    std::optional<NodeIndex> next_leaf;  // the leaf just after the range
  };

  explicit Drain(BTree<B>& tree) : tree_(&tree) {}
  void fix_underfull_nodes(NodeIndex from);

  BTree<B>* tree_;
  NodePath path_;                 // to the next leaf to yield
  bool done_ = true;              // the path ran past the last leaf (or nothing to drain)
  std::optional<LeafIndex> end_;  // the first leaf after the range
  std::optional<Bounds> bounds_;  // none for an empty drain
};

template <BTreeElementType B>
Drain<B> BTree<B>::drain(std::optional<BTreeQueryResult> start, std::optional<BTreeQueryResult> end) {
  Drain<B> d(*this);
  if (!start.has_value() || !end.has_value()) return d;
  LeafSplit e = split_leaf_at_cursor(end->cursor);
  LeafSplit s = split_leaf_at_cursor(start->cursor);
  if (!s.right.has_value()) return d;
  LeafIndex first = s.right->leaf;
  typename Drain<B>::Bounds b;
  b.start_path = path_to_node(first);
  if (e.right.has_value()) {
    d.end_ = e.right->leaf;
    b.end_path = path_to_node(e.right->leaf);
    b.next_leaf = NodeIndex(e.right->leaf);
  } else {
    b.end_path = path_to_node(*last_leaf());
  }
  b.prev_leaf = prev_same_level_node(first);
  d.path_ = b.start_path;
  d.done_ = false;
  d.bounds_ = std::move(b);
  return d;
}

template <BTreeElementType B>
std::optional<typename B::Elem> Drain<B>::next() {
  if (done_) return std::nullopt;
  LeafIndex cur(path_.back().arena.unwrap_leaf());
  if (end_.has_value() && cur == *end_) return std::nullopt;
  if (!tree_->advance_path(path_, path_.size())) done_ = true;
  std::optional<LeafNode<B>> removed = tree_->leaves_.remove(cur.arena_index());
  if (!removed.has_value()) fatal("called `Option::unwrap()` on a `None` value: drained leaf is gone");
  return std::move(removed->elem);
}

template <BTreeElementType B>
Drain<B>::~Drain() {
  while (next().has_value()) {
  }
  if (!bounds_.has_value()) return;
  Bounds b = std::move(*bounds_);
  bounds_.reset();
  BTree<B>& t = *tree_;
  const NodePath& sp = b.start_path;
  const NodePath& ep = b.end_path;
  if (sp.size() < 2 || ep.size() != sp.size()) fatal("B-tree drain paths of different depths");
  size_t level = sp.size() - 2;
  t.retain_live_children(sp[level].arena);
  t.retain_live_children(ep[level].arena);

  // Cut everything between the two paths out, level by level, up to the
  // node where they meet.
  std::vector<NodeIndex> removed;
  while (sp[level].arena != ep[level].arena) {
    const InternalNode<B>& s = t.node(sp[level].arena.unwrap_internal());
    const InternalNode<B>& e = t.node(ep[level].arena.unwrap_internal());
    size_t from = size_t{sp[level].arr} + (s.is_empty() ? 0 : 1);
    size_t to = size_t{ep[level].arr} + (e.is_empty() ? 1 : 0);
    --level;
    NodeIndex sparent = sp[level].arena;
    NodeIndex eparent = ep[level].arena;
    if (sparent != eparent) {
      InternalNode<B>& x = t.node_mut(sparent.unwrap_internal());
      for (size_t i = from; i < x.children.size(); ++i) removed.push_back(x.children[i].index);
      x.remove_children(std::min(from, x.children.size()), x.children.size());
      InternalNode<B>& y = t.node_mut(eparent.unwrap_internal());
      if (to > y.children.size()) fatal("B-tree drain: slot range beyond the child list");
      for (size_t i = 0; i < to; ++i) removed.push_back(y.children[i].index);
      y.remove_children(0, to);
      t.reset_parent_slots(eparent, 0);
    } else {
      InternalNode<B>& p = t.node_mut(sparent.unwrap_internal());
      if (from > to || to > p.children.size()) fatal("B-tree drain: slot range beyond the child list");
      for (size_t i = from; i < to; ++i) removed.push_back(p.children[i].index);
      p.remove_children(from, to);
      t.reset_parent_slots(sparent, from);
    }
  }
  // Above the meeting node, remove the nodes the drain emptied; never the root.
  for (; level > 0; --level) {
    NodeIndex n = sp[level].arena;
    NodeIndex parent = sp[level - 1].arena;
    auto [p, self] = t.internal_.get2_mut(parent.unwrap_internal(), n.unwrap_internal());
    if (p == nullptr || self == nullptr) fatal("called `Option::unwrap()` on a `None` value");
    if (!self->is_empty()) break;
    size_t slot = sp[level].arr;
    if (p->children[slot].index != n) fatal("assertion `left == right` failed: drained node not at its slot");
    p->children.erase(slot);
    removed.push_back(n);
    t.reset_parent_slots(parent, slot);
  }
  for (NodeIndex n : removed) t.purge_subtree(n);

  if (b.next_leaf.has_value()) t.recursive_update_cache(*b.next_leaf, false, std::nullopt);
  if (b.prev_leaf.has_value()) t.recursive_update_cache(*b.prev_leaf, false, std::nullopt);
  if (!b.next_leaf.has_value() && !b.prev_leaf.has_value()) t.refresh_root_cache();

  if (b.prev_leaf.has_value()) {
    fix_underfull_nodes(*b.prev_leaf);
    if (std::optional<NodeIndex> after = t.next_same_level_node(*b.prev_leaf)) fix_underfull_nodes(*after);
  } else if (b.next_leaf.has_value()) {
    // A drain from the first leaf leaves the nodes on the next leaf's path
    // as short as the one from the previous leaf would be.
    fix_underfull_nodes(*b.next_leaf);
  }
  t.collapse_single_child_root();
}

template <BTreeElementType B>
void Drain<B>::fix_underfull_nodes(NodeIndex from) {
  BTree<B>& t = *tree_;
  size_t previous = 0;
  for (;;) {
    NodePath path = t.path_to_node(from);
    if (path.size() < 3) return;
    size_t count = 0;
    for (size_t i = 1; i + 1 < path.size(); ++i) {
      const InternalNode<B>* n = t.internal_.get(path[i].arena.unwrap_internal());
      if (n == nullptr) fatal("called `Option::unwrap()` on a `None` value");
      if (n->children.size() < min_children<B>() && t.fix_underfull_node(path[i].arena).has_value()) ++count;
    }
    if (count == 0 || count == previous) return;
    previous = count;
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_DRAIN_H_
