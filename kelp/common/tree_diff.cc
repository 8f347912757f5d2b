/*
 * Converts tree parents to and from optional TreeIDs, prints tree changes, and composes or
 * transforms lists of them. In the optional form no id means the root level and kDeletedTreeRoot
 * means the deleted nodes, so from_tree_id and as_tree_id must agree on both.
 */
#include "kelp/common/tree_diff.h"

#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

TreeParentId TreeParentId::from_tree_id(const std::optional<TreeID>& id) {
  if (!id) return root();
  // Tested before node_of: wrapped as an ordinary node, this id would not compare equal to
  // deleted().
  if (*id == kDeletedTreeRoot) return deleted();
  return node_of(*id);
}

std::optional<TreeID> TreeParentId::as_tree_id() const {
  switch (kind) {
    case Node: return node;
    case Root: return std::nullopt;
    case Deleted: return kDeletedTreeRoot;
    // This kind has no TreeID form, so it leaves the switch for the fatal stop.
    case Unexist: break;
  }
  fatal("internal error: entered unreachable code");
}

std::string TreeParentId::debug_string() const {
  switch (kind) {
    case Node: return "Node(" + node.debug_string() + ")";
    case Root: return "Root";
    case Deleted: return "Deleted";
    case Unexist: return "Unexist";
  }
  return {};
}

std::string TreeDiffItem::debug_string() const {
  struct Visit {
    std::string operator()(const Create& c) const {
      return "Create { parent: " + c.parent.debug_string() + ", index: " + std::to_string(c.index) +
             ", position: " + c.position.debug_string() + " }";
    }
    std::string operator()(const Move& m) const {
      return "Move { parent: " + m.parent.debug_string() + ", index: " + std::to_string(m.index) +
             ", position: " + m.position.debug_string() + ", old_parent: " + m.old_parent.debug_string() +
             ", old_index: " + std::to_string(m.old_index) + " }";
    }
    std::string operator()(const Delete& d) const {
      return "Delete { old_parent: " + d.old_parent.debug_string() + ", old_index: " + std::to_string(d.old_index) +
             " }";
    }
  };
  return "TreeDiffItem { target: " + target.debug_string() + ", action: " + std::visit(Visit{}, action) + " }";
}

void TreeDiff::extend(std::vector<TreeDiffItem> items) {
  diff.reserve(diff.size() + items.size());
  for (TreeDiffItem& item : items) diff.push_back(std::move(item));
}

void TreeDiff::transform(const TreeDiff& other, bool left_prior) {
  if (left_prior || diff.empty()) return;
  // Each node keeps its last item: walk from the end.
  std::unordered_set<TreeID, TreeIDHash> seen;
  std::vector<bool> keep(diff.size(), false);
  // insert reports true the first time a target is met, which from the end is its last item.
  // Targets A, B, A give keep = false, true, true; if `other` touches B, only the last A remains.
  for (size_t i = diff.size(); i-- > 0;) keep[i] = seen.insert(diff[i].target).second;
  // Then every node the other diff touches goes.
  std::unordered_set<TreeID, TreeIDHash> touched;
  for (const TreeDiffItem& item : other.diff) touched.insert(item.target);
  std::vector<TreeDiffItem> out;
  out.reserve(diff.size());
  for (size_t i = 0; i < diff.size(); ++i) {
    // A second, forward pass keeps the survivors in the order they took effect.
    if (keep[i] && !touched.count(diff[i].target)) out.push_back(std::move(diff[i]));
  }
  diff = std::move(out);
}

std::string TreeDiff::debug_string() const {
  std::string out = "TreeDiff { diff: [";
  for (size_t i = 0; i < diff.size(); ++i) out += (i ? ", " : "") + diff[i].debug_string();
  return out + "] }";
}

}  // namespace kelp
