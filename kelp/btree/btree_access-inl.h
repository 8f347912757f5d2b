// BTree construction, copying and node access. Include kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_ACCESS_INL_H_
#define KELP_BTREE_BTREE_ACCESS_INL_H_

namespace kelp {

template <BTreeElementType B>
BTree<B>::BTree() : root_(NodeIndex::internal(internal_.insert(InternalNode<B>{}))) {}

template <BTreeElementType B>
BTree<B> BTree<B>::clone() const {
  BTree out;
  out.internal_ = internal_.clone();
  out.leaves_ = leaves_.clone();
  out.root_ = root_;
  out.root_cache_ = root_cache_;
  return out;
}

template <BTreeElementType B>
[[gnu::always_inline]] inline const typename B::Elem* BTree<B>::get_elem(LeafIndex leaf) const {
  const LeafNode<B>* l = leaves_.get(leaf.arena_index());
  return l == nullptr ? nullptr : &l->elem;
}

template <BTreeElementType B>
typename B::Elem* BTree<B>::get_elem_mut(LeafIndex leaf) {
  LeafNode<B>* l = leaves_.get_mut(leaf.arena_index());
  return l == nullptr ? nullptr : &l->elem;
}

namespace btree_detail {

// The failure texts live out of line, so that the lookups that may fail
// stay small enough to inline on every path of the tree.
[[noreturn, gnu::noinline, gnu::cold]] inline void missing(const char* what, ArenaIndex index) {
  fatal(std::string("called `Option::unwrap()` on a `None` value: B-tree ") + what + " " + index.debug());
}

}  // namespace btree_detail

// Handles the tree stores must resolve; one that does not is a broken
// invariant (or a stale handle from a caller).
template <BTreeElementType B>
[[gnu::always_inline]] inline const InternalNode<B>& BTree<B>::node(ArenaIndex index) const {
  const InternalNode<B>* n = internal_.get(index);
  if (n == nullptr) [[unlikely]]
    btree_detail::missing("node", index);
  return *n;
}

template <BTreeElementType B>
InternalNode<B>& BTree<B>::node_mut(ArenaIndex index) {
  return const_cast<InternalNode<B>&>(std::as_const(*this).node(index));
}

template <BTreeElementType B>
[[gnu::always_inline]] inline const LeafNode<B>& BTree<B>::leaf_node(ArenaIndex index) const {
  const LeafNode<B>* l = leaves_.get(index);
  if (l == nullptr) [[unlikely]]
    btree_detail::missing("leaf", index);
  return *l;
}

template <BTreeElementType B>
LeafNode<B>& BTree<B>::leaf_node_mut(ArenaIndex index) {
  return const_cast<LeafNode<B>&>(std::as_const(*this).leaf_node(index));
}

template <BTreeElementType B>
size_t BTree<B>::leaf_slot(const InternalNode<B>& parent, ArenaIndex leaf) const {
  // A plain scan of the entries: an internal child never equals a leaf's
  // handle, so a missing leaf still ends in the fatal stop below.
  const NodeIndex want = NodeIndex::leaf(leaf);
  const Child<B>* first = parent.children.begin();
  for (const Child<B>* c = first; c != parent.children.end(); ++c) {
    if (c->index == want) return static_cast<size_t>(c - first);
  }
  fatal("B-tree leaf " + leaf.debug() + " is missing from its parent's children");
}

template <BTreeElementType B>
typename B::Cache BTree<B>::cache_of(std::span<const Child<B>> children) {
  Cache c{};
  B::calc_cache_internal(c, children);
  return c;
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_ACCESS_INL_H_
