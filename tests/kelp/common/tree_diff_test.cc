// Tree diffs: the transform of one diff against a concurrent one, and
// appending.
#include "kelp/common/tree_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp {
namespace {

// Both nodes belong to peer 1, and the positions and the old parent are fixed, so the tests tell
// items apart by target and new parent alone.
TreeDiffItem moved(Counter target, Counter parent) {
  return {TreeID{1, target}, TreeDiffItem::Move{TreeParentId::node_of(TreeID{1, parent}), 0,
                                                FractionalIndex::default_(), TreeParentId::root(), 0}};
}

std::vector<Counter> targets(const TreeDiff& d) {
  std::vector<Counter> out;
  for (const TreeDiffItem& i : d.diff) out.push_back(i.target.counter);
  return out;
}

// Without left priority an item goes if the other diff touches its node or if a later item here
// has the same node. In "both rules", node 2 goes for the first reason and the first move of node
// 1 for the second, leaving the move under parent 6. With left priority even repeated nodes stay.
TEST(TreeDiffTest, TransformKeepsEachNodesLastItemOutsideTheOther) {
  struct Case {
    const char* name;
    std::vector<TreeDiffItem> self;
    std::vector<TreeDiffItem> other;
    bool left_prior;
    std::vector<Counter> want;
    std::vector<Counter> want_parents;  // of the kept items
  };
  const Case cases[] = {
      {"left priority keeps all", {moved(1, 5), moved(1, 6)}, {moved(1, 7)}, true, {1, 1}, {5, 6}},
      {"an empty self stays empty", {}, {moved(1, 7)}, false, {}, {}},
      {"the last item of a node stays", {moved(1, 5), moved(2, 5), moved(1, 6)}, {}, false, {2, 1}, {5, 6}},
      {"nodes the other touches go", {moved(1, 5), moved(2, 5), moved(3, 5)}, {moved(2, 9)}, false, {1, 3}, {5, 5}},
      {"both rules", {moved(1, 5), moved(2, 5), moved(1, 6)}, {moved(2, 9), moved(8, 9)}, false, {1}, {6}},
  };
  for (const Case& c : cases) {
    TreeDiff self{c.self};
    self.transform(TreeDiff{c.other}, c.left_prior);
    EXPECT_EQ(targets(self), c.want) << c.name;
    std::vector<Counter> parents;
    for (const TreeDiffItem& i : self.diff)
      parents.push_back(std::get<TreeDiffItem::Move>(i.action).parent.node.counter);
    // Targets alone could not show which of two items for node 1 was kept.
    EXPECT_EQ(parents, c.want_parents) << c.name;
  }
}

// Appending does not merge: node 1 keeps both of its moves.
TEST(TreeDiffTest, ExtendAppendsInOrder) {
  TreeDiff d{{moved(1, 5)}};
  d.extend({moved(2, 5), moved(1, 6)});
  EXPECT_EQ(targets(d), (std::vector<Counter>{1, 2, 1}));
}

}  // namespace
}  // namespace kelp
