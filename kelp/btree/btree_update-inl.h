// BTree updates in place: one leaf with new elements after it, every
// element between two cursors, a batch of ranges inside leaves, and the
// clearing of change marks. Include kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_UPDATE_INL_H_
#define KELP_BTREE_BTREE_UPDATE_INL_H_

namespace kelp {

// Changes elements where they sit and brings caches and node sizes back in step afterwards.
// update_leaf handles one leaf and returns false in its pair when that leaf ended up empty and was
// removed. The cursor and batch forms collect one cache difference per leaf, apply them together,
// and only then remove or insert leaves, because those steps can restructure the nodes. Clearing
// the marks is a separate walk down from the root that enters only marked children.
template <BTreeElementType B>
template <typename F>
std::pair<bool, NewLeaves> BTree<B>::update_leaf(LeafIndex leaf, F&& update) {
  ArenaIndex li = leaf.arena_index();
  ArenaIndex parent = leaf_node(li).parent;
  LeafUpdateResult<Elem> r = update(leaf_node_mut(li).elem);
  std::optional<Elem> first = std::move(r.first);
  std::optional<Elem> second = std::move(r.second);
  if (first.has_value() && B::rle_len(*first) == 0) first.reset();
  if (second.has_value() && B::rle_len(*second) == 0) second.reset();
  // After this swap, an empty first means there is nothing new to place, so the code below need
  // not consider second on its own.
  if (!first.has_value() && second.has_value()) std::swap(first, second);
  {
    Elem& e = leaf_node_mut(li).elem;
    if (B::rle_len(e) == 0 && first.has_value()) {
      // Reuse the emptied leaf for the first new element.
      e = std::move(*first);
      first = std::move(second);
      second.reset();
    }
  }
  // Still empty here means that no new element was available to refill the leaf.
  bool remove = B::rle_len(leaf_node(li).elem) == 0;
  // The leaf is still linked to its parent at this point, which the upward walk starting from it
  // depends on.
  if (r.changed) recursive_update_cache(leaf, true, std::nullopt);
  if (remove) {
    leaves_.remove(li);
    InternalNode<B>& p = node_mut(parent);
    p.children.erase(leaf_slot(p, li));
    // Even a parent left with no children goes this way; fix_underfull_node drops empty nodes
    // itself.
    if (p.children.size() < min_children<B>()) fix_underfull_chain(NodeIndex::internal(parent));
    return {false, NewLeaves{}};
  }
  NewLeaves out;
  if (!first.has_value()) return {true, out};
  if (!second.has_value()) {
    const InternalNode<B>& p = node(parent);
    size_t s = leaf_slot(p, li);
    // A single new element may join the next leaf instead of getting its own, but only a sibling
    // under the same parent is tried. The leaf reported is then an existing one.
    if (s + 1 < p.children.size()) {
      ArenaIndex next = p.children[s + 1].index.unwrap_leaf();
      LeafNode<B>& nl = leaf_node_mut(next);
      if (B::can_merge(*first, nl.elem)) {
        B::merge_left(nl.elem, std::move(*first));
        recursive_update_cache(LeafIndex(next), true, std::nullopt);
        out.push_back(LeafIndex(next));
        return {true, out};
      }
    }
  }
  size_t count = second.has_value() ? 2 : 1;
  // Room is made before inserting, so the node stays below kMaxChildren afterwards: with two new
  // leaves, a node holding kMaxChildren - 2 children is already split. The split may move this
  // leaf to another node, hence the fresh look at its parent.
  if (node(parent).children.size() + count >= kMaxChildren) {
    split_internal_node(NodeIndex::internal(parent));
    parent = leaf_node(li).parent;
  }
  // The new leaves are made for a given parent, so this has to follow the split.
  ChildList<B> fresh = collect_children(parent, std::move(*first), std::move(second));
  InternalNode<B>& p = node_mut(parent);
  size_t s = leaf_slot(p, li);
  for (size_t i = 0; i < fresh.size(); ++i) {
    // With the leaf at slot 3, two new ones go to slots 4 and 5, in sequence order.
    p.children.insert(s + 1 + i, fresh[i]);
    out.push_back(LeafIndex(fresh[i].index.unwrap_leaf()));
  }
  if (p.is_full()) fatal("assertion failed: !parent.is_full()");
  recursive_update_cache(NodeIndex::internal(parent), true, std::nullopt);
  return {true, out};
}

template <BTreeElementType B>
template <typename F>
NewLeaves BTree<B>::update_between_cursors(BTreeCursor start, BTreeCursor end, F&& update) {
  NewLeaves made;
  // The end is cut first: a cut there leaves the start cursor valid when
  // both lie in one element.
  LeafSplit e = split_leaf_at_cursor(end);
  // The piece from the end cut is listed first, so the result is not in sequence order. Cutting a
  // 10-unit element at 7 and then at 3 reports the leaf for 7 to 10, then the one for 3 to 7, and
  // only the latter is updated.
  if (e.new_leaf.has_value()) made.push_back(*e.new_leaf);
  LeafSplit s = split_leaf_at_cursor(start);
  if (s.new_leaf.has_value()) made.push_back(*s.new_leaf);
  if (!s.right.has_value()) return made;
  // Without a leaf right of the end, stop stays unset and the walk runs through the last leaf.
  std::optional<LeafIndex> stop;
  if (e.right.has_value()) stop = e.right->leaf;
  NodePath path = path_to_node(s.right->leaf);
  ChangedNodes changed;
  std::vector<LeafIndex> emptied;
  for (;;) {
    LeafIndex cur(path.back().arena.unwrap_leaf());
    if (stop.has_value() && cur == *stop) break;
    Elem& elem = leaf_node_mut(cur.arena_index()).elem;
    std::optional<CacheDiff> d = update(elem);
    if (d.has_value()) changed.insert_or_assign(NodeIndex(cur), std::move(*d));
    // Removal waits until the walk is over: taking a leaf out now could merge nodes that path
    // still refers to, and the collected differences name leaves that must still be in the tree.
    if (B::rle_len(elem) == 0) emptied.push_back(cur);
    if (!advance_path(path, path.size())) break;
  }
  if (!changed.empty()) {
    update_caches_of_changed_nodes(std::move(changed));
  } else {
    refresh_root_cache();
  }
  for (LeafIndex l : emptied) remove_leaf(l);
  return made;
}

// Groups the updates by leaf, cuts each element at the range borders and applies the payloads to
// the pieces. The sort follows arena order, not sequence order, and being stable it keeps the
// caller's order among updates to one leaf.
template <BTreeElementType B>
template <typename Payload, typename F>
std::vector<LeafIndex> BTree<B>::update_leaves_batch(std::vector<LeafRangeUpdate<Payload>> updates, F&& apply) {
  std::stable_sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) {
    ArenaIndex x = a.leaf.arena_index();
    ArenaIndex y = b.leaf.arena_index();
    return x.slot != y.slot ? x.slot < y.slot : x.generation < y.generation;
  });
  ChangedNodes changed;
  std::vector<std::pair<LeafIndex, std::vector<Elem>>> kept;  // pieces to place after each leaf
  for (size_t run = 0; run < updates.size();) {
    size_t run_end = run;
    while (run_end < updates.size() && updates[run_end].leaf == updates[run].leaf) ++run_end;
    LeafIndex leaf = updates[run].leaf;
    Elem& elem = leaf_node_mut(leaf.arena_index()).elem;
    // Taken before any cut or payload, as the base for this leaf's cache difference.
    Cache before = B::leaf_cache(elem);
    size_t len = B::rle_len(elem);
    std::vector<size_t> cuts;
    for (size_t i = run; i < run_end; ++i) {
      const LeafRangeUpdate<Payload>& u = updates[i];
      if (u.start > u.end || u.end > len) fatal("assertion failed: range.len() <= self.len()");
      cuts.push_back(u.start);
      cuts.push_back(u.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Borders at 0 and len separate nothing, and split requires an offset strictly inside the
    // element. For length 10 with ranges 2 to 6 and 4 to 10, the cuts left are 2, 4 and 6.
    std::erase_if(cuts, [&](size_t c) { return c == 0 || c == len; });
    if (cuts.empty()) {
      for (size_t i = run; i < run_end; ++i) {
        // With no inner cut, a range has to span the whole element; 0 to 0 on a non-empty one ends
        // here.
        if (updates[i].start != 0 || updates[i].end != len) fatal("B-tree batch update does not cover its element");
        apply(elem, updates[i].payload);
      }
    } else {
      // Cut from the back so that each piece keeps its offsets.
      std::vector<Elem> pieces;
      std::vector<std::pair<size_t, size_t>> bounds;
      for (size_t c = cuts.size(); c > 0; --c) {
        pieces.push_back(B::split(elem, cuts[c - 1]));
        bounds.emplace_back(cuts[c - 1], c == cuts.size() ? len : cuts[c]);
      }
      std::reverse(pieces.begin(), pieces.end());
      std::reverse(bounds.begin(), bounds.end());
      auto apply_to = [&](Elem& piece, size_t from, size_t to) {
        for (size_t i = run; i < run_end; ++i) {
          // Every range border is a cut, so a piece lies wholly inside or wholly outside a range.
          // In the example above, 2 to 4 gets the first payload, 4 to 6 both, 6 to 10 the second,
          // and 0 to 2 none.
          if (updates[i].start <= from && to <= updates[i].end) apply(piece, updates[i].payload);
        }
      };
      apply_to(elem, 0, cuts[0]);
      for (size_t p = 0; p < pieces.size(); ++p) apply_to(pieces[p], bounds[p].first, bounds[p].second);
      kept.emplace_back(leaf, std::move(pieces));
    }
    // The leaf's new cache minus its old one.
    Child<B> now{NodeIndex(leaf), B::leaf_cache(elem)};
    changed.insert_or_assign(NodeIndex(leaf), B::calc_cache_internal(before, std::span<const Child<B>>(&now, 1)));
    run = run_end;
  }
  // The differences describe leaves without their cut-off pieces, so they must be applied before
  // the pieces are inserted again.
  update_caches_of_changed_nodes(std::move(changed));
  std::vector<LeafIndex> made;
  for (auto& [leaf, pieces] : kept) {
    BTreeCursor at{leaf, B::rle_len(leaf_node(leaf.arena_index()).elem)};
    for (Elem& piece : pieces) {
      // Read before the piece is moved into the insertion.
      size_t n = B::rle_len(piece);
      InsertResult r = insert_at_cursor(at, std::move(piece));
      // A piece that joined the leaf at the cursor made no leaf to report. The cursor then moves
      // past the inserted units so that the next piece follows them.
      if (r.cursor.leaf != at.leaf) made.push_back(r.cursor.leaf);
      at = BTreeCursor{r.cursor.leaf, r.cursor.offset + n};
    }
  }
  return made;
}

// Child entries without a mark are not entered, so the walk relies on each marked leaf having
// marked entries all the way up.
template <BTreeElementType B>
void BTree<B>::reset_changed_marks()
  requires requires(Cache& c, Elem& e) {
    { B::take_changed_mark(c) } -> std::same_as<bool>;
    B::clear_changed_mark(e);
  }
{
  // The root cache sums the same marks; left alone it would disagree with
  // the root's children from here on.
  B::take_changed_mark(root_cache_);
  std::vector<NodeIndex> stack{root_};
  while (!stack.empty()) {
    NodeIndex n = stack.back();
    stack.pop_back();
    if (n.is_leaf()) {
      B::clear_changed_mark(leaf_node_mut(n.arena_index()).elem);
      continue;
    }
    for (Child<B>& c : node_mut(n.arena_index()).children) {
      if (B::take_changed_mark(c.cache)) stack.push_back(c.index);
    }
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_UPDATE_INL_H_
