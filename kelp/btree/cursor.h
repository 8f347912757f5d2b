// Positions in a BTree and the small records its operations report.
#ifndef KELP_BTREE_CURSOR_H_
#define KELP_BTREE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kelp/btree/node_index.h"
#include "kelp/common/debug.h"
#include "kelp/slot_arena/arena.h"

namespace kelp {

// A position in the sequence: inside the element of `leaf`, `offset` units
// from its start (0 to the element's rle_len). The boundary between two
// leaves has two cursors, the end of the left one and offset 0 of the right
// one; every operation accepts both.
struct BTreeCursor {
  LeafIndex leaf;
  size_t offset = 0;

  bool operator==(const BTreeCursor&) const = default;
  std::string debug_string() const {
    return "BTreeCursor { leaf: " + leaf.debug_string() + ", offset: " + std::to_string(offset) + " }";
  }
};

// What a query found: the cursor, and whether every step of the descent and
// the step inside the leaf reported that the target really lies there.
struct BTreeQueryResult {
  BTreeCursor cursor;
  bool found = false;
};

// At most two leaf handles in sequence order: the leaves an update or an
// insertion created (or merged new content into).
class NewLeaves {
 public:
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  LeafIndex operator[](size_t i) const {
    if (i >= len_)
      fatal("index out of bounds: the len is " + std::to_string(len_) + " but the index is " + std::to_string(i));
    return items_[i];
  }
  const LeafIndex* begin() const { return items_; }
  const LeafIndex* end() const { return items_ + len_; }
  void push_back(LeafIndex leaf) {
    if (len_ == 2) fatal("a B-tree update reports at most two new leaves");
    items_[len_++] = leaf;
  }

 private:
  LeafIndex items_[2];
  uint8_t len_ = 0;
};

// What BTree::split_leaf_at_cursor reports about the cut.
struct LeafSplit {
  ArenaIndex parent;                  // the internal node holding the cursor's leaf after the cut
  std::optional<BTreeCursor> right;   // offset 0 of the leaf right of the cut; none at the end
  std::optional<LeafIndex> left;      // the leaf ending at the cut, when under `parent`
  size_t insert_slot = 0;             // where a leaf placed at the cut goes among `parent`'s children
  std::optional<LeafIndex> new_leaf;  // the leaf made by cutting an element in two
};

// What BTree::insert_at_cursor and BTree::insert report.
struct InsertResult {
  BTreeCursor cursor;      // where the inserted element now begins
  NewLeaves split_leaves;  // the leaf created by cutting the cursor's leaf, if any
};

}  // namespace kelp

#endif  // KELP_BTREE_CURSOR_H_
