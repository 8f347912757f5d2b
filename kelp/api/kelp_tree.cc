/*
 * Passes tree operations through to the shared TreeHandler and converts what comes back into
 * public types. Two things are added on the way: the neighbour moves first check that positions
 * are enabled, and get_nodes joins two handler queries into one list. Handler errors travel back
 * through Result, except in is_fractional_index_enabled, which has no room for one. The handle
 * keeps no tree state of its own, so an edit made through one copy shows through the others.
 */
#include "kelp/api/kelp_tree.h"

#include <utility>

#include "kelp/common/error.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/tree_handler.h"

namespace kelp {

namespace {

// Gate for mov_before and mov_after, run ahead of the handler's move so that a refusal leaves the
// tree as it was. A failed lookup of the setting is handed on as its own error, distinct from the
// setting being off.
Result<void> needs_fractional_index(const TreeHandler& h) {
  // A detached tree keeps list order and moves without positions.
  if (h.is_detached()) return {};
  // The detached case must be settled before this lookup: a detached tree does not report
  // positions as enabled, so its neighbour moves would be refused.
  Result<bool> on = h.is_fractional_index_enabled();
  if (!on.ok()) return std::move(on).error();
  if (!*on) return KelpError::TreeError(KelpTreeError::FractionalIndexNotEnabled());
  return {};
}

// Adds behind what `out` already holds, so get_nodes can call it once for each group of nodes.
void append_nodes(std::vector<KelpTreeNode>& out, std::vector<TreeNodeRecord> records) {
  for (TreeNodeRecord& r : records) out.push_back({r.id, r.parent, r.position.to_string(), r.index});
}

}  // namespace

KelpTree KelpTree::create() { return KelpTree(TreeHandler::new_detached()); }

Result<TreeID> KelpTree::create_node(const TreeParentId& parent) const { return handler().create(parent); }

Result<TreeID> KelpTree::create_node_at(const TreeParentId& parent, uint64_t index) const {
  return handler().create_at(parent, index);
}

Result<void> KelpTree::mov_to(TreeID target, const TreeParentId& parent, uint64_t index) const {
  return handler().move_to(target, parent, index);
}

Result<void> KelpTree::mov_to_end(TreeID target, const TreeParentId& parent) const {
  return handler().move_to_end(target, parent);
}

Result<void> KelpTree::mov_before(TreeID target, TreeID other) const {
  KELP_TRY(needs_fractional_index(handler()));
  return handler().move_before(target, other);
}

Result<void> KelpTree::mov_after(TreeID target, TreeID other) const {
  KELP_TRY(needs_fractional_index(handler()));
  return handler().move_after(target, other);
}

Result<void> KelpTree::delete_(TreeID target) const { return handler().delete_(target); }

Result<void> KelpTree::clear() const { return handler().clear(); }

Result<void> KelpTree::enable_fractional_index(uint8_t jitter) const {
  return handler().enable_fractional_index(jitter);
}

Result<void> KelpTree::disable_fractional_index() const { return handler().disable_fractional_index(); }

// A plain bool cannot carry an error, so a failed lookup reads the same as a disabled setting.
bool KelpTree::is_fractional_index_enabled() const {
  Result<bool> on = handler().is_fractional_index_enabled();
  return on.ok() && *on;
}

std::optional<TreeParentId> KelpTree::get_node_parent(TreeID target) const { return handler().get_node_parent(target); }

Result<bool> KelpTree::is_node_deleted(TreeID target) const { return handler().is_node_deleted(target); }

bool KelpTree::contains(TreeID target) const { return handler().contains(target); }

Result<KelpMap> KelpTree::get_meta(TreeID target) const {
  KELP_ASSIGN_OR_RETURN(MapHandler meta, handler().get_meta(target));
  return KelpMap(std::move(meta));
}

std::optional<std::vector<TreeID>> KelpTree::children(const TreeParentId& parent) const {
  return handler().children(parent);
}

std::optional<uint64_t> KelpTree::children_num(const TreeParentId& parent) const {
  return handler().children_num(parent);
}

std::vector<TreeID> KelpTree::roots() const { return handler().roots(); }

std::vector<TreeID> KelpTree::nodes() const { return handler().nodes(); }

// With three live and two deleted nodes, entries 0 to 2 are the live ones and 3 to 4 the deleted
// ones, while each entry's index still counts among its siblings. An error from either query is
// returned alone, without the nodes gathered so far.
Result<std::vector<KelpTreeNode>> KelpTree::get_nodes(bool with_deleted) const {
  std::vector<KelpTreeNode> out;
  KELP_ASSIGN_OR_RETURN(std::vector<TreeNodeRecord> live, handler().get_nodes_under(TreeParentId::root()));
  append_nodes(out, std::move(live));
  if (with_deleted) {
    KELP_ASSIGN_OR_RETURN(std::vector<TreeNodeRecord> gone, handler().get_nodes_under(TreeParentId::deleted()));
    append_nodes(out, std::move(gone));
  }
  return out;
}

std::optional<std::string> KelpTree::fractional_index(TreeID target) const {
  std::optional<FractionalIndex> p = handler().get_position_by_tree_id(target);
  if (!p) return std::nullopt;
  return p->to_string();
}

std::optional<ID> KelpTree::get_last_move_id(TreeID target) const { return handler().get_last_move_id(target); }

Result<TreeID> KelpTree::next_tree_id() const { return handler().next_tree_id(); }

KelpValue KelpTree::get_value() const { return handler().get_value(); }

Result<KelpValue> KelpTree::get_deep_value() const { return handler().get_deep_value(); }

}  // namespace kelp
