/*
 * Answers which leaf holds the id at a given offset of an insert run, and rewrites that answer for
 * part of the run. The fragments sit in a plain vector at first; set_leaf moves them into a tree
 * once there are many, and nothing here turns the tree back into a list. set_leaf changes only how
 * the run is divided among leaves, so len_ stays the same.
 */
#include "kelp/internal/container/tracker/insert_leaves.h"

#include <algorithm>

namespace kelp {

namespace {

using Finder = LenFinder<FragmentElem>;

}  // namespace

InsertLeaves InsertLeaves::one(LeafIndex leaf, uint32_t len) {
  InsertLeaves s;
  s.small_.push_back(Fragment{leaf, len});
  s.len_ = len;
  return s;
}

std::optional<LeafIndex> InsertLeaves::leaf_at(uint32_t offset) const {
  if (offset >= len_) return std::nullopt;
  if (large_ != nullptr) {
    std::optional<BTreeQueryResult> r = large_->query<Finder>(offset).first;
    if (!r.has_value() || !r->found) return std::nullopt;
    return large_->get_elem(r->cursor.leaf)->leaf;
  }
  uint64_t sum = 0;
  for (const Fragment& f : small_) {
    // The first running sum above the offset marks the fragment. With lengths 3 and 2, offset 2
    // lies in the first and offset 3 in the second.
    sum += f.len;
    if (sum > offset) return f.leaf;
  }
  fatal("internal error: entered unreachable code");
}

void InsertLeaves::make_large() {
  large_ = std::make_unique<FragmentTree>(FragmentTree::from_elements(std::move(small_)));
  // Assigning a fresh vector makes the list certain to be empty after the move, as fragments()
  // promises for a Large value.
  small_ = {};
}

void InsertLeaves::set_leaf(uint32_t from, uint32_t to, LeafIndex leaf) {
  if (from >= to) return;
  if (large_ == nullptr && small_.size() >= kLargeAt) make_large();
  if (large_ != nullptr) {
    BTreeCursor a = large_->query<Finder>(from).first->cursor;
    BTreeCursor b = large_->query<Finder>(to).first->cursor;
    large_->update_between_cursors(a, b, [&](Fragment& f) -> std::optional<int64_t> {
      f.leaf = leaf;
      return std::nullopt;
    });
    return;
  }
  std::vector<Fragment> out;
  out.reserve(small_.size() + 2);
  uint32_t at = 0;
  bool placed = false;
  // Rebuilds the list with one fragment for [from, to) and the uncovered ends of the old ones.
  // Setting [3, 6) to B in [(A, 10)] gives [(A, 3), (B, 3), (A, 4)]. `placed` keeps the new
  // fragment single when the range spans several old ones.
  for (const Fragment& f : small_) {
    uint32_t s = at;
    uint32_t e = at + f.len;
    at = e;
    if (s < from) out.push_back(Fragment{f.leaf, std::min(e, from) - s});
    if (!placed && e > from) {
      out.push_back(Fragment{leaf, to - from});
      placed = true;
    }
    if (e > to) out.push_back(Fragment{f.leaf, e - std::max(s, to)});
  }
  small_ = std::move(out);
}

FragmentIter InsertLeaves::iter_range(PeerID peer, Counter run_counter, Counter start, Counter end) const {
  if (large_ == nullptr) return FragmentIter::list_range(small_, peer, run_counter, start, end);
  int64_t from = std::max<int64_t>(0, static_cast<int64_t>(start) - run_counter);
  int64_t to = std::min<int64_t>(len_, std::max<int64_t>(0, static_cast<int64_t>(end) - run_counter));
  // A start past the run's end collapses to an empty range at `to`.
  if (from > to) from = to;
  std::pair<std::optional<BTreeQueryResult>, Finder> a = large_->query<Finder>(static_cast<uint64_t>(from));
  BTreeCursor b = large_->query<Finder>(static_cast<uint64_t>(to)).first->cursor;
  BTreeCursor s = a.first->cursor;
  // The query left the start leaf's offset in `left`: its first id is at
  // from - offset.
  int64_t running = from - static_cast<int64_t>(s.offset);
  return FragmentIter::tree_range(*large_, peer, run_counter, running, s, b, start, end);
}

std::vector<Fragment> InsertLeaves::to_vec() const {
  if (large_ == nullptr) return small_;
  std::vector<Fragment> out;
  for (const Fragment& f : large_->iter()) out.push_back(f);
  return out;
}

std::string InsertLeaves::debug_string() const {
  std::string out = large_ != nullptr ? "Large([" : "Small([";
  bool first = true;
  for (const Fragment& f : to_vec()) {
    if (!first) out += ", ";
    first = false;
    // Appended piece by piece: GCC 12 at -O3 reports overlaps in inlined
    // literal + std::string copies that cannot happen (GCC bug 105329).
    out += '(';
    out += f.leaf.debug_string();
    out += ", ";
    out += std::to_string(f.len);
    out += ')';
  }
  out += "])";
  return out;
}

}  // namespace kelp
