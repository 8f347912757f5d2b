// NodeIndex and LeafIndex: handles of B-tree nodes in the tree's two arenas.
//
// A NodeIndex names a leaf (in the leaf arena) or an internal node (in the
// internal-node arena). It is packed into 8 bytes, the arena slot and the
// kind sharing one word, because every child entry of every internal node
// holds one:
//
//   slot_kind (u32): arena slot, top bit set for an internal node
//   generation (u32): the arena generation
//
// A handle stops resolving once its node is freed (the arena's generation
// check). Node arenas therefore hold at most 2^31 entries.
#ifndef KELP_BTREE_NODE_INDEX_H_
#define KELP_BTREE_NODE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/slot_arena/arena.h"

namespace kelp {

class LeafIndex;

class NodeIndex {
 public:
  // A handle that names nothing (generation 0 is never issued).
  NodeIndex() = default;

  static NodeIndex leaf(ArenaIndex index) { return NodeIndex(pack(index.slot, false), index.generation); }
  static NodeIndex internal(ArenaIndex index) { return NodeIndex(pack(index.slot, true), index.generation); }

  bool is_leaf() const { return (slot_kind_ & kInternalBit) == 0; }
  bool is_internal() const { return !is_leaf(); }

  // The arena handle, whatever the kind.
  ArenaIndex arena_index() const { return ArenaIndex{slot_kind_ & ~kInternalBit, generation_}; }
  // The leaf's arena handle; an internal handle is a fatal error.
  ArenaIndex unwrap_leaf() const {
    if (!is_leaf()) [[unlikely]]
      fatal("unwrap_leaf on internal node");
    return arena_index();
  }
  // The internal node's arena handle; a leaf handle is a fatal error.
  ArenaIndex unwrap_internal() const {
    if (!is_internal()) [[unlikely]]
      fatal("unwrap_internal on leaf node");
    return arena_index();
  }

  // Equal when kind, slot and generation are equal.
  bool operator==(const NodeIndex&) const = default;
  // A key that orders and hashes handles (kind, slot, generation).
  uint64_t key() const { return (uint64_t{slot_kind_} << 32) | generation_; }

  // "Leaf(Index { slot: 3, generation: Generation(1) })", "Internal(...)".
  std::string debug_string() const {
    return std::string(is_leaf() ? "Leaf(" : "Internal(") + arena_index().debug() + ")";
  }

 private:
  static constexpr uint32_t kInternalBit = 0x80000000u;

  NodeIndex(uint32_t slot_kind, uint32_t generation) : slot_kind_(slot_kind), generation_(generation) {}
  static uint32_t pack(uint32_t slot, bool internal) {
    if (slot & kInternalBit) fatal("B-tree node arena slot beyond 2147483647");
    return internal ? slot | kInternalBit : slot;
  }

  uint32_t slot_kind_ = 0;  // arena slot; top bit set for an internal node
  uint32_t generation_ = 0;
};

struct NodeIndexHash {
  size_t operator()(const NodeIndex& n) const { return static_cast<size_t>(n.key() * 0x9E3779B97F4A7C15ull >> 7); }
};

// The handle of a leaf as a type of its own; converts to and from
// NodeIndex::leaf.
class LeafIndex {
 public:
  LeafIndex() = default;
  explicit LeafIndex(ArenaIndex index) : index_(index) {}
  // The leaf named by a node handle; an internal handle is a fatal error.
  static LeafIndex from_node(NodeIndex node) { return LeafIndex(node.unwrap_leaf()); }

  ArenaIndex arena_index() const { return index_; }
  operator NodeIndex() const { return NodeIndex::leaf(index_); }  // NOLINT: a leaf is a node

  bool operator==(const LeafIndex&) const = default;

  // "LeafIndex(Index { slot: 3, generation: Generation(1) })".
  std::string debug_string() const { return "LeafIndex(" + index_.debug() + ")"; }

 private:
  ArenaIndex index_;
};

}  // namespace kelp

#endif  // KELP_BTREE_NODE_INDEX_H_
