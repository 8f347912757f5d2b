// TreeDelta: the internal form of a tree's change, from the tree difference
// calculator to the tree state: for each touched node where it hangs now and
// whether it lives, lies among the deleted nodes or has never existed, with
// the op that put it there. The state turns it into the event form
// (TreeDiff, kelp/common/tree_diff.h) as it applies it.
#ifndef KELP_INTERNAL_DIFF_TREE_DELTA_H_
#define KELP_INTERNAL_DIFF_TREE_DELTA_H_

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

// Tags in declaration order: Create 0, UnCreate 1, Move 2, Delete 3,
// MoveInDelete 4.
struct TreeDeltaAction {
  // The node becomes live under `parent` (it was deleted or did not exist).
  struct Create {
    TreeParentId parent;
    FractionalIndex position;
  };
  // The node returns to not existing.
  struct UnCreate {};
  // A live node moves to another place in the live tree.
  struct Move {
    TreeParentId parent;
    FractionalIndex position;
  };
  // A live node moves under a deleted parent, or under Deleted.
  struct Delete {
    TreeParentId parent;
    std::optional<FractionalIndex> position;
  };
  // A node that is deleted or does not exist moves to a place that is
  // still deleted.
  struct MoveInDelete {
    TreeParentId parent;
    std::optional<FractionalIndex> position;
  };
  std::variant<Create, UnCreate, Move, Delete, MoveInDelete> v;
};

struct TreeDeltaItem {
  TreeID target;
  TreeDeltaAction action;
  IdFull last_effective_move_op_id;  // the op that put the node where `action` says

  // The item for a node that moves from `old_parent` to `parent`, by op
  // `op_id`; whether either parent lies among the deleted nodes is the
  // caller's answer. Unexist as the new parent un-creates; a node that was
  // not live (deleted, or Unexist) is created or moved among the deleted;
  // a live one is moved or deleted. A Create or Move without a position is
  // a fatal stop.
  static TreeDeltaItem new_(TreeID target, TreeParentId parent, TreeParentId old_parent, IdFull op_id,
                            bool new_parent_deleted, bool old_parent_deleted, std::optional<FractionalIndex> position);

  // "TreeDeltaItem { target: TreeID { .. }, action: Create { parent: Root,
  // position: FractionalIndex([128]) }, last_effective_move_op_id: IdFull
  // { .. } }"
  std::string debug_string() const;
};

struct TreeDelta {
  std::vector<TreeDeltaItem> diff;

  bool empty() const { return diff.empty(); }
  // Appends `items` behind the existing ones (composing two deltas).
  void extend(std::vector<TreeDeltaItem> items);
  // "TreeDelta{ diff: [\n", a tab, each item, ",", a blank and a line
  // break, then "]}".
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_TREE_DELTA_H_
