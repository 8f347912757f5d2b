// The ordered children of one tree parent: each child with its
// NodePosition, kept in a sorted array while a parent has at most 16
// children and in a B-tree (ChildTree) from the 17th on; a parent never goes
// back to the array.
#ifndef KELP_INTERNAL_STATE_TREE_CHILDREN_H_
#define KELP_INTERNAL_STATE_TREE_CHILDREN_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/btree/btree.h"
#include "kelp/common/debug.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/id.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

// A child's place among its siblings: its fractional index, ties broken by
// the Lamport time, then the peer, of the op that placed it.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;

  friend bool operator==(const NodePosition&, const NodePosition&) = default;
  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
    if (auto c = a.position <=> b.position; c != 0) return c;
    if (auto c = a.idlp.lamport <=> b.idlp.lamport; c != 0) return c;
    return a.idlp.peer <=> b.idlp.peer;
  }
};

struct ChildEntry {
  NodePosition pos;
  TreeID id;
};

// The cache of a ChildTree node: the first and last position below it and
// how many children.
struct RangeLenCache {
  std::optional<std::pair<NodePosition, NodePosition>> range;
  uint64_t len = 0;
  friend bool operator==(const RangeLenCache&, const RangeLenCache&) = default;
};

// One child per leaf; children never merge or split.
struct ChildElems {
  using Elem = ChildEntry;
  using Cache = RangeLenCache;
  struct CacheDiff {};
  static constexpr bool uses_cache_diff = false;

  static size_t rle_len(const ChildEntry&) { return 1; }
  static bool try_insert(ChildEntry&, size_t, ChildEntry&) { return false; }
  static bool can_merge(const ChildEntry&, const ChildEntry&) { return false; }
  static void merge_right(ChildEntry&, ChildEntry&&) { fatal("internal error: entered unreachable code"); }
  static void merge_left(ChildEntry&, ChildEntry&&) { fatal("internal error: entered unreachable code"); }
  static ChildEntry split(ChildEntry&, size_t) { fatal("assertion `left == right` failed: a child is one unit"); }
  static RangeLenCache leaf_cache(const ChildEntry& e) { return RangeLenCache{std::make_pair(e.pos, e.pos), 1}; }
  static CacheDiff calc_cache_internal(RangeLenCache& c, std::span<const Child<ChildElems>> children);
  static CacheDiff cache_to_diff(const RangeLenCache&) { return {}; }
  static void apply_cache_diff(RangeLenCache&, const CacheDiff&) {}
  static void merge_cache_diff(CacheDiff&, const CacheDiff&) {}
  static uint64_t cache_len(const RangeLenCache& c) { return c.len; }
  static std::string elem_debug(const ChildEntry& e);
  static std::string cache_debug(const RangeLenCache& c);
};

// Descends by position: the leaf where a NodePosition is or would be,
// offset 1 when the target sorts after that leaf's child.
struct ChildPositionQuery {
  using Target = NodePosition;
  static ChildPositionQuery init(const NodePosition&) { return {}; }
  QueryStep choose_child(const NodePosition& target, std::span<const Child<ChildElems>> children);
  QueryStep locate_in_leaf(const NodePosition& target, const ChildEntry& e) {
    return QueryStep{target > e.pos ? size_t{1} : size_t{0}, target == e.pos};
  }
};

class ChildrenList {
 public:
  static constexpr size_t kArrayMax = 16;

  ChildrenList() = default;
  ChildrenList(ChildrenList&&) noexcept = default;
  ChildrenList& operator=(ChildrenList&&) noexcept = default;
  ChildrenList clone() const;

  size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_tree_form() const { return std::holds_alternative<std::unique_ptr<ChildTree>>(v_); }

  // Puts the child at its sorted place; an equal position is a fatal stop.
  void insert(NodePosition pos, TreeID id);
  // Appends a child that sorts after the last one; false (nothing changed)
  // when it does not.
  bool try_append_sorted(NodePosition pos, TreeID id);
  // Removes the child; an absent id changes nothing.
  void remove(TreeID id);

  // The child at `index`, none at or past the end.
  const ChildEntry* at(uint64_t index) const;
  std::optional<uint64_t> index_of(TreeID id) const;
  // How many children sort before `pos`.
  uint64_t index_for_position(const NodePosition& pos) const;
  // f(entry) for each child in order.
  template <typename F>
  void for_each(F&& f) const {
    if (const Array* a = std::get_if<Array>(&v_)) {
      for (const ChildEntry& e : *a) f(e);
      return;
    }
    auto it = tree().tree.iter();
    while (auto item = it.next()) f(*item->elem);
  }

 private:
  using Array = std::vector<ChildEntry>;
  struct ChildTree {
    BTree<ChildElems> tree;
    FlatHashMap<TreeID, LeafIndex, TreeIDHash> leaf_of;
  };
  void convert_to_tree();
  static void tree_insert(ChildTree& t, ChildEntry e);
  ChildTree& tree() { return *std::get<std::unique_ptr<ChildTree>>(v_); }
  const ChildTree& tree() const { return *std::get<std::unique_ptr<ChildTree>>(v_); }

  // The B-tree form behind a pointer: most parents have a few children, and
  // an array-form list stays small.
  std::variant<Array, std::unique_ptr<ChildTree>> v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TREE_CHILDREN_H_
