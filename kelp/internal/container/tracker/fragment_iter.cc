/*
 * Turns a sequence of fragments into items that pair a span of ids with the rope leaf holding
 * them. Each factory sets the source, and for range kinds the bounds; next then pulls raw
 * fragments through next_fragment, and range kinds pass them through clamped. running_ is what
 * places a fragment in the counters, so it grows by the length of every fragment pulled, even one
 * that yields nothing.
 */
#include "kelp/internal/container/tracker/fragment_iter.h"

#include <algorithm>

namespace kelp {

FragmentIter FragmentIter::list_whole(std::span<const Fragment> list, PeerID peer, Counter base, size_t at) {
  FragmentIter it(Kind::kListWhole, peer, base);
  it.list_ = list;
  it.pos_ = at;
  return it;
}

FragmentIter FragmentIter::list_range(std::span<const Fragment> list, PeerID peer, Counter base, Counter lo,
                                      Counter hi) {
  FragmentIter it(Kind::kListRange, peer, base);
  it.list_ = list;
  it.lo_ = lo;
  it.hi_ = hi;
  return it;
}

FragmentIter FragmentIter::tree_whole(const FragmentTree& tree, PeerID peer, Counter base) {
  FragmentIter it(Kind::kTreeWhole, peer, base);
  it.leaves_.emplace(tree);
  it.tree_ = &tree;
  return it;
}

FragmentIter FragmentIter::tree_range(const FragmentTree& tree, PeerID peer, Counter base, int64_t running,
                                      BTreeCursor start, BTreeCursor end, Counter lo, Counter hi) {
  FragmentIter it(Kind::kTreeRange, peer, base);
  // Only the cursors' leaves matter here: the range walks whole leaves, and clamped trims the
  // outer ones to lo and hi.
  it.range_.emplace(tree, tree.path_to_node(start.leaf), tree.path_to_node(end.leaf));
  it.tree_ = &tree;
  it.running_ = running;
  it.lo_ = lo;
  it.hi_ = hi;
  if (end.offset == 0) it.skip_leaf_ = end.leaf;
  return it;
}

std::optional<Fragment> FragmentIter::next_fragment() {
  switch (kind_) {
    case Kind::kListWhole:
    case Kind::kListRange:
      if (pos_ >= list_.size()) return std::nullopt;
      return list_[pos_++];
    case Kind::kTreeWhole: {
      std::optional<LeafItem<Fragment>> l = leaves_->next();
      if (!l.has_value()) return std::nullopt;
      return *l->elem;
    }
    case Kind::kTreeRange: {
      std::optional<LeafIndex> l = range_->next_leaf();
      if (!l.has_value()) return std::nullopt;
      if (skip_leaf_.has_value() && *l == *skip_leaf_) return std::nullopt;  // the range ends before it
      return *tree_->get_elem(*l);
    }
  }
  return std::nullopt;
}

std::optional<FragmentItem> FragmentIter::clamped(const Fragment& f, int64_t r) const {
  int64_t s = static_cast<int64_t>(base_) + r;
  int64_t e = s + f.len;
  int64_t lo = lo_;
  int64_t hi = hi_;
  // Both ends are forced into [lo, hi], so a fragment wholly outside collapses to an empty
  // interval. With base 10, r 5 and len 4 the ids are 15 to 19 (exclusive): lo 17 and hi 30 give
  // 17 to 19, while lo 20 gives 20 to 20 and so none.
  int64_t from = std::min(hi, std::max(s, lo));
  int64_t to = std::min(hi, std::max(e, lo));
  if (from == to) return std::nullopt;
  return FragmentItem{IdSpan(peer_, static_cast<Counter>(from), static_cast<Counter>(to)), f.leaf};
}

std::optional<FragmentItem> FragmentIter::next() {
  if (finished_) return std::nullopt;
  for (;;) {
    std::optional<Fragment> f = next_fragment();
    if (!f.has_value()) {
      finished_ = true;
      return std::nullopt;
    }
    int64_t r = running_;
    running_ += f->len;
    if (kind_ == Kind::kListWhole || kind_ == Kind::kTreeWhole) {
      Counter s = static_cast<Counter>(base_ + r);
      return FragmentItem{IdSpan(peer_, s, static_cast<Counter>(s + static_cast<int64_t>(f->len))), f->leaf};
    }
    std::optional<FragmentItem> item = clamped(*f, r);
    if (item.has_value()) return item;
    // An empty result ends a tree range for good, so its start leaf must already overlap [lo, hi).
    // A list range goes on instead, since fragments before lo come out empty too.
    if (kind_ == Kind::kTreeRange) {
      finished_ = true;
      return std::nullopt;
    }
  }
}

std::pair<size_t, std::optional<size_t>> FragmentIter::size_hint() const {
  size_t left = pos_ < list_.size() ? list_.size() - pos_ : 0;
  switch (kind_) {
    case Kind::kListWhole: return {left, left};
    // Any of the remaining fragments may be clamped away, so only the upper bound is known.
    case Kind::kListRange: return {0, left};
    case Kind::kTreeWhole: return {0, std::nullopt};
    case Kind::kTreeRange:
      if (finished_) return {0, 0};
      return {0, std::nullopt};
  }
  return {0, std::nullopt};
}

size_t FragmentIter::advance_by(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The failing call has index i, so i items were passed: with n 5 and 3 items left, this
    // returns 2.
    if (!next().has_value()) return n - i;
  }
  return 0;
}

std::optional<FragmentItem> FragmentIter::nth(size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

}  // namespace kelp
