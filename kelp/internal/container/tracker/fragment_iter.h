// Fragments of inserted ids and the iterators that walk them.
//
// The elements a run of insert ids put into the tracker's rope lie in one or
// more rope leaves: a run's InsertLeaves (insert_leaves.h) is a sequence of
// Fragments {leaf, len}, in id order, kept as a plain list while short and
// as a B-tree of fragments (FragmentTree) once long. A fragment starting at
// running offset r of a run whose first id has counter `base` holds the ids
// base + r up to base + r + len.
//
// FragmentIter turns either form into a stream of (IdSpan, leaf) items, the
// whole sequence or only the part inside counters [lo, hi):
//
//   kind          source                         restricted
//   list whole    the list, from a position on   no
//   list range    the list                       yes: fragments outside are skipped
//   tree whole    every leaf of the tree         no
//   tree range    the tree's leaves between two  yes: the first fragment outside
//                 positions                      ends the walk
//
// The source must not change while an iterator is alive.
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_FRAGMENT_ITER_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_FRAGMENT_ITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kelp/btree/btree.h"
#include "kelp/common/id.h"

namespace kelp {

struct Fragment {
  LeafIndex leaf;    // the rope leaf holding the ids
  uint32_t len = 0;  // how many consecutive ids

  bool operator==(const Fragment&) const = default;
};

// Fragments as B-tree elements: the cache sums their lengths; neighbours in
// the same leaf join.
struct FragmentElem : CountCacheOps<int64_t> {
  using Elem = Fragment;
  using Cache = int64_t;
  using CacheDiff = int64_t;
  static size_t rle_len(const Fragment& f) { return f.len; }
  static bool try_insert(Fragment&, size_t, Fragment&) { return false; }
  static bool can_merge(const Fragment& l, const Fragment& r) { return l.leaf == r.leaf; }
  static void merge_right(Fragment& f, Fragment&& o) { f.len += o.len; }
  static void merge_left(Fragment& f, Fragment&& o) { f.len += o.len; }
  static Fragment split(Fragment& f, size_t at) {
    Fragment right{f.leaf, f.len - static_cast<uint32_t>(at)};
    f.len = static_cast<uint32_t>(at);
    return right;
  }
  static int64_t leaf_cache(const Fragment& f) { return f.len; }
  static std::string elem_debug(const Fragment& f) {
    return "Fragment { leaf: " + f.leaf.debug_string() + ", len: " + std::to_string(f.len) + " }";
  }
};

using FragmentTree = BTree<FragmentElem>;

// One item of a fragment walk: ids and the leaf that holds them.
struct FragmentItem {
  IdSpan id_span;
  LeafIndex leaf;

  bool operator==(const FragmentItem&) const = default;
};

class FragmentIter {
 public:
  // The list from `at` on; `base` is the counter of the first id of
  // fragment `at`.
  static FragmentIter list_whole(std::span<const Fragment> list, PeerID peer, Counter base, size_t at = 0);
  // The list's fragments clamped to [lo, hi); `base` as for list_whole at 0.
  static FragmentIter list_range(std::span<const Fragment> list, PeerID peer, Counter base, Counter lo, Counter hi);
  static FragmentIter tree_whole(const FragmentTree& tree, PeerID peer, Counter base);
  // The tree's leaves from `start` to `end` (its leaf left out when `end`
  // lies at its offset 0), clamped to [lo, hi). `running` is the offset of
  // start's leaf in the sequence, so base + running is its first counter.
  static FragmentIter tree_range(const FragmentTree& tree, PeerID peer, Counter base, int64_t running,
                                 BTreeCursor start, BTreeCursor end, Counter lo, Counter hi);

  std::optional<FragmentItem> next();
  // (lower bound, upper bound if known) of the items still to come.
  std::pair<size_t, std::optional<size_t>> size_hint() const;
  // Passes over up to n items; returns how many could not be passed because
  // the stream ended first. Only yielded items count.
  size_t advance_by(size_t n);
  // Skips n items, then gives the next.
  std::optional<FragmentItem> nth(size_t n);

 private:
  enum class Kind : uint8_t { kListWhole, kListRange, kTreeWhole, kTreeRange };

  FragmentIter(Kind kind, PeerID peer, Counter base) : kind_(kind), peer_(peer), base_(base) {}
  // The next fragment of the source, or none at its end.
  std::optional<Fragment> next_fragment();
  // Yields fragment f from running offset r clamped to [lo, hi), or none when
  // the clamped interval is empty.
  std::optional<FragmentItem> clamped(const Fragment& f, int64_t r) const;

  Kind kind_;
  PeerID peer_;
  Counter base_;
  int64_t running_ = 0;  // length of the fragments passed
  Counter lo_ = 0;
  Counter hi_ = 0;
  std::span<const Fragment> list_;
  size_t pos_ = 0;  // next list position
  std::optional<BTreeLeafIter<FragmentElem>> leaves_;
  std::optional<BTreeRangeIter<FragmentElem>> range_;
  std::optional<LeafIndex> skip_leaf_;  // the end leaf of a range ending at its offset 0
  const FragmentTree* tree_ = nullptr;
  bool finished_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_FRAGMENT_ITER_H_
