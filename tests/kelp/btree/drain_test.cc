// Draining a range: what is yielded, what is cut, and the repaired tree.
#include "kelp/btree/drain.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

using Tree = BTree<CountElem>;
using Q = LenFinder<CountElem>;

// Element i covers ids [i * len, (i + 1) * len), so in a fresh tree a position and the unit id
// found there are the same number. The expected runs below are worked out from that.
Tree runs_of(size_t n, uint32_t len = 1) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < n; ++i) elems.push_back(IdRun{i * len, len});
  return Tree::from_elements(elems);
}

std::optional<BTreeQueryResult> at(const Tree& t, uint64_t pos) { return t.query<Q>(pos).first; }

// Both ends are looked up before the drain starts, while the tree is still whole. The Drain is
// destroyed on return, so callers examine the tree after its destructor has run.
std::vector<IdRun> drain_all(Tree& t, uint64_t from, uint64_t to) {
  std::vector<IdRun> out;
  Drain<CountElem> d = t.drain(at(t, from), at(t, to));
  while (std::optional<IdRun> e = d.next()) out.push_back(*e);
  return out;
}

// The fewest children of any node below the root.
size_t fewest_children(const Tree& t) {
  // The start value is also the answer when the root holds leaves directly or is empty. The root's
  // own child count is never compared.
  size_t fewest = kMaxChildren;
  std::vector<ArenaIndex> stack{t.root().unwrap_internal()};
  while (!stack.empty()) {
    const InternalNode<CountElem>* n = t.get_internal(stack.back());
    stack.pop_back();
    for (const auto& c : n->children) {
      // One leaf child ends the loop because the children of a node are expected to be all leaves
      // or all internal nodes.
      if (c.index.is_leaf()) break;
      fewest = std::min(fewest, t.get_internal(c.index.arena_index())->children.size());
      stack.push_back(c.index.arena_index());
    }
  }
  return fewest;
}

TEST(DrainTest, NothingToDrain) {
  Tree empty;
  {
    Drain<CountElem> d = empty.drain(std::nullopt, std::nullopt);
    EXPECT_FALSE(d.next().has_value());
  }
  empty.check();
  EXPECT_TRUE(empty.is_empty());

  Tree t = runs_of(20, 3);
  std::vector<IdRun> before = elems_of(t);
  // 20 runs of 3 make 60 units, so 60 is one past the last unit; 9 is where the fourth run starts.
  EXPECT_TRUE(drain_all(t, 60, 60).empty());  // from the very end
  EXPECT_TRUE(drain_all(t, 9, 9).empty());    // on a leaf boundary
  t.check();
  EXPECT_EQ(elems_of(t), before);
  // Inside an element: nothing goes, but the element now lies in two leaves.
  EXPECT_TRUE(drain_all(t, 10, 10).empty());
  t.check();
  // The run {9, 3} now lies as {9, 1} and {10, 2}, one leaf more than the 20 before. CountElem
  // never merges, so the halves stay apart, and the total is still 60.
  EXPECT_EQ(t.leaf_count(), 21u);
  EXPECT_EQ(t.root_cache(), 60);
}

TEST(DrainTest, InsideOneElement) {
  Tree t = runs_of(3, 10);
  // Both ends fall in the run {10, 10}, which is cut twice: {10, 2} stays, {12, 5} is yielded and
  // {17, 3} stays. That leaves 30 - 5 = 25 units.
  EXPECT_EQ(drain_all(t, 12, 17), (std::vector<IdRun>{{12, 5}}));
  t.check();
  EXPECT_EQ(elems_of(t), (std::vector<IdRun>{{0, 10}, {10, 2}, {17, 3}, {20, 10}}));
  EXPECT_EQ(t.root_cache(), 25);
}

TEST(DrainTest, WholeTree) {
  Tree t = runs_of(500);
  NodeIndex root = t.root();
  EXPECT_EQ(drain_all(t, 0, 500).size(), 500u);
  t.check();
  // Equality covers kind, slot and generation, so the root must be the same node as before and not
  // a new one in its place.
  EXPECT_EQ(t.root(), root);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  EXPECT_EQ(t.internal_node_count(), 1u);
  EXPECT_EQ(t.leaf_count(), 0u);
}

TEST(DrainTest, FromTheFirstLeafRepairsTheNextLeafsPath) {
  Tree t = runs_of(100);  // ten nodes of 10 under the root
  EXPECT_EQ(drain_all(t, 0, 15).size(), 15u);
  t.check();
  EXPECT_EQ(t.root_cache(), 85);
  // The second node kept 5 leaves; it is evened out against its neighbour.
  EXPECT_GE(fewest_children(t), kMinChildren);
  // The first node is gone, which leaves nine. The second node's 5 leaves and a neighbour's 10
  // make 15, more than the 12 a node can hold, so leaves move over and the two nodes do not become
  // one.
  EXPECT_EQ(t.get_internal(t.root().arena_index())->children.size(), 9u);
}

TEST(DrainTest, FromTheMiddleToTheEnd) {
  Tree t = runs_of(1000);
  // Ids 330 to 332 are what remains of their group of ten, at the right edge of the tree. Nothing
  // is left to the right, so a node that is too small there can only be filled up from its left.
  EXPECT_EQ(drain_all(t, 333, 1000).size(), 667u);
  t.check();
  EXPECT_EQ(t.root_cache(), 333);
  EXPECT_EQ(elems_of(t).back(), (IdRun{332, 1}));
  EXPECT_GE(fewest_children(t), kMinChildren);
}

TEST(DrainTest, AcrossLevelsPurgesBetweenAndCollapsesTheRoot) {
  Tree t = runs_of(1000);  // root, 10 mid nodes, 100 leaf-level nodes
  size_t nodes = t.internal_node_count();
  EXPECT_EQ(drain_all(t, 5, 995).size(), 990u);
  t.check();
  EXPECT_EQ(
      elems_of(t),
      (std::vector<IdRun>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {995, 1}, {996, 1}, {997, 1}, {998, 1}, {999, 1}}));
  // The tree began with 1 + 10 + 100 = 111 internal nodes, so integer division makes the bound 11.
  EXPECT_LT(t.internal_node_count(), nodes / 10);
  Reachable reach = reachable_nodes(t);
  // The walk from the root and the tree's own count must agree. A node that was unlinked but not
  // freed would make the count larger.
  EXPECT_EQ(reach.internal, t.internal_node_count());
  EXPECT_EQ(reach.leaves, 10u);
  // No level of single children is left above the leaves.
  const InternalNode<CountElem>* r = t.get_internal(t.root().arena_index());
  EXPECT_TRUE(r->children.size() != 1 || r->children[0].index.is_leaf());
}

TEST(DrainTest, StoppingEarlyStillRemovesTheRange) {
  Tree t = runs_of(300);
  {
    // Only two of the 200 elements are taken. The other 198 have to go when d is destroyed at the
    // end of the block, so the tree is not looked at before then.
    Drain<CountElem> d = t.drain(at(t, 20), at(t, 220));
    EXPECT_EQ(d.next(), std::optional<IdRun>(IdRun{20, 1}));
    EXPECT_EQ(d.next(), std::optional<IdRun>(IdRun{21, 1}));
  }
  t.check();
  EXPECT_EQ(t.root_cache(), 100);
  std::vector<IdRun> got = elems_of(t);
  EXPECT_EQ(got[19], (IdRun{19, 1}));
  // Index 20 now holds id 220: the elements on both sides of the range have become neighbours.
  EXPECT_EQ(got[20], (IdRun{220, 1}));
}

// 30 elements make three nodes of ten under the root. Purging one leaf twice must count once, and
// purging its node then takes the other nine: 30 - 1 - 9 = 20 leaves, and 4 - 1 = 3 internal
// nodes.
TEST(DrainTest, PurgeSkipsStaleHandles) {
  Tree t = runs_of(30);
  NodeIndex first = t.get_internal(t.root().arena_index())->children[0].index;
  LeafIndex leaf = *t.first_leaf();
  t.purge_subtree(leaf);
  t.purge_subtree(leaf);  // already gone
  t.purge_subtree(first);
  EXPECT_EQ(t.leaf_count(), 20u);
  EXPECT_EQ(t.internal_node_count(), 3u);
}

}  // namespace
}  // namespace kelp
