// DeltaIter: walks the items of a DeltaRope from the first to the last
// without changing the rope. Besides handing out whole items it skips a
// number of rle units, cutting its copy of the current item when a skip ends
// inside it. Moving on asks the tree for the next leaf (no descent from the
// root). The rope must not change while the iterator is alive. Include
// kelp/delta/delta_rope.h.
#ifndef KELP_DELTA_DELTA_ITER_H_
#define KELP_DELTA_DELTA_ITER_H_

#include "kelp/delta/delta_rope.h"

namespace kelp {

template <DeltaKind K>
class DeltaIter {
 public:
  using Item = DeltaItem<K>;

  // Positioned on the first item; an empty rope gives an ended iterator.
  explicit DeltaIter(const DeltaRope<K>& rope) : tree_(&rope.tree()) {
    leaf_ = tree_->first_leaf();
    if (leaf_.has_value()) current_ = *tree_->get_elem(*leaf_);
  }

  // The current item (a copy of the leaf's, its front possibly skipped), or
  // null at the end. Valid until the next call that moves the iterator.
  const Item* peek() const { return current_.has_value() ? &*current_ : nullptr; }
  // The current item is a Replace with a non-empty value.
  bool peek_is_insert() const { return current_.has_value() && current_->is_insert(); }
  // The value length of a current Replace; 0 for a Retain or at the end.
  uint64_t peek_insert_len() const { return current_.has_value() ? current_->insert_len() : 0; }

  // The current item, whole; the iterator moves to the next one or ends.
  // Calling it at the end is a fatal stop.
  Item next() {
    if (!leaf_.has_value()) fatal("called `Option::unwrap()` on a `None` value");
    Item out = std::move(*current_);
    advance();
    return out;
  }

  // Skips `n` rle units (a Replace gives up its value first, then its
  // deletions). Returns none when all were skipped, else the units left
  // over because the rope ended first.
  std::optional<uint64_t> skip(uint64_t n) {
    while (n > 0) {
      if (!current_.has_value()) return n;
      uint64_t len = current_->rle_len();
      if (n < len) {
        current_->drop_front(n);
        return std::nullopt;
      }
      advance();
      n -= len;
    }
    return std::nullopt;
  }

 private:
  void advance() {
    std::optional<NodeIndex> next = tree_->next_same_level_node(*leaf_);
    if (next.has_value()) {
      leaf_ = LeafIndex::from_node(*next);
      current_ = *tree_->get_elem(*leaf_);
    } else {
      leaf_.reset();
      current_.reset();
    }
  }

  const typename DeltaRope<K>::Tree* tree_;
  std::optional<Item> current_;
  std::optional<LeafIndex> leaf_;  // the leaf `current_` came from
};

template <DeltaKind K>
DeltaIter<K> DeltaRope<K>::iter() const {
  return DeltaIter<K>(*this);
}

}  // namespace kelp

#endif  // KELP_DELTA_DELTA_ITER_H_
