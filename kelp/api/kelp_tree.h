// KelpTree: the public handle of a tree container, whose nodes move under
// new parents and each carry a meta map; every operation forwards to its
// TreeHandler (kelp/internal/handler) and returns that result unchanged,
// but for the neighbour moves' check of fractional indexes.
//
//   kelp::KelpTree tree = doc.get_tree("outline");
//   kelp::TreeID chapter = *tree.create_node(kelp::TreeParentId::root());
//   kelp::TreeID section = *tree.create_node(kelp::TreeParentId::node_of(chapter));
//   tree.get_meta(section)->insert("title", kelp::KelpValue::from_text("Intro"));
//   tree.mov_to(section, kelp::TreeParentId::root(), 0);
//
// Siblings are ordered by fractional index. Concurrent moves that would
// make a cycle are undone by history order, on every peer alike. A deleted
// node stays, with its subtree, under TreeParentId::deleted(), and its
// queries still answer.
//
// A tree made by create() is detached: it holds its nodes in list order
// (ids {18446744073709551615, n}) until it is inserted into an attached
// container, which copies its live nodes into the document. Copying a
// KelpTree copies the handle, never the content. Its id, document and
// attachment are the wrapper's (kelp_wrapper.h).
#ifndef KELP_API_KELP_TREE_H_
#define KELP_API_KELP_TREE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_wrapper.h"
#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/common/value.h"

namespace kelp {

class TreeHandler;

// One node of a tree read as a whole (KelpTree::get_nodes).
struct KelpTreeNode {
  TreeID id;
  TreeParentId parent;
  std::string fractional_index;  // hexadecimal, as fractional_index() gives
  uint64_t index = 0;            // among its siblings

  friend bool operator==(const KelpTreeNode&, const KelpTreeNode&) = default;
};

class KelpTree : public KelpWrapper<KelpTree, TreeHandler> {
 public:
  static constexpr std::string_view kName = "KelpTree";
  using KelpWrapper::KelpWrapper;

  // A new detached empty tree.
  static KelpTree create();

  // ---- Edits (TreeError kinds name what is refused) ----
  // A new node as parent's last child: InvalidParent for Deleted and
  // Unexist, TreeNodeParentNotFound for a node the tree lacks.
  Result<TreeID> create_node(const TreeParentId& parent) const;
  // A new node at `index` among parent's children (past the end: last).
  // Needs fractional indexes on (FractionalIndexNotEnabled).
  Result<TreeID> create_node_at(const TreeParentId& parent, uint64_t index) const;
  // Moves target to `index` among parent's children: IndexOutOfBound,
  // CyclicMoveError, TreeNodeDeletedOrNotExist, FractionalIndexNotEnabled.
  Result<void> mov_to(TreeID target, const TreeParentId& parent, uint64_t index) const;
  // Moves target to the end of parent's children.
  Result<void> mov_to_end(TreeID target, const TreeParentId& parent) const;
  // Moves target next to `other`, under other's parent. An attached tree
  // with fractional indexes off refuses first, touching nothing.
  Result<void> mov_before(TreeID target, TreeID other) const;
  Result<void> mov_after(TreeID target, TreeID other) const;
  // Moves the node and its subtree under the deleted nodes.
  Result<void> delete_(TreeID target) const;
  // Deletes every live node.
  Result<void> clear() const;

  // ---- Settings of this document's tree (attached only) ----
  // Positions from then on get `jitter` random bytes (0: none), which
  // keeps concurrent inserts at one place from colliding.
  Result<void> enable_fractional_index(uint8_t jitter) const;
  // New nodes and moves to the end take the default position; index moves
  // are refused.
  Result<void> disable_fractional_index() const;
  // Detached: false (a detached tree keeps list order, no positions).
  bool is_fractional_index_enabled() const;

  // ---- Queries (deleted nodes answer too) ----
  std::optional<TreeParentId> get_node_parent(TreeID target) const;
  // TreeNodeNotExist for a node the tree lacks.
  Result<bool> is_node_deleted(TreeID target) const;
  bool contains(TreeID target) const;
  // The node's meta map; TreeNodeNotExist for a node the tree lacks.
  Result<KelpMap> get_meta(TreeID target) const;
  std::optional<std::vector<TreeID>> children(const TreeParentId& parent) const;
  std::optional<uint64_t> children_num(const TreeParentId& parent) const;
  // The live nodes directly under the root, in order.
  std::vector<TreeID> roots() const;
  // Every node the tree holds, live or deleted.
  std::vector<TreeID> nodes() const;
  // The live nodes, parents before children; with_deleted adds the deleted
  // ones after them. Attached only (MisuseDetachedContainer).
  Result<std::vector<KelpTreeNode>> get_nodes(bool with_deleted) const;
  // The node's position as hexadecimal text; none for a node the tree
  // lacks or a detached tree.
  std::optional<std::string> fractional_index(TreeID target) const;
  // The op that last placed the node; none when detached or absent.
  std::optional<ID> get_last_move_id(TreeID target) const;
  // The id the next node created here gets.
  Result<TreeID> next_tree_id() const;

  // The live nodes as maps {id, parent, meta, index, fractional_index},
  // metas as their containers; the deep value nests children under
  // "children" with metas as their values. Errors: an attached container's
  // stored record that does not decode.
  KelpValue get_value() const;
  Result<KelpValue> get_deep_value() const;
};

}  // namespace kelp

#endif  // KELP_API_KELP_TREE_H_
