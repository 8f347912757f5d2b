// Removal of leaves, repair of underfull nodes, collapse of the root and the
// clean-up of child lists.
#include <gtest/gtest.h>

#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

using Tree = BTree<CountElem>;

const InternalNode<CountElem>& node_of(const Tree& t, NodeIndex n) { return *t.get_internal(n.arena_index()); }
NodeIndex child(const Tree& t, NodeIndex n, size_t i) { return node_of(t, n).children[i].index; }
size_t count_of(const Tree& t, NodeIndex n) { return node_of(t, n).children.size(); }

std::vector<size_t> counts_under(const Tree& t, NodeIndex n) {
  std::vector<size_t> out;
  for (const auto& c : node_of(t, n).children) out.push_back(count_of(t, c.index));
  return out;
}

Tree bulk(size_t n) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < n; ++i) elems.push_back(IdRun{i, 1});
  return Tree::from_elements(elems);
}

// Takes the last `k` leaves off node `n` without any repair, the way a drain
// unlinks what it purged.
void drop_leaves(Tree& t, NodeIndex n, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    InternalNode<CountElem>* node = t.get_internal_mut(n.arena_index());
    size_t last = node->children.size() - 1;
    t.purge_subtree(node->children[last].index);
    node->remove_children(last, last + 1);
  }
  t.recursive_update_cache(n, true, std::nullopt);
}

// Shapes the leaf-level nodes under the root of a bulk tree of 10-leaf nodes
// to hold `counts` leaves each.
Tree shaped(std::vector<size_t> counts) {
  Tree t = bulk(10 * counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    NodeIndex n = child(t, t.root(), i);
    if (counts[i] < 10) drop_leaves(t, n, 10 - counts[i]);
    if (counts[i] == 11) {
      LeafIndex last = LeafIndex::from_node(node_of(t, n).children[9].index);
      t.insert_at_cursor(BTreeCursor{last, 1}, IdRun{1000 + static_cast<uint32_t>(i), 1});
    }
  }
  t.check();
  return t;
}

TEST(BTreeRemoveTest, DeadHandleChangesNothing) {
  Tree t = bulk(20);
  LeafIndex first = *t.first_leaf();
  ASSERT_TRUE(t.remove_leaf(first).has_value());
  std::vector<IdRun> before = elems_of(t);
  EXPECT_FALSE(t.remove_leaf(first).has_value());
  EXPECT_EQ(elems_of(t), before);
  t.check();
}

TEST(BTreeRemoveTest, RemovingTheOnlyElementLeavesAnEmptyRoot) {
  Tree t;
  NodeIndex root = t.root();
  BTreeCursor c = t.push(IdRun{1, 5});
  EXPECT_EQ(t.remove_leaf(c.leaf), std::optional<IdRun>(IdRun{1, 5}));
  t.check();
  EXPECT_EQ(t.root(), root);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
}

TEST(BTreeRemoveTest, RepairStartsBelowSixChildren) {
  struct Case {
    size_t before;  // children of the second node
    std::vector<size_t> after;
  } cases[] = {
      {7, {10, 6, 10}},  // 7 -> 6: caches change, no repair
      {6, {8, 7, 10}},   // 6 -> 5 with a left sibling of 10: evened out (15: k = 2)
  };
  for (const Case& c : cases) {
    Tree t = shaped({10, c.before, 10});
    NodeIndex second = child(t, t.root(), 1);
    t.remove_leaf(LeafIndex::from_node(node_of(t, second).children[0].index));
    t.check();
    EXPECT_EQ(counts_under(t, t.root()), c.after) << c.before;
  }
}

// Repaired only below 3 children.
struct LowMinElem : CountElem {
  static constexpr size_t kMinChildren = 3;
};

TEST(BTreeRemoveTest, AnElementTypeMaySetItsOwnRepairThreshold) {
  using LowTree = BTree<LowMinElem>;
  struct Case {
    size_t before;  // children of the second node
    std::vector<size_t> after;
  } cases[] = {
      {6, {10, 5, 10}},  // 6 -> 5: below the default, above the type's
      {3, {6, 6, 10}},   // 3 -> 2 with a left sibling of 10: evened out (12: k = 4)
  };
  for (const Case& c : cases) {
    std::vector<IdRun> elems;
    for (uint32_t i = 0; i < 30; ++i) elems.push_back(IdRun{i, 1});
    LowTree t = LowTree::from_elements(elems);
    auto node = [&](NodeIndex n) { return t.get_internal_mut(n.arena_index()); };
    NodeIndex second = node(t.root())->children[1].index;
    while (node(second)->children.size() > c.before) {
      size_t last = node(second)->children.size() - 1;
      t.purge_subtree(node(second)->children[last].index);
      node(second)->remove_children(last, last + 1);
    }
    t.recursive_update_cache(second, true, std::nullopt);
    t.check();
    t.remove_leaf(LeafIndex::from_node(node(second)->children[0].index));
    t.check();
    std::vector<size_t> counts;
    for (const auto& ch : node(t.root())->children) counts.push_back(node(ch.index)->children.size());
    EXPECT_EQ(counts, c.after) << c.before;
  }
}

TEST(BTreeRemoveTest, EmptiedNodesAreFreedUpward) {
  // Three levels: the last leaf-level node holds one leaf and is the only
  // child of the root's second child.
  Tree t = bulk(101);
  NodeIndex root = t.root();
  ASSERT_EQ(counts_under(t, root), (std::vector<size_t>{10, 1}));
  size_t nodes = t.internal_node_count();
  t.remove_leaf(*t.last_leaf());
  t.check();
  // The leaf's parent and grandparent are freed; the root, left with one
  // internal child, takes over that child's children.
  EXPECT_EQ(t.internal_node_count(), nodes - 3);
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(count_of(t, root), 10u);
}

TEST(BTreeRemoveTest, EmptiedNodeLowersTheLaterSlots) {
  Tree t = shaped({10, 1, 10, 10});
  NodeIndex third = child(t, t.root(), 2);
  NodeIndex fourth = child(t, t.root(), 3);
  t.remove_leaf(LeafIndex::from_node(node_of(t, child(t, t.root(), 1)).children[0].index));
  t.check();
  EXPECT_EQ(counts_under(t, t.root()), (std::vector<size_t>{10, 10, 10}));
  EXPECT_EQ(node_of(t, third).parent_slot, 1);
  EXPECT_EQ(node_of(t, fourth).parent_slot, 2);
}

// fix_underfull_node on the second leaf-level node, or the first (`first`).
struct RepairCase {
  const char* name;
  std::vector<size_t> counts;
  bool first;
  std::vector<size_t> after;
  bool survivor_moved;  // the repaired node took its left sibling's slot
};

TEST(BTreeRemoveTest, MergeOrEvenOut) {
  RepairCase cases[] = {
      {"5 and a left 6 merge into 11", {6, 5, 10}, false, {11, 10}, true},
      {"5 and a left 7 even out to 6 and 6", {7, 5, 10}, false, {6, 6, 10}, false},
      {"a first child of 2 and a right 11: four move", {2, 11, 10}, true, {6, 7, 10}, false},
      {"1 and a left 11: five move", {11, 1, 10}, false, {6, 6, 10}, false},
      {"a first child of 3 and a right 8 merge", {3, 8, 10}, true, {11, 10}, false},
      {"equal counts of 12 or more: nothing moves", {6, 6, 10}, false, {6, 6, 10}, false},
  };
  for (const RepairCase& c : cases) {
    Tree t = shaped(c.counts);
    std::vector<IdRun> before = elems_of(t);
    NodeIndex n = child(t, t.root(), c.first ? 0 : 1);
    NodeIndex sibling = child(t, t.root(), c.first ? 1 : 0);
    std::optional<NodeIndex> next = t.fix_underfull_node(n);
    t.check();
    EXPECT_EQ(elems_of(t), before) << c.name;
    EXPECT_EQ(counts_under(t, t.root()), c.after) << c.name;
    EXPECT_EQ(next, std::optional<NodeIndex>(t.root())) << c.name;  // fewer than 6 children there
    ASSERT_NE(t.get_internal(n.arena_index()), nullptr) << c.name;  // the node passed in survives
    bool merged = c.after.size() < c.counts.size();
    EXPECT_EQ(t.get_internal(sibling.arena_index()) == nullptr, merged) << c.name;
    size_t slot = c.first || c.survivor_moved ? 0 : 1;
    EXPECT_EQ(node_of(t, n).parent_slot, slot) << c.name;
  }
}

TEST(BTreeRemoveTest, ParentIsHandedBackWhenUnderfull) {
  // Three levels; the second mid node has two leaf-level nodes of 5 and 6.
  Tree t = bulk(112);  // mid nodes of 10 and 2 leaf-level nodes (10 and 2 leaves)
  NodeIndex mid = child(t, t.root(), 1);
  ASSERT_EQ(counts_under(t, mid), (std::vector<size_t>{10, 2}));
  drop_leaves(t, child(t, mid, 0), 4);
  NodeIndex n = child(t, mid, 1);
  std::optional<NodeIndex> next = t.fix_underfull_node(n);  // 6 + 2: merged
  t.check();
  EXPECT_EQ(next, std::optional<NodeIndex>(mid));  // now one child: underfull
  EXPECT_EQ(counts_under(t, mid), (std::vector<size_t>{8}));
}

TEST(BTreeRemoveTest, OnlyChildWithoutSiblingChangesNothing) {
  Tree t = bulk(101);
  NodeIndex mid = child(t, t.root(), 1);
  NodeIndex only = child(t, mid, 0);
  EXPECT_EQ(t.fix_underfull_node(only), std::optional<NodeIndex>(mid));
  EXPECT_EQ(child(t, mid, 0), only);
  t.check();
}

TEST(BTreeRemoveTest, EmptyNodeIsUnlinkedAndItsParentHandedBack) {
  Tree t = bulk(100);
  NodeIndex second = child(t, t.root(), 1);
  NodeIndex third = child(t, t.root(), 2);
  drop_leaves(t, second, 10);
  EXPECT_EQ(t.fix_underfull_node(second), std::optional<NodeIndex>(t.root()));  // even with 9 left
  EXPECT_EQ(t.get_internal(second.arena_index()), nullptr);
  EXPECT_EQ(node_of(t, third).parent_slot, 1);
  EXPECT_EQ(count_of(t, t.root()), 9u);
  t.check();
}

TEST(BTreeRemoveTest, RootRepairOnlyCollapses) {
  Tree t = bulk(30);
  std::vector<IdRun> before = elems_of(t);
  EXPECT_FALSE(t.fix_underfull_node(t.root()).has_value());  // two or more children: nothing
  EXPECT_EQ(count_of(t, t.root()), 3u);

  // Three levels with a single child at two levels: both disappear at once.
  Tree deep = bulk(101);
  NodeIndex root = deep.root();
  InternalNode<CountElem>* r = deep.get_internal_mut(root.arena_index());
  deep.purge_subtree(r->children[1].index);
  r->remove_children(1, 2);
  deep.refresh_root_cache();
  NodeIndex mid = child(deep, root, 0);
  for (int i = 0; i < 9; ++i) {
    InternalNode<CountElem>* m = deep.get_internal_mut(mid.arena_index());
    deep.purge_subtree(m->children[1].index);
    m->remove_children(1, 2);
  }
  deep.recursive_update_cache(mid, false, std::nullopt);
  deep.check();
  deep.collapse_single_child_root();
  deep.check();
  EXPECT_EQ(deep.root(), root);
  EXPECT_EQ(count_of(deep, root), 10u);
  EXPECT_TRUE(node_of(deep, root).children[0].index.is_leaf());
  EXPECT_FALSE(node_of(deep, root).parent.has_value());
  EXPECT_EQ(node_of(deep, root).parent_slot, 255);

  Tree leafy;
  leafy.push(IdRun{1, 1});
  leafy.collapse_single_child_root();  // the only child is a leaf
  EXPECT_EQ(leafy.leaf_count(), 1u);
  leafy.check();
}

TEST(BTreeRemoveTest, RetainLiveChildrenKeepsOrderCachesAndSlots) {
  Tree t = bulk(60);  // six leaf-level nodes
  NodeIndex root = t.root();
  std::vector<NodeIndex> kids;
  for (const auto& c : node_of(t, root).children) kids.push_back(c.index);
  t.purge_subtree(kids[1]);
  t.purge_subtree(kids[3]);
  t.retain_live_children(root);
  std::vector<NodeIndex> left;
  for (const auto& c : node_of(t, root).children) {
    left.push_back(c.index);
    EXPECT_EQ(c.cache, 10);
  }
  EXPECT_EQ(left, (std::vector<NodeIndex>{kids[0], kids[2], kids[4], kids[5]}));
  EXPECT_EQ(node_of(t, kids[5]).parent_slot, 5);  // until the caller renumbers
  t.reset_parent_slots(root, 0);
  t.refresh_root_cache();
  t.check();
}

TEST(BTreeRemoveTest, RemoveNodeUpwardStopsAtTheRoot) {
  Tree t;
  t.remove_node_upward(t.root().arena_index());
  EXPECT_EQ(t.internal_node_count(), 1u);
  t.check();
}

TEST(BTreeRemoveTest, RemovingByTheLeafsNegatedCacheMatchesTheGeneralRemoval) {
  // Leaves of different caches taken from the front, the back and the
  // middle (emptying nodes, merging and evening out on the way): after
  // each removal both trees hold the same runs and every cache is right.
  using RunTree = BTree<RunElem>;
  std::vector<Tagged> elems;
  for (uint32_t i = 0; i < 260; ++i) elems.push_back(Tagged{i % 7 + 1, i % 5 + 1});
  RunTree by_diff = RunTree::from_elements(elems);
  RunTree general = RunTree::from_elements(elems);
  auto runs = [](const RunTree& t) {
    std::vector<Tagged> out;
    for (std::optional<LeafIndex> l = t.first_leaf(); l;) {
      out.push_back(*t.get_elem(*l));
      auto next = t.next_leaf_start(*l);
      l = next ? std::optional<LeafIndex>(next->leaf) : std::nullopt;
    }
    return out;
  };
  // The leaf `k` places from the front.
  auto nth = [](const RunTree& t, size_t k) {
    LeafIndex l = *t.first_leaf();
    for (size_t i = 0; i < k; ++i) l = t.next_leaf_start(l)->leaf;
    return l;
  };
  for (size_t step = 0; step < 250; ++step) {
    size_t n = elems.size() - step;
    size_t k = step % 3 == 0 ? 0 : step % 3 == 1 ? n - 1 : (step * 37) % n;
    LeafIndex a = nth(by_diff, k);
    RunCache c = RunElem::leaf_cache(*by_diff.get_elem(a));
    ASSERT_TRUE(by_diff.remove_leaf_by_diff(a, RunCache{} - c).has_value());
    ASSERT_TRUE(general.remove_leaf(nth(general, k)).has_value());
    by_diff.check();
    ASSERT_EQ(by_diff.root_cache(), general.root_cache()) << step;
    ASSERT_EQ(runs(by_diff), runs(general)) << step;
  }
  EXPECT_FALSE(by_diff.remove_leaf_by_diff(LeafIndex::from_node(NodeIndex::leaf(ArenaIndex{})), RunCache{}));
}

}  // namespace
}  // namespace kelp
