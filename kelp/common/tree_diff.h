// The vocabulary of tree changes shared by the engine and its public face:
// where a node hangs (TreeParentId), and the event form of a tree's change
// (TreeDiff of TreeDiffItems) that subscribers, the undo manager and the
// composition of events see.
#ifndef KELP_COMMON_TREE_DIFF_H_
#define KELP_COMMON_TREE_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

// The hidden parent of deleted nodes, wherever a parent is given as a
// TreeID (ops, values, JSON): the largest peer and the largest counter.
inline constexpr TreeID kDeletedTreeRoot{0xFFFFFFFFFFFFFFFFull, 2147483647};

// Where a tree node hangs: under a node, at the root level, among the
// deleted nodes, or nowhere (not created at that version; never stored in
// a tree's state).
struct TreeParentId {
  enum Kind : uint8_t { Node, Root, Deleted, Unexist };
  Kind kind = Root;
  TreeID node;  // Node only

  static TreeParentId node_of(TreeID id) { return TreeParentId{Node, id}; }
  static TreeParentId root() { return TreeParentId{Root, {}}; }
  static TreeParentId deleted() { return TreeParentId{Deleted, {}}; }
  static TreeParentId unexist() { return TreeParentId{Unexist, {}}; }
  // The parent an op names: none is the root level, the deleted-root id the
  // deleted nodes.
  static TreeParentId from_tree_id(const std::optional<TreeID>& id);

  bool is_node() const { return kind == Node; }
  // Root: none; Deleted: the deleted-root id; Node: its id. Unexist is a
  // fatal stop.
  std::optional<TreeID> as_tree_id() const;

  friend bool operator==(const TreeParentId&, const TreeParentId&) = default;
  // "Node(TreeID { peer: 7, counter: 0 })", "Root", "Deleted", "Unexist".
  std::string debug_string() const;
};

struct TreeParentIdHash {
  size_t operator()(const TreeParentId& p) const {
    uint64_t x = p.kind == TreeParentId::Node ? hash_peer(p.node.peer) ^ static_cast<uint32_t>(p.node.counter)
                                              : 0x9e3779b97f4a7c15ULL * (p.kind + 1);
    return static_cast<size_t>(x);
  }
};

// One change of a tree node in an event. Indexes count the node's place
// among its siblings (0 first), at the moment the change took effect.
struct TreeDiffItem {
  struct Create {
    TreeParentId parent;
    uint64_t index = 0;
    FractionalIndex position;
  };
  struct Move {
    TreeParentId parent;
    uint64_t index = 0;
    FractionalIndex position;
    TreeParentId old_parent;
    uint64_t old_index = 0;
  };
  struct Delete {
    TreeParentId old_parent;
    uint64_t old_index = 0;
  };
  TreeID target;
  std::variant<Create, Move, Delete> action;

  // "TreeDiffItem { target: TreeID { ... }, action: Create { parent: Root,
  // index: 0, position: FractionalIndex([128]) } }"
  std::string debug_string() const;
};

// A tree's change as its items in the order they took effect; a node may
// appear more than once.
struct TreeDiff {
  std::vector<TreeDiffItem> diff;

  // Appends `items` behind the existing ones (composing two tree diffs).
  void extend(std::vector<TreeDiffItem> items);
  // Rewrites this diff to apply after the concurrent `other`: with
  // `left_prior` nothing changes; otherwise each node keeps only its last
  // item, and every node `other` touches is dropped.
  void transform(const TreeDiff& other, bool left_prior);
  // "TreeDiff { diff: [...] }"
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_COMMON_TREE_DIFF_H_
