// Tree delta items: which action a node's move takes from where it was and
// where it goes, live, deleted or nowhere.
#include "kelp/internal/diff/tree_delta.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelp {
namespace {

// The wanted actions follow a fixed pattern. A parent that does not exist gives UnCreate whatever
// came before. A live target gives Move if the node was live, otherwise Create. A deleted target
// gives Delete if the node was live, otherwise MoveInDelete.
TEST(TreeDeltaItemTest, ActionByOldAndNewPlace) {
  const TreeParentId root = TreeParentId::root();
  const TreeParentId node = TreeParentId::node_of(TreeID{1, 9});
  const TreeParentId deleted = TreeParentId::deleted();
  const TreeParentId unexist = TreeParentId::unexist();
  // The order must match the alternatives of the action variant, because the check compares this
  // enum's number with the variant's index.
  enum Want { Create, UnCreate, Move, Delete, MoveInDelete };
  struct Case {
    const char* name;
    TreeParentId parent, old_parent;
    // The flags are separate from the parents because a node can sit under an ordinary parent that
    // is itself deleted, as in "live under a deleted node".
    bool new_deleted, old_deleted;
    Want want;
  };
  const Case cases[] = {
      {"a new node", root, unexist, false, false, Create},
      {"back from the deleted", node, deleted, false, true, Create},
      {"back from under a deleted node", root, node, false, true, Create},
      {"gone to never created", unexist, root, false, false, UnCreate},
      {"a deleted node to never created", unexist, deleted, false, true, UnCreate},
      {"live to live", node, root, false, false, Move},
      {"live to the deleted", deleted, root, true, false, Delete},
      {"live under a deleted node", node, root, true, false, Delete},
      {"born among the deleted", node, unexist, true, false, MoveInDelete},
      {"deleted to deleted", deleted, node, true, true, MoveInDelete},
  };
  const IdFull op{1, 4, 7};
  for (const Case& c : cases) {
    TreeDeltaItem item = TreeDeltaItem::new_(TreeID{1, 2}, c.parent, c.old_parent, op, c.new_deleted, c.old_deleted,
                                             FractionalIndex::default_());
    EXPECT_EQ(static_cast<int>(item.action.v.index()), static_cast<int>(c.want)) << c.name;
    EXPECT_EQ(item.last_effective_move_op_id, op) << c.name;
  }
  // The deleted kinds need no position.
  TreeDeltaItem d = TreeDeltaItem::new_(TreeID{1, 2}, deleted, root, op, true, false, std::nullopt);
  // A missing position is passed through as nullopt.
  EXPECT_EQ(std::get<TreeDeltaAction::Delete>(d.action.v).position, std::nullopt);
}

}  // namespace
}  // namespace kelp
