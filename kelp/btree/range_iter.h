// BTreeRangeIter and LeafSliceIter: the leaves between two positions of a
// BTree.
//
// BTreeRangeIter walks the leaves from a start path to an end path, both
// included, yielding each leaf's path with its element. LeafSliceIter (what
// BTree::iter_range returns) turns them into LeafSlices: the part of each
// element inside the range is [start or 0, end or its length). Both read the
// tree: it must not change while they are alive.
#ifndef KELP_BTREE_RANGE_ITER_H_
#define KELP_BTREE_RANGE_ITER_H_

#include "kelp/btree/btree.h"

namespace kelp {

template <typename Elem>
struct RangeItem {
  NodePath path;  // the leaf's path
  const Elem* elem;
};

template <typename Elem>
struct LeafSlice {
  std::optional<size_t> start;  // only in the start leaf: the start offset
  std::optional<size_t> end;    // only in the end leaf: the end offset
  LeafIndex leaf;
  const Elem* elem;
};

template <BTreeElementType B>
class BTreeRangeIter {
 public:
  using Elem = typename B::Elem;

  // From the leaf at the end of `start` to the one at the end of `end`; an
  // empty end path runs to the last leaf.
  BTreeRangeIter(const BTree<B>& tree, NodePath start, NodePath end)
      : tree_(&tree), end_(std::move(end)), current_(std::move(start)) {}

  std::optional<RangeItem<Elem>> next() {
    if (done_) return std::nullopt;
    NodePath path = current_;
    std::optional<LeafIndex> leaf = next_leaf();
    if (!leaf.has_value()) return std::nullopt;
    return RangeItem<Elem>{std::move(path), &tree_->leaf_node(leaf->arena_index()).elem};
  }

  // The same step without copying the path.
  std::optional<LeafIndex> next_leaf() {
    if (done_) return std::nullopt;
    if (current_.empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree range path");
    if (!end_.empty() && current_.back() == end_.back()) done_ = true;
    LeafIndex leaf(current_.back().arena.unwrap_leaf());
    if (!tree_->advance_path(current_, current_.size())) done_ = true;
    return leaf;
  }

 private:
  const BTree<B>* tree_;
  NodePath end_;
  NodePath current_;
  bool done_ = false;
};

template <BTreeElementType B>
class LeafSliceIter {
 public:
  using Elem = typename B::Elem;

  LeafSliceIter(const BTree<B>& tree, BTreeCursor start, BTreeCursor end, bool end_inclusive)
      : tree_(&tree),
        range_(tree, tree.path_to_node(start.leaf), tree.path_to_node(end.leaf)),
        start_(start),
        end_(end),
        end_inclusive_(end_inclusive) {}

  std::optional<LeafSlice<Elem>> next() {
    std::optional<LeafIndex> leaf = range_.next_leaf();
    if (!leaf.has_value()) return std::nullopt;
    LeafSlice<Elem> s{std::nullopt, std::nullopt, *leaf, tree_->get_elem(*leaf)};
    if (*leaf == start_.leaf) s.start = start_.offset;
    if (*leaf == end_.leaf) {
      // A range ending exactly at the start of the end leaf leaves it out.
      if (end_.offset == 0 && !end_inclusive_) return std::nullopt;
      s.end = end_.offset;
    }
    return s;
  }

 private:
  const BTree<B>* tree_;
  BTreeRangeIter<B> range_;
  BTreeCursor start_;
  BTreeCursor end_;
  bool end_inclusive_;
};

template <BTreeElementType B>
LeafSliceIter<B> BTree<B>::iter_range(std::optional<BTreeCursor> start, std::optional<RangeEnd> end) const {
  BTreeCursor from;
  if (start.has_value()) {
    from = *start;
  } else {
    std::optional<LeafIndex> first = first_leaf();
    if (!first.has_value()) fatal("called `Option::unwrap()` on a `None` value: unbounded range of an empty B-tree");
    from = BTreeCursor{*first, 0};
  }
  RangeEnd to;
  if (end.has_value()) {
    to = *end;
  } else {
    std::optional<BTreeCursor> last = end_cursor();
    if (!last.has_value()) fatal("called `Option::unwrap()` on a `None` value: unbounded range of an empty B-tree");
    to = RangeEnd{*last, true};
  }
  return LeafSliceIter<B>(*this, from, to.cursor, to.inclusive);
}

}  // namespace kelp

#endif  // KELP_BTREE_RANGE_ITER_H_
