// BTree reading: queries by cached summaries, cursor arithmetic, node paths
// and same-level navigation. Include kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_QUERY_INL_H_
#define KELP_BTREE_BTREE_QUERY_INL_H_

namespace kelp {

// Descends by letting the finder choose a child from the cached summaries on each level, then an
// offset within the leaf. The finder is returned as well, with whatever it gathered on the way. An
// empty tree gives no result; in any other tree a miss still yields a cursor, with found set to
// false.
template <BTreeElementType B>
template <BTreeQuery<B> Q>
std::pair<std::optional<BTreeQueryResult>, Q> BTree<B>::query(const typename Q::Target& target) const {
  Q q = Q::init(target);
  const InternalNode<B>* n = &node(root_.unwrap_internal());
  if (n->is_empty()) return {std::nullopt, std::move(q)};
  bool found = true;
  NodeIndex leaf;
  for (;;) {
    QueryStep step = q.choose_child(target, n->children.span());
    // Once false it stays false, so found means that all levels and the leaf matched.
    found = found && step.found;
    NodeIndex c = n->children[step.pos].index;
    if (c.is_leaf()) {
      leaf = c;
      break;
    }
    n = &node(c.arena_index());
  }
  QueryStep step = q.locate_in_leaf(target, own_leaf(leaf.arena_index()).elem);
  found = found && step.found;
  return {BTreeQueryResult{BTreeCursor{LeafIndex(leaf.arena_index()), step.pos}, found}, std::move(q)};
}

// Makes one separate descent for each end, without comparing start and end. An empty tree is
// handled first, so both queries are expected to give a result.
template <BTreeElementType B>
std::optional<std::pair<BTreeQueryResult, BTreeQueryResult>> BTree<B>::range(uint64_t start, uint64_t end) const
  requires LenCachedElementType<B>
{
  if (is_empty()) return std::nullopt;
  std::optional<BTreeQueryResult> a = query<LenFinder<B>>(start).first;
  std::optional<BTreeQueryResult> b = query<LenFinder<B>>(end).first;
  if (!a.has_value() || !b.has_value()) fatal("called `Option::unwrap()` on a `None` value");
  return std::make_pair(*a, *b);
}

// Moves by one unit and stops inside a leaf, not at its end. With leaves of length 3 and 2, offset
// 2 in the first leads to offset 0 in the second, and offset 3, the end of the first, leads to
// offset 1 in the second. At the end of the sequence it returns nothing and leaves the cursor
// unchanged.
template <BTreeElementType B>
std::optional<BTreeCursor> BTree<B>::cursor_next(BTreeCursor& cursor) const {
  const LeafNode<B>& l = leaf_node(cursor.leaf.arena_index());
  size_t n = cursor.offset + 1;
  if (n < B::rle_len(l.elem)) {
    cursor.offset = n;
    return cursor;
  }
  // Walk on from the cursor's leaf with `n` counted from the start of the
  // child examined; the remainder carries over into the next node, so a
  // cursor at the end of a node's last leaf still moves one unit.
  ArenaIndex pi = l.parent;
  // The search begins with the cursor's own leaf, so its length is the first to be subtracted from
  // n.
  size_t i = leaf_slot(node(pi), cursor.leaf.arena_index());
  for (;;) {
    const InternalNode<B>& p = node(pi);
    for (; i < p.children.size(); ++i) {
      ArenaIndex c = p.children[i].index.unwrap_leaf();
      size_t len = B::rle_len(leaf_node(c).elem);
      if (n < len) {
        cursor = BTreeCursor{LeafIndex(c), n};
        return cursor;
      }
      n -= len;
    }
    std::optional<NodeIndex> next = next_same_level_node(NodeIndex::internal(pi));
    if (!next.has_value()) return std::nullopt;
    pi = next->unwrap_internal();
    i = 0;
  }
}

// Orders two cursors without measuring their distance from the start: by offset in one leaf, by
// entry order under one parent, otherwise by climbing to a common parent. The end of a leaf counts
// as less than the start of the next one, although no element lies between them.
template <BTreeElementType B>
std::strong_ordering BTree<B>::compare_pos(BTreeCursor a, BTreeCursor b) const {
  if (a.leaf == b.leaf) return a.offset <=> b.offset;
  const LeafNode<B>& la = leaf_node(a.leaf.arena_index());
  const LeafNode<B>& lb = leaf_node(b.leaf.arena_index());
  if (la.parent == lb.parent) {
    // The leaf that turns up first comes first in the sequence.
    for (const Child<B>& c : node(la.parent).children) {
      ArenaIndex x = c.index.unwrap_leaf();
      if (x == a.leaf.arena_index()) return std::strong_ordering::less;
      if (x == b.leaf.arena_index()) return std::strong_ordering::greater;
    }
    fatal("B-tree leaves are missing from their parent's children");
  }
  ArenaIndex na = la.parent;
  ArenaIndex nb = lb.parent;
  for (;;) {
    const InternalNode<B>& x = node(na);
    const InternalNode<B>& y = node(nb);
    if (!x.parent.has_value() || !y.parent.has_value()) fatal("B-tree cursors at different depths");
    // The two nodes differ on each round, so under a common parent their slots differ and the
    // answer is less or greater, not equal.
    if (*x.parent == *y.parent) return x.parent_slot <=> y.parent_slot;
    na = x.parent->unwrap_internal();
    nb = y.parent->unwrap_internal();
  }
}

// Turns the start of a leaf into the end of the leaf before it, for example offset 0 into offset 5
// after a leaf of length 5. At the start of the first leaf there is no such position and nothing
// is returned.
template <BTreeElementType B>
std::optional<BTreeCursor> BTree<B>::prefer_left(BTreeCursor cursor) const {
  if (cursor.offset != 0) return cursor;
  std::optional<NodeIndex> prev = prev_same_level_node(cursor.leaf);
  if (!prev.has_value()) return std::nullopt;
  ArenaIndex p = prev->unwrap_leaf();
  return BTreeCursor{LeafIndex(p), B::rle_len(leaf_node(p).elem)};
}

// Covers everything before the cursor without visiting the leaves one by one. On each level from
// the root down, the visitor gets the caches left of the path, and at the end the cursor's element
// with its offset, so it must accept both kinds of call. If the path takes slot 2 in the root and
// slot 1 below, it sees root entries 0 and 1, then entry 0 of the lower node.
template <BTreeElementType B>
template <typename F>
void BTree<B>::visit_previous_caches(BTreeCursor cursor, F&& visitor) const {
  NodePath path = path_to_node(cursor.leaf);
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const InternalNode<B>& n = node(path[i].arena.unwrap_internal());
    for (size_t j = 0; j < path[i + 1].arr; ++j) visitor(n.children[j].cache);
  }
  visitor(leaf_node(cursor.leaf.arena_index()).elem, cursor.offset);
}

// Climbs by the parent links and reverses the result, so the path starts with the root and ends
// with the given node. The root gets slot 0, having no parent to count in.
template <BTreeElementType B>
NodePath BTree<B>::path_to_node(NodeIndex at) const {
  NodePath path;
  while (at != root_) {
    // Ends the climb when the links form a loop and would not reach the root.
    if (path.size() == kMaxPathSteps) fatal("B-tree node path has no end: broken parent links");
    if (at.is_leaf()) {
      ArenaIndex parent = leaf_node(at.arena_index()).parent;
      // An internal node knows its slot, while a leaf has to be searched for among the parent's
      // children.
      path.push_back(Idx{at, static_cast<uint8_t>(leaf_slot(node(parent), at.arena_index()))});
      at = NodeIndex::internal(parent);
    } else {
      const InternalNode<B>& n = node(at.arena_index());
      if (!n.parent.has_value()) fatal("B-tree internal node without parent below the root");
      path.push_back(Idx{at, n.parent_slot});
      at = *n.parent;
    }
  }
  path.push_back(Idx{root_, 0});
  path.reverse();
  return path;
}

// Takes the first child on each level. An empty root ends the loop at once, which is how an empty
// tree is recognised.
template <BTreeElementType B>
std::optional<LeafIndex> BTree<B>::first_leaf() const {
  const InternalNode<B>* n = &node(root_.unwrap_internal());
  for (;;) {
    if (n->is_empty()) return std::nullopt;
    NodeIndex c = n->children.front().index;
    if (c.is_leaf()) return LeafIndex(c.arena_index());
    n = &node(c.arena_index());
  }
}

template <BTreeElementType B>
std::optional<LeafIndex> BTree<B>::last_leaf() const {
  const InternalNode<B>* n = &node(root_.unwrap_internal());
  for (;;) {
    if (n->is_empty()) return std::nullopt;
    NodeIndex c = n->children.back().index;
    if (c.is_leaf()) return LeafIndex(c.arena_index());
    n = &node(c.arena_index());
  }
}

// The offset equals the last leaf's length, so the cursor stands behind the last unit, where
// insert_at_cursor appends.
template <BTreeElementType B>
std::optional<BTreeCursor> BTree<B>::end_cursor() const {
  std::optional<LeafIndex> last = last_leaf();
  if (!last.has_value()) return std::nullopt;
  return BTreeCursor{*last, B::rle_len(leaf_node(last->arena_index()).elem)};
}

template <BTreeElementType B>
std::optional<BTreeCursor> BTree<B>::next_leaf_start(LeafIndex leaf) const {
  std::optional<NodeIndex> next = next_same_level_node(leaf);
  if (!next.has_value()) return std::nullopt;
  return BTreeCursor{LeafIndex(next->unwrap_leaf()), 0};
}

// Gives the start of the previous leaf, whereas prefer_left gives its end.
template <BTreeElementType B>
std::optional<BTreeCursor> BTree<B>::prev_leaf_start(LeafIndex leaf) const {
  std::optional<NodeIndex> prev = prev_same_level_node(leaf);
  if (!prev.has_value()) return std::nullopt;
  return BTreeCursor{LeafIndex(prev->unwrap_leaf()), 0};
}

// Moves the first n steps of a path to the next node on the same level without using parent links.
// If the last step is at the end of its node, the one above moves from, say, slot 0 to slot 1 and
// the last step restarts at slot 0.
template <BTreeElementType B>
bool BTree<B>::advance_path(NodePath& path, size_t n) const {
  if (n < 2) return false;
  // The deepest step that can move right within its parent.
  size_t d = n - 1;
  // Only looks and changes nothing, so a path that is already the last on its level is left intact
  // when false is returned.
  for (;; --d) {
    const InternalNode<B>& parent = node(path[d - 1].arena.unwrap_internal());
    if (size_t{path[d].arr} + 1 < parent.children.size()) break;
    if (d == 1) return false;
  }
  {
    const InternalNode<B>& parent = node(path[d - 1].arena.unwrap_internal());
    uint8_t slot = path[d].arr + 1;
    path[d] = Idx{parent.children[slot].index, slot};
  }
  // The steps below the moved one restart at the first child, which keeps the path at its old
  // depth.
  for (size_t e = d + 1; e < n; ++e) {
    const InternalNode<B>& parent = node(path[e - 1].arena.unwrap_internal());
    if (parent.is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node on a path");
    path[e] = Idx{parent.children[0].index, 0};
  }
  return true;
}

// Takes the right neighbour under the same parent, or else asks for the parent's neighbour and
// takes its first child. The recursion climbs as far as needed and comes down again by the same
// number of levels, so the result is on the level of the given node. The last node of a level has
// no successor.
template <BTreeElementType B>
std::optional<NodeIndex> BTree<B>::next_same_level_node(NodeIndex at) const {
  if (at.is_leaf()) {
    ArenaIndex pi = leaf_node(at.arena_index()).parent;
    const InternalNode<B>& p = node(pi);
    size_t slot = leaf_slot(p, at.arena_index());
    if (slot + 1 < p.children.size()) return p.children[slot + 1].index;
    std::optional<NodeIndex> next = next_same_level_node(NodeIndex::internal(pi));
    if (!next.has_value()) return std::nullopt;
    const InternalNode<B>& nn = node(next->unwrap_internal());
    if (nn.is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    return nn.children.front().index;
  }
  // The root is alone on its level, which ends the recursion for nodes on the right edge.
  if (at == root_) return std::nullopt;
  const InternalNode<B>* n = internal_.get(at.arena_index());
  if (n == nullptr || !n->parent.has_value()) return std::nullopt;
  const InternalNode<B>& p = node(n->parent->unwrap_internal());
  if (size_t{n->parent_slot} + 1 < p.children.size()) return p.children[n->parent_slot + 1].index;
  std::optional<NodeIndex> next = next_same_level_node(*n->parent);
  if (!next.has_value()) return std::nullopt;
  const InternalNode<B>& nn = node(next->unwrap_internal());
  if (nn.is_empty()) return std::nullopt;
  return nn.children.front().index;
}

// Mirrors next_same_level_node: the nearest node to the left is the last child of the parent's
// left neighbour.
template <BTreeElementType B>
std::optional<NodeIndex> BTree<B>::prev_same_level_node(NodeIndex at) const {
  if (at.is_leaf()) {
    ArenaIndex pi = leaf_node(at.arena_index()).parent;
    const InternalNode<B>& p = node(pi);
    size_t slot = leaf_slot(p, at.arena_index());
    if (slot > 0) return p.children[slot - 1].index;
    std::optional<NodeIndex> prev = prev_same_level_node(NodeIndex::internal(pi));
    if (!prev.has_value()) return std::nullopt;
    const InternalNode<B>& pn = node(prev->unwrap_internal());
    if (pn.is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    return pn.children.back().index;
  }
  if (at == root_) return std::nullopt;
  const InternalNode<B>* n = internal_.get(at.arena_index());
  if (n == nullptr || !n->parent.has_value()) return std::nullopt;
  const InternalNode<B>& p = node(n->parent->unwrap_internal());
  if (n->parent_slot > 0) return p.children[n->parent_slot - 1].index;
  std::optional<NodeIndex> prev = prev_same_level_node(*n->parent);
  if (!prev.has_value()) return std::nullopt;
  const InternalNode<B>& pn = node(prev->unwrap_internal());
  if (pn.is_empty()) return std::nullopt;
  return pn.children.back().index;
}

// Builds the path from the root to the last leaf on the way down, in the same form as
// path_to_node.
template <BTreeElementType B>
std::optional<NodePath> BTree<B>::last_path() const {
  if (is_empty()) return std::nullopt;
  NodePath path;
  path.push_back(Idx{root_, 0});
  const InternalNode<B>* n = &node(root_.unwrap_internal());
  for (;;) {
    if (n->is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    // The test for an empty node comes first, since size() - 1 would wrap around for a node
    // without children.
    uint8_t slot = static_cast<uint8_t>(n->children.size() - 1);
    NodeIndex c = n->children[slot].index;
    path.push_back(Idx{c, slot});
    if (c.is_leaf()) return path;
    n = &node(c.arena_index());
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_QUERY_INL_H_
