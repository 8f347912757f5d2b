// BTree cache upkeep: every Child's cache equals the summary of what lies
// below it, and the root cache that of the root's children. Include
// kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_CACHE_INL_H_
#define KELP_BTREE_BTREE_CACHE_INL_H_

namespace kelp {

template <BTreeElementType B>
void BTree<B>::refresh_root_cache() {
  root_cache_ = cache_of(node(root_.unwrap_internal()).children.span());
}

template <BTreeElementType B>
void BTree<B>::recursive_update_cache(NodeIndex at, bool use_diff, std::optional<CacheDiff> diff) {
  if (at.is_leaf()) {
    ArenaIndex l = at.unwrap_leaf();
    const LeafNode<B>& leaf = leaf_node(l);
    InternalNode<B>& parent = own_node_mut(leaf.parent);
    parent.children[leaf_slot(parent, l)].cache = B::leaf_cache(leaf.elem);
    at = NodeIndex::internal(leaf.parent);
  }
  if (B::uses_cache_diff && use_diff) {
    if (diff.has_value()) {
      apply_cache_diff_upward(at, *diff);
      return;
    }
    const InternalNode<B>& n = node(at.unwrap_internal());
    if (!n.parent.has_value()) {
      refresh_root_cache();
      return;
    }
    NodeIndex parent = *n.parent;
    auto [p, self] = internal_.get2_mut(parent.unwrap_internal(), at.unwrap_internal());
    if (p == nullptr || self == nullptr) fatal("called `Option::unwrap()` on a `None` value");
    CacheDiff d = B::calc_cache_internal(p->children[self->parent_slot].cache, self->children.span());
    apply_cache_diff_upward(parent, d);
    return;
  }
  // Recompute every level from `at` up.
  for (;;) {
    const InternalNode<B>& n = node(at.unwrap_internal());
    if (!n.parent.has_value()) break;
    NodeIndex parent = *n.parent;
    auto [p, self] = internal_.get2_mut(parent.unwrap_internal(), at.unwrap_internal());
    if (p == nullptr || self == nullptr) fatal("called `Option::unwrap()` on a `None` value");
    B::calc_cache_internal(p->children[self->parent_slot].cache, self->children.span());
    at = parent;
  }
  refresh_root_cache();
}

template <BTreeElementType B>
void BTree<B>::apply_cache_diff_upward(NodeIndex at, const CacheDiff& diff) {
  // Each level's node is looked up once: as the parent written to (by the
  // tree's own link), then as the child whose parent comes next.
  const InternalNode<B>* n = &node(at.unwrap_internal());
  while (n->parent.has_value()) {
    InternalNode<B>& p = own_node_mut(n->parent->unwrap_internal());
    B::apply_cache_diff(p.children[n->parent_slot].cache, diff);
    n = &p;
  }
  B::apply_cache_diff(root_cache_, diff);
}

template <BTreeElementType B>
void BTree<B>::add_leaf_cache_diff(LeafIndex leaf, const CacheDiff& diff) {
  if constexpr (!B::uses_cache_diff) {
    recursive_update_cache(leaf, false, std::nullopt);
    return;
  }
  ArenaIndex l = leaf.arena_index();
  ArenaIndex up = leaf_node(l).parent;
  InternalNode<B>& parent = own_node_mut(up);
  B::apply_cache_diff(parent.children[leaf_slot(parent, l)].cache, diff);
  apply_cache_diff_upward(NodeIndex::internal(up), diff);
}

template <BTreeElementType B>
void BTree<B>::update_caches_of_changed_nodes(ChangedNodes changes) {
  if (!B::uses_cache_diff) {
    // Differences cannot be added up: recompute from each changed node.
    for (const auto& [n, d] : changes) recursive_update_cache(n, false, std::nullopt);
    refresh_root_cache();
    return;
  }
  std::vector<NodeIndex> pass;
  pass.reserve(changes.size());
  for (const auto& [n, d] : changes) pass.push_back(n);
  std::vector<NodeIndex> next;
  while (!pass.empty()) {
    next.clear();
    for (NodeIndex n : pass) {
      ArenaIndex parent;
      CacheDiff d{};
      if (n.is_leaf()) {
        ArenaIndex l = n.unwrap_leaf();
        parent = leaf_node(l).parent;
        auto it = changes.find(n);
        if (it == changes.end())
          fatal("called `Option::unwrap()` on a `None` value: no difference for " + n.debug_string());
        d = std::move(it->second);
        changes.erase(it);
        // A leaf missing from its parent is a broken tree, never a difference
        // to carry on silently.
        InternalNode<B>& p = node_mut(parent);
        B::apply_cache_diff(p.children[leaf_slot(p, l)].cache, d);
      } else {
        const InternalNode<B>& self_node = node(n.unwrap_internal());
        if (!self_node.parent.has_value()) continue;  // the root: its cache is recomputed at the end
        parent = self_node.parent->unwrap_internal();
        auto [p, self] = internal_.get2_mut(parent, n.unwrap_internal());
        if (p == nullptr || self == nullptr) fatal("called `Option::unwrap()` on a `None` value");
        Child<B>& entry = p->children[self->parent_slot];
        auto it = changes.find(n);
        if (it != changes.end()) {
          d = std::move(it->second);
          changes.erase(it);
          B::apply_cache_diff(entry.cache, d);
        } else {
          d = B::calc_cache_internal(entry.cache, self->children.span());
        }
      }
      NodeIndex p = NodeIndex::internal(parent);
      auto [slot, inserted] = changes.try_emplace(p, d);
      if (!inserted) B::merge_cache_diff(slot->second, d);
      next.push_back(p);
    }
    std::sort(next.begin(), next.end(), [](NodeIndex a, NodeIndex b) { return a.key() < b.key(); });
    next.erase(std::unique(next.begin(), next.end()), next.end());
    std::swap(pass, next);
  }
  refresh_root_cache();
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_CACHE_INL_H_
