// InsertLeaves: where the elements of one run of insert ids lie in the
// tracker's rope, as Fragments {leaf, len} in id order (fragment_iter.h).
//
//   Small: a plain list (and its total length), while it is short
//   Large: a FragmentTree searched and updated by offset, once the list has
//          reached kLargeAt entries (converted before the next change)
//
// Offsets run from 0 (the run's first id) to len().
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_INSERT_LEAVES_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_INSERT_LEAVES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelp/internal/container/tracker/fragment_iter.h"

namespace kelp {

class InsertLeaves {
 public:
  static constexpr size_t kLargeAt = 32;

  // `len` ids, all in `leaf`.
  static InsertLeaves one(LeafIndex leaf, uint32_t len);

  InsertLeaves(InsertLeaves&&) noexcept = default;
  InsertLeaves& operator=(InsertLeaves&&) noexcept = default;

  uint32_t len() const { return len_; }
  bool is_large() const { return large_ != nullptr; }
  // The list of a Small value (empty for Large).
  std::span<const Fragment> fragments() const { return small_; }

  // One more id in the leaf of the last fragment (Small only).
  void extend_last() {
    small_.back().len += 1;
    len_ += 1;
  }
  // The leaf holding the id at `offset`; none past the end.
  std::optional<LeafIndex> leaf_at(uint32_t offset) const;
  // The ids at offsets [from, to) (to <= len()) now lie in `leaf`.
  void set_leaf(uint32_t from, uint32_t to, LeafIndex leaf);
  // The fragments overlapping counters [start, end) of a run whose first id
  // is (peer, run_counter), clamped to that range. The value must not change
  // while the iterator is alive.
  FragmentIter iter_range(PeerID peer, Counter run_counter, Counter start, Counter end) const;
  // Every fragment in order, Large or Small.
  std::vector<Fragment> to_vec() const;

  // "Small([(leaf, len), ..])" or "Large([..])".
  std::string debug_string() const;

 private:
  InsertLeaves() = default;
  void make_large();

  std::vector<Fragment> small_;          // Small: the fragments
  std::unique_ptr<FragmentTree> large_;  // Large: the fragments; small_ is then empty
  uint32_t len_ = 0;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_INSERT_LEAVES_H_
