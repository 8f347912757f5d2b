// BTree insertion: bulk building, push and prepend, insertion at a cursor,
// cutting leaves and dividing full nodes. Include kelp/btree/btree.h.
//
// The arena's get is valid only until the next insert into the same arena,
// so every node reference is resolved again after a node is created.
#ifndef KELP_BTREE_BTREE_INSERT_INL_H_
#define KELP_BTREE_BTREE_INSERT_INL_H_

namespace kelp {

// An empty vector must not reach build_bulk, which takes level[0] as the new root. The tree then
// keeps the root it was constructed with.
template <BTreeElementType B>
BTree<B> BTree<B>::from_elements(std::vector<Elem> elems) {
  BTree tree;
  if (!elems.empty()) tree.build_bulk(std::move(elems));
  return tree;
}

// Builds from the bottom up: leaves are packed into parents, then each level is grouped under the
// next until one node is left. With K for kBulkChildren and K at least 3, 2K + 1 elements make
// parents of K, K and 1 leaves and one root above them. The elements must not be empty and the
// tree must hold no leaves, since the old root is dropped without looking at its children.
// Neighbours are not merged here.
template <BTreeElementType B>
void BTree<B>::build_bulk(std::vector<Elem>&& elems) {
  leaves_.reserve(static_cast<uint32_t>(elems.size()));
  std::vector<ArenaIndex> level;
  level.reserve(elems.size() / kBulkChildren + 1);
  for (Elem& e : elems) {
    // A parent is opened when an element is waiting for it, so none stays empty.
    if (level.empty() || node(level.back()).children.size() == kBulkChildren) {
      level.push_back(internal_.insert(InternalNode<B>{}));
    }
    // Taken before the element is moved into its leaf.
    Cache c = B::leaf_cache(e);
    ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(e), level.back()});
    node_mut(level.back()).children.push_back(Child<B>{NodeIndex::leaf(l), std::move(c)});
  }
  while (level.size() > 1) {
    std::vector<ArenaIndex> up;
    up.reserve(level.size() / kBulkChildren + 1);
    for (ArenaIndex m : level) {
      if (up.empty() || node(up.back()).children.size() == kBulkChildren) {
        up.push_back(internal_.insert(InternalNode<B>{}));
      }
      // Both references point into the same arena, so they are taken after the insert above and no
      // insert happens while they are in use.
      InternalNode<B>& parent = node_mut(up.back());
      InternalNode<B>& child = node_mut(m);
      child.parent = NodeIndex::internal(up.back());
      // The size before push_back is the index the new entry will get.
      child.parent_slot = static_cast<uint8_t>(parent.children.size());
      parent.children.push_back(Child<B>{NodeIndex::internal(m), cache_of(child.children.span())});
    }
    level = std::move(up);
  }
  // The root gets a new index here, unlike in split_root, which keeps the index and moves the
  // children instead.
  internal_.remove(root_.unwrap_internal());
  root_ = NodeIndex::internal(level[0]);
  InternalNode<B>& r = node_mut(level[0]);
  r.parent.reset();
  r.parent_slot = 255;
  refresh_root_cache();
}

// Appends after the last leaf, merging into it where the element type allows. The returned cursor
// marks where the pushed element begins: offset 5 if it was merged into a last leaf of length 5,
// offset 0 if it got its own leaf.
template <BTreeElementType B>
BTreeCursor BTree<B>::push(Elem elem) {
  // The summary and its diff are taken first because each path below moves elem away.
  Cache c = B::leaf_cache(elem);
  std::optional<CacheDiff> d;
  if (B::uses_cache_diff) d = B::cache_to_diff(c);
  ArenaIndex root = root_.unwrap_internal();
  if (node(root).is_empty()) {
    ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(elem), root});
    node_mut(root).children.push_back(Child<B>{NodeIndex::leaf(l), std::move(c)});
    recursive_update_cache(root_, true, d);
    return BTreeCursor{LeafIndex(l), 0};
  }
  ArenaIndex parent = root;
  // Follows the last child on each level down to the node that holds the last leaf.
  for (;;) {
    const InternalNode<B>& n = node(parent);
    if (n.is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node below the root");
    NodeIndex last = n.children.back().index;
    if (last.is_leaf()) break;
    parent = last.unwrap_internal();
  }
  ArenaIndex last = node(parent).children.back().index.unwrap_leaf();
  LeafNode<B>& t = leaf_node_mut(last);
  if (B::can_merge(t.elem, elem)) {
    // The length before the merge is the offset at which the pushed part starts.
    size_t n = B::rle_len(t.elem);
    B::merge_right(t.elem, std::move(elem));
    recursive_update_cache(NodeIndex::leaf(last), true, d);
    return BTreeCursor{LeafIndex(last), n};
  }
  // This insert can invalidate t, which is not used after it.
  ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(elem), parent});
  node_mut(parent).children.push_back(Child<B>{NodeIndex::leaf(l), std::move(c)});
  // Caches are brought up to date before the split, because split_internal_node rewrites entries
  // just around the nodes it divides and leaves those further up as they are.
  recursive_update_cache(NodeIndex::internal(parent), true, d);
  if (node(parent).is_full()) split_internal_node(NodeIndex::internal(parent));
  return BTreeCursor{LeafIndex(l), 0};
}

// The counterpart of push at the front. The element begins the sequence in all three cases, so the
// cursor has offset 0 whether or not it was merged.
template <BTreeElementType B>
BTreeCursor BTree<B>::prepend(Elem elem) {
  std::optional<LeafIndex> first = first_leaf();
  if (!first.has_value()) {
    ArenaIndex root = root_.unwrap_internal();
    Cache c = B::leaf_cache(elem);
    ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(elem), root});
    node_mut(root).children.push_back(Child<B>{NodeIndex::leaf(l), std::move(c)});
    recursive_update_cache(NodeIndex::leaf(l), true, std::nullopt);
    return BTreeCursor{LeafIndex(l), 0};
  }
  LeafNode<B>& f = leaf_node_mut(first->arena_index());
  ArenaIndex parent = f.parent;
  // The argument order matters: elem comes before the first leaf's element in the sequence.
  if (B::can_merge(elem, f.elem)) {
    B::merge_left(f.elem, std::move(elem));
    recursive_update_cache(*first, true, std::nullopt);
    return BTreeCursor{*first, 0};
  }
  Cache c = B::leaf_cache(elem);
  ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(elem), parent});
  // The other leaves of this parent move one slot to the right. They need no update, since a leaf
  // records its parent but not its slot.
  node_mut(parent).children.insert(0, Child<B>{NodeIndex::leaf(l), std::move(c)});
  // The old first leaf still has the same parent as the new one, so the walk up from it covers the
  // new leaf's ancestors too. The new entry already carries its own cache.
  recursive_update_cache(*first, true, std::nullopt);
  if (node(parent).is_full()) split_internal_node(NodeIndex::internal(parent));
  return BTreeCursor{LeafIndex(l), 0};
}

// Tries the cheapest way first: inside the leaf's element, then joined to its front or back, and
// last as a new leaf, cutting the old one if needed. An element of length 1 put at offset 3 of a
// leaf of length 10 that cannot take it gives leaves of 3, 1 and 7. The cursor then points to the
// start of the middle one, and split_leaves holds the leaf of 7.
template <BTreeElementType B>
InsertResult BTree<B>::insert_at_cursor(BTreeCursor cursor, Elem elem) {
  LeafNode<B>& l = leaf_node_mut(cursor.leaf.arena_index());
  std::optional<CacheDiff> d;
  if (B::uses_cache_diff) d = B::cache_to_diff(B::leaf_cache(elem));
  InsertResult result;
  std::optional<ArenaIndex> filled_parent;
  bool grew = true;  // the leaf took the element in: its entry grows by d
  // The branches below still use elem, so try_insert must leave it whole when it returns false.
  if (B::try_insert(l.elem, cursor.offset, elem)) {
    result.cursor = cursor;
  } else if (cursor.offset == 0 && B::can_merge(elem, l.elem)) {
    B::merge_left(l.elem, std::move(elem));
    result.cursor = BTreeCursor{cursor.leaf, 0};
  } else if (cursor.offset == B::rle_len(l.elem) && B::can_merge(l.elem, elem)) {
    size_t n = B::rle_len(l.elem);
    B::merge_right(l.elem, std::move(elem));
    result.cursor = BTreeCursor{cursor.leaf, n};
  } else {
    // The new element sits in an entry of its own and the cursor's leaf may have become shorter,
    // so adding d to that leaf's entry would be wrong.
    grew = false;
    LeafSplit s = split_leaf_at_cursor(cursor);
    Cache c = B::leaf_cache(elem);
    ArenaIndex n = leaves_.insert(LeafNode<B>{std::move(elem), s.parent});
    // The split may have moved the leaf under another parent, so s.parent is used and not a parent
    // looked up earlier.
    InternalNode<B>& p = node_mut(s.parent);
    p.children.insert(s.insert_slot, Child<B>{NodeIndex::leaf(n), std::move(c)});
    result.cursor = BTreeCursor{LeafIndex(n), 0};
    if (s.new_leaf.has_value()) result.split_leaves.push_back(*s.new_leaf);
    // Only noted here: the division has to wait until the caches above are updated.
    if (p.is_full()) filled_parent = s.parent;
  }
  if (merge_sums_caches_v<B> && grew && d.has_value()) {
    add_leaf_cache_diff(cursor.leaf, *d);
  } else {
    // A new leaf has the same parent as cursor.leaf, so starting from cursor.leaf reaches the
    // ancestors of both.
    recursive_update_cache(cursor.leaf, B::uses_cache_diff, d);
  }
  if (filled_parent.has_value()) split_internal_node(NodeIndex::internal(*filled_parent));
  return result;
}

template <BTreeElementType B>
template <BTreeQuery<B> Q>
InsertResult BTree<B>::insert(const typename Q::Target& target, Elem elem) {
  // One descent that keeps what insert_at_cursor would look up again: the
  // leaf's parent, its slot there and the entries above it. The common case,
  // a new leaf beside the found one, then needs no parent links, no slot
  // scans and no second lookup of the leaf.
  Q q = Q::init(target);
  InsertPath path = descend_for_insert(q, target);
  // The root was empty, so there is no leaf to insert beside and push creates the first one.
  if (path.node == nullptr) return InsertResult{push(std::move(elem)), NewLeaves{}};
  InternalNode<B>* n = path.node;
  ArenaIndex pi = path.parent;
  size_t k = path.slot;
  size_t depth = path.depth;
  ArenaIndex li = n->children[k].index.arena_index();
  LeafNode<B>& l = own_leaf_mut(li);
  BTreeCursor cursor{LeafIndex(li), q.locate_in_leaf(target, l.elem).pos};
  // A cut inside the element goes the general way; so does a path deeper
  // than what was kept. The rest follows insert_at_cursor step by step.
  size_t len = B::rle_len(l.elem);
  // Nothing has been changed up to here, so insert_at_cursor can start afresh from the cursor
  // alone.
  if (depth > kInsertPathSteps || (cursor.offset != 0 && cursor.offset != len)) {
    return insert_at_cursor(cursor, std::move(elem));
  }
  std::optional<CacheDiff> d;
  if (B::uses_cache_diff) d = B::cache_to_diff(B::leaf_cache(elem));
  // Right for both merges as it stands: joined to the front, the element begins at offset 0;
  // joined to the back of a leaf of length 4, it begins at offset 4.
  BTreeCursor at = cursor;
  bool taken = B::try_insert(l.elem, cursor.offset, elem);
  if (!taken && cursor.offset == 0 && B::can_merge(elem, l.elem)) {
    B::merge_left(l.elem, std::move(elem));
    taken = true;
  } else if (!taken && cursor.offset == len && B::can_merge(l.elem, elem)) {
    B::merge_right(l.elem, std::move(elem));
    taken = true;
  }
  // The leaf's entry is rebuilt from its element, as finish_insert changes just the entries above
  // it.
  n->children[k].cache = B::leaf_cache(l.elem);
  if (!taken) {
    // A leaf of its own at a leaf boundary: nothing is cut.
    Cache c = B::leaf_cache(elem);
    // This may invalidate l but not n, which points into the other arena.
    ArenaIndex m = leaves_.insert(LeafNode<B>{std::move(elem), pi});
    // Offset 0 puts the new leaf before the found one, the leaf's end puts it after.
    n->children.insert(cursor.offset == 0 ? k : k + 1, Child<B>{NodeIndex::leaf(m), std::move(c)});
    at = BTreeCursor{LeafIndex(m), 0};
  }
  finish_insert(path, d);
  return InsertResult{at, NewLeaves{}};
}

// Records the node above the found leaf and the entries passed on the way. With the root directly
// above the leaves, depth is 0 and above is unused; with one level between, depth is 1 and
// above[0] is the root's entry for that node. The pointers hold until a node is inserted into
// internal_ or a recorded entry's child list changes. q is taken by reference so that the caller
// can go on into the leaf with the state gathered here.
template <BTreeElementType B>
template <BTreeQuery<B> Q>
typename BTree<B>::InsertPath BTree<B>::descend_for_insert(Q& q, const typename Q::Target& target) {
  // Kept in locals on the way down, in the path once at the end.
  InsertPath path;
  ArenaIndex pi = root_.unwrap_internal();
  InternalNode<B>* n = &node_mut(pi);
  if (n->is_empty()) return path;
  size_t depth = 0;
  bool found = true;
  size_t k;
  for (;;) {
    QueryStep step = q.choose_child(target, n->children.span());
    // One step that misses makes the whole descent count as not found.
    found = found && step.found;
    k = step.pos;
    Child<B>& c = n->children[k];
    if (c.index.is_leaf()) break;
    // Depth goes on counting past what above can hold, so that callers can tell the record is
    // incomplete.
    if (depth < kInsertPathSteps) path.above[depth] = &c;
    ++depth;
    pi = c.index.arena_index();
    n = &node_mut(pi);
  }
  path.parent = pi;
  path.node = n;
  path.slot = k;
  path.depth = depth;
  path.found = found;
  return path;
}

// Completes an insertion whose leaf entries are already right. The diff is added to each recorded
// entry and to the root's cache, so path.depth must not exceed kInsertPathSteps, and d must be set
// when the element type uses diffs.
template <BTreeElementType B>
void BTree<B>::finish_insert(const InsertPath& path, const std::optional<CacheDiff>& d) {
  if (B::uses_cache_diff) {
    for (size_t i = 0; i < path.depth; ++i) B::apply_cache_diff(path.above[i]->cache, *d);
    B::apply_cache_diff(root_cache_, *d);
  } else {
    recursive_update_cache(NodeIndex::internal(path.parent), false, std::nullopt);
  }
  // Comes last because a split inserts into internal_, after which the pointers in path may no
  // longer hold.
  if (path.node->is_full()) split_internal_node(NodeIndex::internal(path.parent));
}

// Saves the look into the leaf that insert makes: the new leaf goes directly before the found one.
template <BTreeElementType B>
template <BTreeQuery<B> Q>
LeafIndex BTree<B>::insert_unit_leaf(const typename Q::Target& target, Elem elem) {
  static_assert(B::kUnitLeaves, "insert_unit_leaf needs one-unit leaves that never join");
  Q q = Q::init(target);
  InsertPath path = descend_for_insert(q, target);
  if (path.node == nullptr) return push(std::move(elem)).leaf;
  // Without a match the element may belong after the found leaf, so insert descends again and
  // locates the position inside the leaf. elem has not been moved yet.
  if (!path.found || path.depth > kInsertPathSteps) return insert<Q>(target, std::move(elem)).cursor.leaf;
  Cache c = B::leaf_cache(elem);
  std::optional<CacheDiff> d;
  if (B::uses_cache_diff) d = B::cache_to_diff(c);
  ArenaIndex m = leaves_.insert(LeafNode<B>{std::move(elem), path.parent});
  // Taking the found leaf's slot shifts that leaf and those after it one place to the right.
  path.node->children.insert(path.slot, Child<B>{NodeIndex::leaf(m), std::move(c)});
  finish_insert(path, d);
  return LeafIndex(m);
}

// Shrinks the list by joining neighbours, then bulk-builds an empty tree or cuts the cursor's leaf
// and fills the gap. Without a cursor, a list that comes down to one element is pushed at the end,
// while a longer one requires an empty tree.
template <BTreeElementType B>
void BTree<B>::insert_many_at_cursor(std::optional<BTreeCursor> cursor, std::vector<Elem> elems) {
  auto insert_one = [&](Elem e) {
    if (cursor.has_value()) {
      insert_at_cursor(*cursor, std::move(e));
    } else {
      push(std::move(e));
    }
  };
  if (elems.empty()) return;
  if (elems.size() == 1) {
    insert_one(std::move(elems[0]));
    return;
  }
  // Join neighbours pairwise before anything enters the tree; a joined pair
  // is not tested against the element after it.
  std::vector<Elem> list;
  list.reserve(elems.size());
  for (size_t p = 0; p < elems.size();) {
    // Three elements that could all be joined become two: the first pair, and the third by itself.
    if (p + 1 < elems.size() && B::can_merge(elems[p], elems[p + 1])) {
      B::merge_right(elems[p], std::move(elems[p + 1]));
      list.push_back(std::move(elems[p]));
      p += 2;
    } else {
      list.push_back(std::move(elems[p]));
      p += 1;
    }
  }
  if (list.size() == 1) {
    insert_one(std::move(list[0]));
    return;
  }
  if (!cursor.has_value()) {
    if (!is_empty()) fatal("Cursor must be provided when tree is not empty");
    build_bulk(std::move(list));
    return;
  }
  LeafSplit s = split_leaf_at_cursor(*cursor);
  size_t taken = 0;
  if (s.left.has_value()) {
    LeafNode<B>& w = leaf_node_mut(s.left->arena_index());
    // Stops at the first element that does not fit, since a later one merged here would overtake
    // it.
    while (taken < list.size() && B::can_merge(w.elem, list[taken])) {
      B::merge_right(w.elem, std::move(list[taken]));
      ++taken;
    }
    recursive_update_cache(*s.left, true, std::nullopt);
  }
  BTreeCursor at;
  if (s.right.has_value()) {
    at = *s.right;
  } else if (s.left.has_value()) {
    // The cut lay at the end of the sequence: the rest follows the left
    // leaf's end as it is now, after the elements merged into it.
    at = BTreeCursor{*s.left, B::rle_len(leaf_node(s.left->arena_index()).elem)};
  } else {
    at = *cursor;
  }
  // Goes from the back to the front: each call returns the start of the element just placed, and
  // the one before it is inserted there. For x, y, z it places z, then y before z, then x before
  // y.
  for (size_t i = list.size(); i > taken; --i) at = insert_at_cursor(at, std::move(list[i - 1])).cursor;
}

// Makes a leaf boundary at the cursor and reports the leaves around it and the slot for a new
// leaf. An element is cut only when the offset lies inside it, and new_leaf is set only then.
// Entries above the parent are not touched, so updating them is left to the caller.
template <BTreeElementType B>
LeafSplit BTree<B>::split_leaf_at_cursor(BTreeCursor cursor) {
  ArenaIndex li = cursor.leaf.arena_index();
  // Starts over after the parent was divided, because the leaf may now have another parent and
  // another slot.
  for (;;) {
    LeafNode<B>& l = leaf_node_mut(li);
    ArenaIndex pi = l.parent;
    InternalNode<B>& p = node_mut(pi);
    size_t k = leaf_slot(p, li);
    size_t len = B::rle_len(l.elem);
    LeafSplit s;
    s.parent = pi;
    if (cursor.offset == 0) {
      s.right = BTreeCursor{cursor.leaf, 0};
      // The left neighbour is looked for under the same parent only, so left stays unset for the
      // first leaf of a node.
      if (k > 0) s.left = LeafIndex(p.children[k - 1].index.unwrap_leaf());
      s.insert_slot = k;
      return s;
    }
    if (cursor.offset == len) {
      s.left = cursor.leaf;
      s.insert_slot = k + 1;
      if (k + 1 < p.children.size()) {
        // The right neighbour may lie in the next node, but insert_slot still refers to the cursor
        // leaf's own parent.
        s.right = BTreeCursor{LeafIndex(p.children[k + 1].index.unwrap_leaf()), 0};
      } else if (std::optional<NodeIndex> next = next_same_level_node(cursor.leaf)) {
        s.right = BTreeCursor{LeafIndex(next->unwrap_leaf()), 0};
      }
      return s;
    }
    if (cursor.offset > len) {
      fatal("elem.rle_len=" + std::to_string(len) + " but pos.offset=" + std::to_string(cursor.offset) +
            " Elem:" + B::elem_debug(l.elem));
    }
    // The cut adds one child and insert_at_cursor adds another right after it, so a crowded parent
    // is divided first.
    if (p.children.size() >= kSplitBeforeCutChildren) {
      split_internal_node(NodeIndex::internal(pi));
      continue;
    }
    // The leaf keeps the front and the rest goes to the next slot. Cutting a length of 10 at
    // offset 4 leaves 4 in slot k and puts 6 in slot k + 1, so both entries need fresh caches.
    Elem right = B::split(l.elem, cursor.offset);
    p.children[k].cache = B::leaf_cache(l.elem);
    Cache rc = B::leaf_cache(right);
    ArenaIndex m = leaves_.insert(LeafNode<B>{std::move(right), pi});
    p.children.insert(k + 1, Child<B>{NodeIndex::leaf(m), std::move(rc)});
    s.left = cursor.leaf;
    s.right = BTreeCursor{LeafIndex(m), 0};
    s.insert_slot = k + 1;
    s.new_leaf = LeafIndex(m);
    return s;
  }
}

// Creates one or two leaves that already name their parent and returns their entries. The parent's
// child list and the caches above are left to the caller.
template <BTreeElementType B>
ChildList<B> BTree<B>::collect_children(ArenaIndex parent, Elem first, std::optional<Elem> second) {
  ChildList<B> out;
  auto add = [&](Elem e) {
    Cache c = B::leaf_cache(e);
    ArenaIndex l = leaves_.insert(LeafNode<B>{std::move(e), parent});
    out.push_back(Child<B>{NodeIndex::leaf(l), std::move(c)});
  };
  add(std::move(first));
  if (second.has_value()) add(std::move(*second));
  return out;
}

// Moves the upper part of a node's children into a new right sibling and goes on upwards while the
// parent becomes full in turn. With 7 children the node keeps 3 and the sibling gets 4.
template <BTreeElementType B>
void BTree<B>::split_internal_node(NodeIndex at) {
  ArenaIndex ni = at.unwrap_internal();
  for (;;) {
    ChildList<B> moved;
    OptionalNodeIndex parent;
    uint8_t slot;
    {
      InternalNode<B>& n = node_mut(ni);
      // Parent and slot are copied out because n does not outlive the insert into internal_ below.
      parent = n.parent;
      slot = n.parent_slot;
      size_t count = n.children.size();
      size_t keep = count / 2;  // of an odd count the sibling gets the larger half
      for (size_t i = keep; i < count; ++i) moved.push_back(n.children[i]);
      n.remove_children(keep, count);
    }
    // The slot 255 is a placeholder until split_root or reset_parent_slots sets the real one.
    ArenaIndex si = internal_.insert(InternalNode<B>{std::move(moved), 255, parent});
    Cache lower = cache_of(node(ni).children.span());
    // The moved children still name the old node as their parent.
    relink_children(si);
    Child<B> sibling{NodeIndex::internal(si), cache_of(node(si).children.span())};
    if (!parent.has_value()) {
      split_root(std::move(lower), std::move(sibling));
      return;
    }
    ArenaIndex pi = parent->unwrap_internal();
    InternalNode<B>& p = node_mut(pi);
    // The old entry and the new one together cover the same leaves as before, so nothing above p
    // has to change.
    p.children[slot].cache = std::move(lower);
    p.children.insert(size_t{slot} + 1, std::move(sibling));
    // Gives the sibling its slot and corrects the nodes that it pushed to the right.
    reset_parent_slots(*parent, size_t{slot} + 1);
    if (!node(pi).is_full()) return;
    ni = pi;
  }
}

// Adds a level on top while root_ keeps its index. By now the root holds just the lower part of
// its children; they move into a new node in slot 0, and the sibling takes slot 1.
template <BTreeElementType B>
void BTree<B>::split_root(Cache lower_cache, Child<B> sibling) {
  ArenaIndex ri = root_.unwrap_internal();
  {
    InternalNode<B>& s = node_mut(sibling.index.unwrap_internal());
    s.parent = root_;
    s.parent_slot = 1;
  }
  InternalNode<B> lower;
  {
    InternalNode<B>& r = node_mut(ri);
    lower.children = std::move(r.children);
    // A moved-from list need not be empty, and the two new entries have to land in slots 0 and 1.
    r.children.clear();
    r.parent.reset();
    r.parent_slot = 0;
  }
  lower.parent = root_;
  lower.parent_slot = 0;
  ArenaIndex li = internal_.insert(std::move(lower));
  // Resolved again, since the insert may have invalidated the earlier reference.
  InternalNode<B>& r = node_mut(ri);
  r.children.push_back(Child<B>{NodeIndex::internal(li), std::move(lower_cache)});
  r.children.push_back(std::move(sibling));
  refresh_root_cache();
  // The lower children still name the root as their parent. The sibling's were relinked before
  // this call.
  relink_children(li);
}

// Makes the children of a node point back to it after they changed hands. Holding n during the
// loop is fine because nothing is inserted into the arenas here.
template <BTreeElementType B>
void BTree<B>::relink_children(ArenaIndex at) {
  const InternalNode<B>& n = node(at);
  for (size_t i = 0; i < n.children.size(); ++i) {
    NodeIndex c = n.children[i].index;
    if (c.is_leaf()) {
      own_leaf_mut(c.arena_index()).parent = at;
    } else {
      InternalNode<B>& child = node_mut(c.arena_index());
      child.parent = NodeIndex::internal(at);
      child.parent_slot = static_cast<uint8_t>(i);
    }
  }
}

template <BTreeElementType B>
void BTree<B>::reset_parent_slots(NodeIndex at, size_t from) {
  const InternalNode<B>& n = node(at.unwrap_internal());
  // The bounds test comes first, so children[0] is not read from an empty list. Leaves have no
  // slot to correct.
  if (from >= n.children.size() || n.children[0].index.is_leaf()) return;
  for (size_t i = from; i < n.children.size(); ++i) {
    node_mut(n.children[i].index.unwrap_internal()).parent_slot = static_cast<uint8_t>(i);
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_INSERT_INL_H_
