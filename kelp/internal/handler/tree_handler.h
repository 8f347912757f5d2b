// TreeHandler: the handle of a tree container, whose nodes move under new
// parents and each own a meta map (the Map container with the node's peer
// and counter).
//
// Attached, every edit becomes tree ops of the document's open transaction
// (a creation takes the transaction's next op id as the node's id) with the
// position generated among the node's new siblings, and each op carries its
// event items, worked out from the state before the op: a Create, Move or
// Delete as the node's life changes (a node brought back from among the
// deleted ones comes with the Creates of its subtree; one born among them
// reports nothing), as a peer importing the change sees it. Reads run on
// the tree state under the state lock.
//
// Detached, it edits a local tree (DetachedTreeState): node ids {2^64 - 1,
// counter} in creation order, siblings in list order, no positions and no
// ops. Inserting the handle into an attached map or list copies the live
// local tree, breadth first, into the new tree container.
#ifndef KELP_INTERNAL_HANDLER_TREE_HANDLER_H_
#define KELP_INTERNAL_HANDLER_TREE_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/common/value.h"
#include "kelp/fractional_index/fractional_index.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/handler/handler_core.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp {

struct DetachedTreeState;

class TreeHandler : public HandlerCore<TreeHandler, DetachedTreeState> {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::Tree;
  static constexpr std::string_view kName = "TreeHandler";
  using HandlerCore::HandlerCore;

  // ---- Edits ----
  // A new node as the last child of `parent` (default position while
  // fractional indexes are off). InvalidParent for Deleted and Unexist.
  Result<TreeID> create(const TreeParentId& parent) const;
  // A new node at `index` among parent's children (Deleted accepted).
  // InvalidParent for Unexist; FractionalIndexNotEnabled while off.
  Result<TreeID> create_at(const TreeParentId& parent, uint64_t index) const;
  // Moves target to `index` among parent's children (its own index: nothing
  // recorded). IndexOutOfBound, TreeNodeDeletedOrNotExist(target),
  // FractionalIndexNotEnabled, InvalidParent for Unexist.
  Result<void> move_to(TreeID target, const TreeParentId& parent, uint64_t index) const;
  // To the end of parent's children, the default position while off.
  Result<void> move_to_end(TreeID target, const TreeParentId& parent) const;
  // Next to `other`, under its parent. TreeNodeNotExist(other) and
  // TreeNodeDeletedOrNotExist(other) first, then move_to's.
  Result<void> move_before(TreeID target, TreeID other) const;
  Result<void> move_after(TreeID target, TreeID other) const;
  // TreeNodeDeletedOrNotExist(target) for a node directly under Deleted or
  // unknown.
  Result<void> delete_(TreeID target) const;
  // Deletes every live node, parents first (the core's clear runs it).
  Result<void> clear_with_txn(Transaction& txn) const;

  // Replaying a position (Handler::apply_diff): whether an op was recorded.
  Result<bool> ensure_moved_to_position(const TreeParentId& parent, const FractionalIndex& position,
                                        TreeID target) const;
  Result<bool> ensure_created_at_position(const TreeParentId& parent, const FractionalIndex& position,
                                          TreeID target) const;

  // The steps of the edits, in the open transaction (detached:
  // MisuseDetachedContainer "inner_state"); `held`: the op log and the
  // state, when the caller holds them with the slot.
  Result<TreeID> create_with_txn(Transaction& txn, const TreeParentId& parent, uint64_t index, PositionPolicy policy,
                                 const HeldLocks& held = {}) const;
  Result<void> move_with_txn(Transaction& txn, TreeID target, const TreeParentId& parent, uint64_t index,
                             PositionPolicy policy, const HeldLocks& held = {}) const;
  Result<void> delete_with_txn(Transaction& txn, TreeID target) const;

  // ---- Queries (deleted nodes are present) ----
  std::optional<TreeParentId> get_node_parent(TreeID target) const;
  std::optional<std::vector<TreeID>> children(const TreeParentId& parent) const;
  std::optional<uint64_t> children_num(const TreeParentId& parent) const;
  std::optional<TreeID> child_at(const TreeParentId& parent, uint64_t index) const;
  std::optional<uint64_t> get_index_by_tree_id(TreeID target) const;
  std::optional<FractionalIndex> get_position_by_tree_id(TreeID target) const;
  std::optional<ID> get_last_move_id(TreeID target) const;
  bool contains(TreeID target) const;
  bool is_node_unexist(TreeID target) const { return !contains(target); }
  // TreeNodeNotExist(target) when absent.
  Result<bool> is_node_deleted(TreeID target) const;
  bool is_parent(TreeID target, const TreeParentId& parent) const;
  std::vector<TreeID> nodes() const;
  std::vector<TreeID> roots() const;
  // Root has no live child.
  bool is_empty() const;
  // The node's meta map; TreeNodeNotExist(target) when absent.
  Result<MapHandler> get_meta(TreeID target) const;
  // The id the next creation gets / the Lamport id of the next op (both
  // begin the auto-commit transaction when none is open).
  Result<TreeID> next_tree_id() const;
  Result<IdLp> next_op_idlp() const;

  // ---- Attached only (detached: MisuseDetachedContainer) ----
  Result<std::vector<TreeNodeRecord>> get_nodes_under(const TreeParentId& parent) const;
  Result<std::vector<NestedNodeRecord>> get_nodes_under_nested(const TreeParentId& parent) const;
  Result<std::optional<uint64_t>> index_for_position(const TreeParentId& parent, const NodePosition& position) const;
  Result<void> remove_child_entry(const TreeParentId& parent, TreeID target) const;
  Result<bool> is_fractional_index_enabled() const;
  // Local settings of this document's tree, neither stored nor replicated.
  Result<void> enable_fractional_index(uint8_t jitter) const;
  Result<void> disable_fractional_index() const;

  // ---- Attachment ----
  // Copies the live local tree (nodes and meta maps) into the new tree
  // container `new_id`, made by the caller's op on `parent`; every node is
  // given a computed position, even while the new tree has fractional
  // indexes off. An attached source copies nothing.
  Result<TreeHandler> import_from_detached(Transaction& txn, const BasicHandler& parent,
                                           const ContainerID& new_id) const;
  Result<TreeHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
    return import_from_detached(txn, parent, new_id);
  }

  // ---- Diffs (apply_diff.cc) ----
  // Replays tree items as edits (Handler::apply_diff), their ids passed
  // through `remap` first: a Create or Move of a live node moves it to the
  // item's parent and position; of a deleted or unknown node creates a new
  // node there, with old -> new meta map ids in `remap`; a Delete deletes a
  // live node. The first failing edit ends it; a detached tree asked to
  // create or move is NotImplemented.
  Result<void> apply_diff(const TreeDiff& diff, ContainerRemap& remap) const;

 private:
  friend class HandlerCore<TreeHandler, DetachedTreeState>;
  KelpValue local_value() const;
  Result<KelpValue> local_deep_value() const;

  Result<TreeID> create_with_position(Transaction& txn, TreeID target, const TreeParentId& parent,
                                      const FractionalIndex& position, const HeldLocks& held = {}) const;
  // `old_index`: the target's index before its entry was taken out of the
  // parent's children (a move inside one parent); else read from the state.
  Result<void> move_with_position(Transaction& txn, TreeID target, const TreeParentId& parent,
                                  const FractionalIndex& position, std::optional<uint64_t> old_index,
                                  const HeldLocks& held = {}) const;
  // Records one tree op with the event items the state before it gives.
  Result<void> record(Transaction& txn, TreeOp op, std::optional<uint64_t> old_index, const HeldLocks& held = {}) const;
  Result<void> detached_move(TreeID target, const TreeParentId& parent, uint64_t index) const;
  // Index arithmetic of the neighbour moves: target next to other.
  Result<void> move_beside(TreeID target, TreeID other, bool after) const;
};

// The node standing for `node` after diffs recreated it: its meta map id
// followed along `remap`, unchanged when nothing maps it.
void remap_tree_id(TreeID& node, const ContainerRemap& remap);

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_TREE_HANDLER_H_
