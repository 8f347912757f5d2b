// The node types of BTree: Child, the fixed-capacity ChildList, LeafNode,
// InternalNode, and the capacity constants that every element type shares.
//
//   InternalNode: children (at most 12 Child {index, cache}, inline)
//                 parent slot (u8) | parent (none for the root)
//   LeafNode:     elem | parent (ArenaIndex of the internal node holding it)
//
// A leaf does not record its position among its parent's children; that
// position is found by scanning the parent's child list for its handle.
#ifndef KELP_BTREE_NODES_H_
#define KELP_BTREE_NODES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kelp/btree/node_index.h"
#include "kelp/common/debug.h"
#include "kelp/slot_arena/arena.h"

namespace kelp {

// Children per internal node, at most; a node is full (and is divided by
// the operation that filled it) when it holds this many.
inline constexpr size_t kMaxChildren = 12;
// A parent with this many children or more is divided before a leaf under
// it is cut in the middle (the cut adds one child, the insertion another).
inline constexpr size_t kSplitBeforeCutChildren = 11;
// Nodes other than the root with fewer children than this are repaired
// after removals.
inline constexpr size_t kMinChildren = 6;
// The repair threshold of element type B: B::kMinChildren where it sets one
// (a tree of random removals and inserts repairs less often with a lower
// one), else kMinChildren.
template <typename B>
constexpr size_t min_children() {
  if constexpr (requires { B::kMinChildren; }) {
    static_assert(B::kMinChildren >= 2 && 2 * B::kMinChildren <= kMaxChildren);
    return B::kMinChildren;
  } else {
    return kMinChildren;
  }
}
// A tree built in one pass closes its nodes at this many children.
inline constexpr size_t kBulkChildren = 10;
// Levels above a leaf's parent that an insertion by query remembers on its
// way down (trees of up to about 6^16 elements); deeper ones take the
// general path.
inline constexpr size_t kInsertPathSteps = 16;

// One entry of an internal node's children: the child and the summary of
// everything below it.
template <typename B>
struct Child {
  NodeIndex index;
  typename B::Cache cache{};

  // "Child { index: Leaf(Index { ... }), cache: ... }".
  std::string debug_string() const {
    return "Child { index: " + index.debug_string() + ", cache: " + B::cache_debug(cache) + " }";
  }
};

// The child list of an internal node: up to kMaxChildren entries kept inline.
// Adding a 13th entry is a fatal error; so is a position out of range.
template <typename B>
class ChildList {
 public:
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == kMaxChildren; }

  Child<B>& operator[](size_t i) {
    check_index(i);
    return items_[i];
  }
  const Child<B>& operator[](size_t i) const {
    check_index(i);
    return items_[i];
  }
  Child<B>& front() { return (*this)[0]; }
  const Child<B>& front() const { return (*this)[0]; }
  Child<B>& back() { return (*this)[len_ == 0 ? 0 : len_ - 1]; }
  const Child<B>& back() const { return (*this)[len_ == 0 ? 0 : len_ - 1]; }

  Child<B>* begin() { return items_.data(); }
  Child<B>* end() { return items_.data() + len_; }
  const Child<B>* begin() const { return items_.data(); }
  const Child<B>* end() const { return items_.data() + len_; }
  std::span<const Child<B>> span() const { return {items_.data(), len_}; }

  void push_back(Child<B> c) {
    if (full()) refuse(c);
    items_[len_++] = std::move(c);
  }
  // Inserts at `pos` (0 to size), moving the later entries up.
  void insert(size_t pos, Child<B> c) {
    if (full()) refuse(c);
    if (pos > len_) index_fatal(pos);
    for (size_t i = len_; i > pos; --i) items_[i] = std::move(items_[i - 1]);
    items_[pos] = std::move(c);
    ++len_;
  }
  // Deletes the entry at `pos`, moving the later entries down.
  void erase(size_t pos) {
    check_index(pos);
    for (size_t i = pos; i + 1 < len_; ++i) items_[i] = std::move(items_[i + 1]);
    items_[--len_] = Child<B>{};  // releases what the cache holds
  }
  // Deletes the entries [start, end), start <= end <= size.
  void erase_range(size_t start, size_t end) {
    if (start > end || end > len_) index_fatal(end);
    size_t n = end - start;
    if (n == 0) return;
    for (size_t i = start; i + n < len_; ++i) items_[i] = std::move(items_[i + n]);
    for (size_t i = len_ - n; i < len_; ++i) items_[i] = Child<B>{};
    len_ -= n;
  }
  void clear() { erase_range(0, len_); }

 private:
  void check_index(size_t i) const {
    if (i >= len_) [[unlikely]]
      index_fatal(i);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void index_fatal(size_t i) const {
    fatal("index out of bounds: the len is " + std::to_string(len_) + " but the index is " + std::to_string(i));
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void refuse(const Child<B>& c) {
    fatal("a B-tree node holds at most 12 children; refused " + c.debug_string());
  }

  std::array<Child<B>, kMaxChildren> items_{};
  uint8_t len_ = 0;
};

template <typename B>
struct LeafNode {
  typename B::Elem elem;
  ArenaIndex parent;  // the internal node whose children hold this leaf

  // "LeafNode { elem: ..., parent: Index { ... } }".
  std::string debug_string() const {
    return "LeafNode { elem: " + B::elem_debug(elem) + ", parent: " + parent.debug() + " }";
  }
};

// An optional NodeIndex in the room of one: absent is a handle of
// generation 0, which arenas never issue.
class OptionalNodeIndex {
 public:
  OptionalNodeIndex() = default;
  OptionalNodeIndex(std::nullopt_t) {}                                                   // NOLINT: like std::optional
  OptionalNodeIndex(NodeIndex n) : n_(n) {}                                              // NOLINT
  OptionalNodeIndex(const std::optional<NodeIndex>& o) : n_(o.value_or(NodeIndex())) {}  // NOLINT

  bool has_value() const { return n_.arena_index().generation != 0; }
  explicit operator bool() const { return has_value(); }
  // The handle; has_value() must hold.
  const NodeIndex& operator*() const { return n_; }
  const NodeIndex* operator->() const { return &n_; }
  void reset() { n_ = NodeIndex(); }

  bool operator==(const OptionalNodeIndex&) const = default;
  // "Some(Internal(...))" or "None".
  std::string debug_string() const { return has_value() ? "Some(" + n_.debug_string() + ")" : "None"; }

 private:
  NodeIndex n_;
};

template <typename B>
struct InternalNode {
  // The slot shares the child list's tail padding: a node is 8 bytes more
  // than its twelve entries.
  [[no_unique_address]] ChildList<B> children;  // in sequence order; all leaves or all internal nodes
  uint8_t parent_slot = 255;                    // position among the parent's children
  OptionalNodeIndex parent;                     // none for the root

  bool is_full() const { return children.full(); }
  bool is_empty() const { return children.empty(); }
  // No children, or the first child is a leaf.
  bool is_child_leaf() const { return children.empty() || children[0].index.is_leaf(); }

  // Deletes the children [start, end), start <= end <= the number of children.
  // Neither parent slots nor caches are touched; callers do both.
  void remove_children(size_t start, size_t end) { children.erase_range(start, end); }
};

}  // namespace kelp

#endif  // KELP_BTREE_NODES_H_
