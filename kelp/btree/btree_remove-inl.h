// BTree removal: single leaves, emptied nodes, repair of underfull nodes,
// collapse of single-child root levels, child-list clean-up and subtree
// purge. Include kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_REMOVE_INL_H_
#define KELP_BTREE_BTREE_REMOVE_INL_H_

namespace kelp {

// Takes content out of the tree, then restores the node shape that other operations rely on. Both
// single-leaf removals go through remove_leaf_then, which erases the child entry, brings the
// ancestors' caches up to date and only then repairs the structure. An emptied parent goes to
// remove_node_upward, a merely short one to fix_underfull_chain, which climbs until a level needs
// no repair or the root has been handled. retain_live_children and purge_subtree do the bulk
// clean-up when a Drain ends, and merges use purge_subtree for the node they empty.
template <BTreeElementType B>
std::optional<typename B::Elem> BTree<B>::remove_leaf(LeafIndex leaf) {
  return remove_leaf_then(
      leaf, [&](ArenaIndex parent) { recursive_update_cache(NodeIndex::internal(parent), true, std::nullopt); });
}

// Applies minus to the caches from the parent up instead of recomputing them. Nothing here
// compares minus with the leaf, so the caller must pass exactly the change that losing this leaf
// makes.
template <BTreeElementType B>
std::optional<typename B::Elem> BTree<B>::remove_leaf_by_diff(LeafIndex leaf, const CacheDiff& minus) {
  static_assert(B::uses_cache_diff, "remove_leaf_by_diff needs caches that add up");
  return remove_leaf_then(leaf,
                          [&](ArenaIndex parent) { apply_cache_diff_upward(NodeIndex::internal(parent), minus); });
}

// A handle whose leaf is already gone yields nullopt and changes nothing. update_caches gets the
// parent while that node is still in place, because the repairs that follow may merge or remove
// it.
template <BTreeElementType B>
template <typename F>
std::optional<typename B::Elem> BTree<B>::remove_leaf_then(LeafIndex leaf, F&& update_caches) {
  const LeafNode<B>* l = leaves_.get(leaf.arena_index());
  if (l == nullptr) return std::nullopt;
  ArenaIndex pi = l->parent;
  InternalNode<B>& p = node_mut(pi);
  size_t n = p.children.size();
  p.children.erase(leaf_slot(p, leaf.arena_index()));
  std::optional<LeafNode<B>> removed = leaves_.remove(leaf.arena_index());
  update_caches(pi);
  // n was counted before the erase: 1 means the parent is now empty, and n equal to min_children
  // means it has just dropped one below the minimum.
  if (n == 1) {
    remove_node_upward(pi);
  } else if (n <= min_children<B>()) {
    fix_underfull_chain(NodeIndex::internal(pi));
  }
  return std::move(removed->elem);
}

template <BTreeElementType B>
void BTree<B>::remove_node_upward(ArenaIndex at) {
  for (;;) {
    // An emptied root stays as an internal node without children, so root_ keeps naming a live
    // node.
    if (NodeIndex::internal(at) == root_) return;
    std::optional<InternalNode<B>> removed = internal_.remove(at);
    if (!removed.has_value()) fatal("called `Option::unwrap()` on a `None` value: B-tree node " + at.debug());
    if (!removed->parent.has_value()) fatal("internal error: entered unreachable code");
    NodeIndex parent = *removed->parent;
    size_t slot = removed->parent_slot;
    InternalNode<B>& p = node_mut(parent.unwrap_internal());
    size_t n = p.children.size();
    p.children.erase(slot);
    reset_parent_slots(parent, slot);
    // This parent has lost its only child too, so the next pass removes it instead of repairing
    // it.
    if (n == 1) {
      at = parent.unwrap_internal();
      continue;
    }
    if (n <= min_children<B>()) fix_underfull_chain(parent);
    return;
  }
}

template <BTreeElementType B>
void BTree<B>::fix_underfull_chain(NodeIndex at) {
  std::optional<NodeIndex> next = at;
  while (next.has_value()) next = fix_underfull_node(*next);
}

// Returns the node to look at next, or none when the climb can stop. Evening out and merging keep
// the same grandchildren under p, so only the entries inside p need new caches.
template <BTreeElementType B>
std::optional<NodeIndex> BTree<B>::fix_underfull_node(NodeIndex at) {
  if (at == root_) {
    collapse_single_child_root();
    return std::nullopt;
  }
  ArenaIndex ni = at.unwrap_internal();
  const InternalNode<B>& n = node(ni);
  if (!n.parent.has_value()) fatal("internal error: entered unreachable code: non-root B-tree node without parent");
  NodeIndex parent = *n.parent;
  ArenaIndex pi = parent.unwrap_internal();
  size_t s = n.parent_slot;
  InternalNode<B>& p = node_mut(pi);
  // The parent is handed back without testing its count, since it has just lost a child.
  if (n.is_empty()) {
    p.children.erase(s);
    internal_.remove(ni);
    reset_parent_slots(parent, s);
    return parent;
  }
  size_t i;  // the left node of the pair
  if (s > 0) {
    i = s - 1;
  } else {
    // An only child has no sibling to borrow from or merge with, so the repair moves up to the
    // parent.
    if (p.children.size() == 1) return parent;
    i = 0;
  }
  ArenaIndex ai = p.children[i].index.unwrap_internal();
  ArenaIndex bi = p.children[i + 1].index.unwrap_internal();
  auto [a, b] = internal_.get2_mut(ai, bi);
  if (a == nullptr || b == nullptr) fatal("called `Option::unwrap()` on a `None` value");
  size_t ca = a->children.size();
  size_t cb = b->children.size();
  // A merge is allowed only if the joined node stays below kMaxChildren.
  if (ca + cb >= kMaxChildren) {
    // Even out: move half the difference from the fuller node.
    if (ca < cb) {
      // If 4 and 9 children reach that limit, k is 2 and the nodes end with 6 and 7.
      size_t k = (cb - ca) / 2;
      for (size_t j = 0; j < k; ++j) a->children.push_back(b->children[j]);
      b->remove_children(0, k);
    } else {
      size_t k = (ca - cb) / 2;
      // Inserting at j rather than at 0 keeps the moved tail of a in its order, ahead of b's own
      // children.
      for (size_t j = 0; j < k; ++j) b->children.insert(j, a->children[ca - k + j]);
      a->remove_children(ca - k, ca);
    }
    p.children[i].cache = cache_of(a->children.span());
    p.children[i + 1].cache = cache_of(b->children.span());
    relink_children(ai);
    relink_children(bi);
    return p.children.size() < min_children<B>() ? std::optional<NodeIndex>(parent) : std::nullopt;
  }
  // Merge into the node that was passed in.
  if (s == 0) {
    for (const Child<B>& c : b->children) a->children.push_back(c);
    // The list must be emptied before the purge, which would otherwise delete the children that a
    // has just taken over.
    b->children.clear();
    p.children[i].cache = cache_of(a->children.span());
    p.children.erase(i + 1);
    purge_subtree(NodeIndex::internal(bi));
    reset_parent_slots(parent, i + 1);
    relink_children(ai);
  } else {
    for (size_t j = 0; j < ca; ++j) b->children.insert(j, a->children[j]);
    a->children.clear();
    p.children[i + 1].cache = cache_of(b->children.span());
    p.children.erase(i);
    purge_subtree(NodeIndex::internal(ai));
    reset_parent_slots(parent, i);
    relink_children(bi);
  }
  return node(pi).children.size() < min_children<B>() ? std::optional<NodeIndex>(parent) : std::nullopt;
}

template <BTreeElementType B>
void BTree<B>::collapse_single_child_root() {
  ArenaIndex ri = root_.unwrap_internal();
  bool collapsed = false;
  for (;;) {
    const InternalNode<B>& r = node(ri);
    if (r.children.size() != 1 || r.children[0].index.is_leaf()) break;
    // The child's contents move into the root's own arena slot, so root_ stays as it is. The loop
    // handles a chain of single-child levels and stops above a leaf, keeping the root internal.
    std::optional<InternalNode<B>> child = internal_.remove(r.children[0].index.arena_index());
    if (!child.has_value()) fatal("called `Option::unwrap()` on a `None` value");
    node_mut(ri) = std::move(*child);
    collapsed = true;
  }
  if (!collapsed) return;
  InternalNode<B>& r = node_mut(ri);
  r.parent.reset();
  r.parent_slot = 255;
  relink_children(ri);
}

// Drain::next takes leaves out but leaves their child entries behind; this drops such entries and
// keeps the rest in order. Caches are left for the caller to renew.
template <BTreeElementType B>
void BTree<B>::retain_live_children(NodeIndex at) {
  InternalNode<B>& n = node_mut(at.unwrap_internal());
  ChildList<B> kept;
  for (const Child<B>& c : n.children) {
    bool live = c.index.is_leaf() ? leaves_.get(c.index.arena_index()) != nullptr
                                  : internal_.get(c.index.arena_index()) != nullptr;
    if (live) kept.push_back(c);
  }
  n.children = std::move(kept);
}

// Leaves the parent's entry for the purged node alone; callers erase it themselves. Handles that
// no longer resolve are passed over, which a Drain needs because its leaves are already gone by
// then.
template <BTreeElementType B>
void BTree<B>::purge_subtree(NodeIndex at) {
  std::vector<NodeIndex> stack{at};
  while (!stack.empty()) {
    NodeIndex h = stack.back();
    stack.pop_back();
    if (h.is_leaf()) {
      leaves_.remove(h.arena_index());
    } else if (std::optional<InternalNode<B>> n = internal_.remove(h.arena_index())) {
      for (const Child<B>& c : n->children) stack.push_back(c.index);
    }
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_REMOVE_INL_H_
