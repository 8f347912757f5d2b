/*
 * Sorts a tree node's move into one of the TreeDelta actions and renders deltas as debug text. The
 * factory compares where the node was with where it goes, and the resulting items are collected in
 * order by extend. Printing runs from the delta through each item to its action.
 */
#include "kelp/internal/diff/tree_delta.h"

#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

std::string optional_position(const std::optional<FractionalIndex>& p) {
  return p ? "Some(" + p->debug_string() + ")" : "None";
}

}  // namespace

TreeDeltaItem TreeDeltaItem::new_(TreeID target, TreeParentId parent, TreeParentId old_parent, IdFull op_id,
                                  bool new_parent_deleted, bool old_parent_deleted,
                                  std::optional<FractionalIndex> position) {
  // The action starts as an empty Create, the variant's first alternative; each branch below
  // replaces it.
  TreeDeltaItem item{target, {}, op_id};
  // Moves the position out, so it can serve one branch only; the branches exclude each other.
  auto required = [&]() -> FractionalIndex {
    if (!position) fatal("called `Option::unwrap()` on a `None` value");
    return std::move(*position);
  };
  // Tested before the deleted flags, so an Unexist parent gives UnCreate whatever they say, and
  // any position is dropped.
  if (parent.kind == TreeParentId::Unexist) {
    // From here the node was not live: Unexist to a live parent gives Create, to a deleted one
    // MoveInDelete.
    item.action.v = TreeDeltaAction::UnCreate{};
  } else if (old_parent_deleted || old_parent.kind == TreeParentId::Unexist) {
    if (new_parent_deleted) {
      item.action.v = TreeDeltaAction::MoveInDelete{parent, std::move(position)};
    } else {
      item.action.v = TreeDeltaAction::Create{parent, required()};
    }
  } else if (new_parent_deleted) {
    item.action.v = TreeDeltaAction::Delete{parent, std::move(position)};
  } else {
    item.action.v = TreeDeltaAction::Move{parent, required()};
  }
  return item;
}

std::string TreeDeltaItem::debug_string() const {
  struct Visit {
    std::string operator()(const TreeDeltaAction::Create& a) const {
      return "Create { parent: " + a.parent.debug_string() + ", position: " + a.position.debug_string() + " }";
    }
    std::string operator()(const TreeDeltaAction::UnCreate&) const { return "UnCreate"; }
    std::string operator()(const TreeDeltaAction::Move& a) const {
      return "Move { parent: " + a.parent.debug_string() + ", position: " + a.position.debug_string() + " }";
    }
    std::string operator()(const TreeDeltaAction::Delete& a) const {
      return "Delete { parent: " + a.parent.debug_string() + ", position: " + optional_position(a.position) + " }";
    }
    std::string operator()(const TreeDeltaAction::MoveInDelete& a) const {
      return "MoveInDelete { parent: " + a.parent.debug_string() + ", position: " + optional_position(a.position) +
             " }";
    }
  };
  // The visitor needs an overload for each alternative, so a new action does not compile until it
  // is printed here.
  return "TreeDeltaItem { target: " + target.debug_string() + ", action: " + std::visit(Visit{}, action.v) +
         ", last_effective_move_op_id: " + last_effective_move_op_id.debug_string() + " }";
}

void TreeDelta::extend(std::vector<TreeDeltaItem> items) {
  diff.reserve(diff.size() + items.size());
  for (TreeDeltaItem& item : items) diff.push_back(std::move(item));
}

std::string TreeDelta::debug_string() const {
  std::string out = "TreeDelta{ diff: [\n";
  for (const TreeDeltaItem& item : diff) {
    out += '\t';
    out += item.debug_string();
    // The separator follows the last item too; an empty delta prints "TreeDelta{ diff: [", a line
    // break and "]}".
    out += ", \n";
  }
  return out + "]}";
}

}  // namespace kelp
