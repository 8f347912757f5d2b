// The tree move cache: which moves take effect, where nodes hang, retreats
// and the version they leave, and sibling order as a calculation reads it.
#include "kelp/internal/diff_calc/tree_cache_for_diff.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kelp {
// Named: the unity build joins this file with the other calculator tests.
namespace tree_cache_test {

const TreeParentId kRoot = TreeParentId::root();
const TreeParentId kDeleted = TreeParentId::deleted();

TreeID node(Counter c) { return TreeID{1, c}; }

// A move of `target` under `parent` (none: the root level) by op
// {peer, lamport, counter}.
MoveLamportAndID move(IdFull id, TreeID target, std::optional<TreeID> parent, const char* position = "80") {
  auto op = std::make_shared<TreeOp>();
  op->kind = id.peer == target.peer && id.counter == target.counter ? TreeOp::Create : TreeOp::Move;
  op->target = target;
  op->parent = parent;
  op->position = *FractionalIndex::from_hex_string(position);
  return MoveLamportAndID{id, std::move(op), false};
}
MoveLamportAndID deletion(IdFull id, TreeID target) {
  auto op = std::make_shared<TreeOp>();
  op->kind = TreeOp::Delete;
  op->target = target;
  return MoveLamportAndID{id, std::move(op), false};
}
// The creation of node(c) at the root level, by its own op.
MoveLamportAndID create(Counter c, Lamport lamport) { return move(IdFull{1, lamport, c}, node(c), std::nullopt); }

TEST(TreeCacheForDiffTest, MovesThatWouldMakeACycleHaveNoEffect) {
  TreeCacheForDiff cache;
  EXPECT_TRUE(cache.apply_move(create(0, 0)));
  EXPECT_TRUE(cache.apply_move(create(1, 1)));
  EXPECT_TRUE(cache.apply_move(move(IdFull{1, 2, 2}, node(1), node(0))));
  EXPECT_FALSE(cache.apply_move(move(IdFull{1, 3, 3}, node(0), node(1))));
  EXPECT_EQ(cache.current_parent(node(0)).parent, kRoot);
  EXPECT_EQ(cache.current_parent(node(1)).parent, TreeParentId::node_of(node(0)));
  // Onto itself.
  EXPECT_FALSE(cache.apply_move(move(IdFull{1, 4, 4}, node(0), node(0))));
  EXPECT_TRUE(cache.is_ancestor_of(node(0), TreeParentId::node_of(node(1))));
  EXPECT_FALSE(cache.is_ancestor_of(node(1), TreeParentId::node_of(node(0))));
}

TEST(TreeCacheForDiffTest, AMoveOfANodeNotYetCreatedHasNoEffect) {
  TreeCacheForDiff cache;
  ASSERT_TRUE(cache.apply_move(create(0, 0)));
  // Peer 2 moves node {3, 0} before anything created it: no effect, no stop.
  const TreeID stranger{3, 0};
  EXPECT_FALSE(cache.apply_move(move(IdFull{2, 5, 0}, stranger, node(0))));
  EXPECT_EQ(cache.current_parent(stranger).parent, TreeParentId::unexist());
  EXPECT_FALSE(cache.apply_move(deletion(IdFull{2, 6, 1}, stranger)));
  // Its creation, ordered before those moves, takes effect.
  EXPECT_TRUE(cache.apply_move(move(IdFull{3, 1, 0}, stranger, std::nullopt)));
  EXPECT_EQ(cache.current_parent(stranger).parent, kRoot);
}

TEST(TreeCacheForDiffTest, PlacesOfUnmovedDeletedAndHiddenNodes) {
  TreeCacheForDiff cache;
  TreeCacheForDiff::Place none = cache.current_parent(node(9));
  EXPECT_EQ(none.parent, TreeParentId::unexist());
  EXPECT_EQ(none.position, std::nullopt);
  EXPECT_EQ(none.id, (IdFull{kMaxPeer, 0, 0}));
  ASSERT_TRUE(cache.apply_move(create(0, 0)));
  ASSERT_TRUE(cache.apply_move(move(IdFull{1, 1, 1}, node(1), node(0))));
  ASSERT_TRUE(cache.apply_move(deletion(IdFull{1, 2, 2}, node(0))));
  TreeCacheForDiff::Place gone = cache.current_parent(node(0));
  EXPECT_EQ(gone.parent, kDeleted);
  EXPECT_EQ(gone.position, std::nullopt);
  EXPECT_TRUE(cache.is_parent_deleted(TreeParentId::node_of(node(0))));
  EXPECT_FALSE(cache.is_parent_deleted(kRoot));
  // Moves naming the hidden deleted root as their target are never its
  // place.
  cache.apply_move(move(IdFull{1, 3, 3}, kDeletedTreeRoot, std::nullopt));
  EXPECT_EQ(cache.last_effective_move(kDeletedTreeRoot), nullptr);
}

TEST(TreeCacheForDiffTest, VersionFollowsAppliedAndRetreatedMoves) {
  TreeCacheForDiff cache;
  MoveLamportAndID first = create(0, 0);
  MoveLamportAndID later = move(IdFull{1, 7, 7}, node(0), std::nullopt, "90");
  cache.apply_move(later);
  EXPECT_EQ(cache.current_vv.end_of(1), 8);
  // Out of counter order, the end is written as given, even lower.
  cache.apply_move(first);
  EXPECT_EQ(cache.current_vv.end_of(1), 1);
  cache.retreat_move(later);
  EXPECT_EQ(cache.current_vv.end_of(1), 7);
  cache.retreat_move(first);
  EXPECT_EQ(cache.current_vv.get(1), std::nullopt);
}

TEST(TreeCacheForDiffTest, SortedChildrenAndTheChildIndex) {
  TreeCacheForDiff cache;
  ParentChildrenMap map;
  // Under Deleted: one by a Delete op (no position), two moved there by
  // moves naming the hidden root with one position, by lamport then peer.
  cache.apply_move(create(0, 0));
  cache.apply_move(create(1, 1));
  cache.apply_move(move(IdFull{2, 0, 0}, TreeID{2, 0}, std::nullopt));
  cache.apply_move(move(IdFull{1, 5, 5}, node(1), kDeletedTreeRoot, "80"));
  cache.apply_move(move(IdFull{2, 5, 1}, TreeID{2, 0}, kDeletedTreeRoot, "80"));
  cache.apply_move(deletion(IdFull{1, 6, 6}, node(0)));
  for (TreeID t : {node(0), node(1), TreeID{2, 0}}) move_child(map, t, TreeParentId::unexist(), kDeleted);
  std::vector<TreeID> order;
  for (const auto& c : cache.sorted_children(kDeleted, map)) order.push_back(c.child);
  EXPECT_EQ(order, (std::vector<TreeID>{node(0), node(1), TreeID{2, 0}}));
  // From Unexist a node is only added; a later move takes it out again.
  EXPECT_EQ(map.count(TreeParentId::unexist()), 0u);
  move_child(map, node(1), kDeleted, kRoot);
  EXPECT_EQ(map[kDeleted].size(), 2u);
  EXPECT_EQ(map[kRoot].size(), 1u);
}

}  // namespace tree_cache_test
}  // namespace kelp
