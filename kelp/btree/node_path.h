// NodePath: the steps from the root down to one node of a BTree, root first.
//
// Each step (Idx) names a node and its position among its parent's
// children (0 for the root). Ten steps cover every tree of up to about a
// billion elements and are kept inline; deeper trees (which a peer can make
// by sending tens of millions of elements) spill to the heap.
#ifndef KELP_BTREE_NODE_PATH_H_
#define KELP_BTREE_NODE_PATH_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelp/btree/node_index.h"
#include "kelp/common/debug.h"

namespace kelp {

// A path longer than this can only come from a cycle of parent links: a tree
// of that height would need more than 6^60 elements.
inline constexpr size_t kMaxPathSteps = 64;

struct Idx {
  NodeIndex arena;  // the node
  uint8_t arr = 0;  // its position among its parent's children; 0 for the root

  bool operator==(const Idx&) const = default;
  // "Idx { arena: Internal(...), arr: 0 }".
  std::string debug_string() const {
    return "Idx { arena: " + arena.debug_string() + ", arr: " + std::to_string(arr) + " }";
  }
};

class NodePath {
 public:
  static constexpr size_t kInline = 10;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Idx& operator[](size_t i) { return data()[check(i)]; }
  const Idx& operator[](size_t i) const { return data()[check(i)]; }
  Idx& back() { return (*this)[size_ - 1]; }
  const Idx& back() const { return (*this)[size_ - 1]; }
  const Idx* begin() const { return data(); }
  const Idx* end() const { return data() + size_; }

  void push_back(Idx step) {
    if (!spilled_ && size_ == kInline) {
      spill_.assign(inline_, inline_ + kInline);
      spilled_ = true;
    }
    if (spilled_) {
      spill_.push_back(step);
    } else {
      inline_[size_] = step;
    }
    ++size_;
  }
  void pop_back() {
    if (size_ == 0) fatal("pop_back on an empty NodePath");
    if (spilled_) spill_.pop_back();
    --size_;
  }
  void clear() {
    spill_.clear();
    spilled_ = false;
    size_ = 0;
  }
  void reverse() { std::reverse(data(), data() + size_); }

  bool operator==(const NodePath& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  Idx* data() { return spilled_ ? spill_.data() : inline_; }
  const Idx* data() const { return spilled_ ? spill_.data() : inline_; }
  size_t check(size_t i) const {
    if (i >= size_)
      fatal("index out of bounds: the len is " + std::to_string(size_) + " but the index is " + std::to_string(i));
    return i;
  }

  Idx inline_[kInline];
  std::vector<Idx> spill_;  // all steps once the path outgrew the inline room
  uint32_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace kelp

#endif  // KELP_BTREE_NODE_PATH_H_
