// Insertion at a cursor, leaf cuts, node and root divisions, push, insert
// many and bulk building.
#include <gtest/gtest.h>

#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

// `n` must name a live internal node: the lookup result is dereferenced unchecked, and a leaf's
// arena index would be looked up among the internal nodes.
template <typename B>
const InternalNode<B>& node_of(const BTree<B>& t, NodeIndex n) {
  return *t.get_internal(n.arena_index());
}

// Reads every child of `n` as an internal node, so it suits only trees with at least two internal
// levels. On a tree whose leaves hang directly under the root it must not be called with the root.
template <typename B>
std::vector<size_t> child_counts(const BTree<B>& t, NodeIndex n) {
  std::vector<size_t> out;
  for (const auto& c : node_of(t, n).children) out.push_back(node_of(t, c.index).children.size());
  return out;
}

// Turns a braced list into a vector inside a call's parentheses, since the commas of a bare list
// would be taken by the test macros as separators between their arguments.
std::vector<IdRun> runs(std::initializer_list<IdRun> r) { return r; }

TEST(BTreeTest, NewTreeIsAnEmptyRoot) {
  BTree<CountElem> t;
  EXPECT_TRUE(t.root().is_internal());
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  EXPECT_EQ(t.leaf_count(), 0u);
  EXPECT_EQ(t.internal_node_count(), 1u);
  EXPECT_FALSE(t.first_leaf().has_value());
  EXPECT_FALSE(t.end_cursor().has_value());
  const InternalNode<CountElem>& r = node_of(t, t.root());
  EXPECT_FALSE(r.parent.has_value());
  EXPECT_EQ(r.parent_slot, 255);
  t.check();
}

// Each row is built by pushes, so neighbours in `before` must not continue one another or they
// would merge and shift the ordinals. In the first row 17 + 3 = 20, so the new run goes in front
// of {20, 3} and makes {17, 6}; in the back join 10 + 2 = 12, and the content begins at the old
// length, 2.
TEST(BTreeTest, JoinsAtTheCursorOnly) {
  struct Case {
    const char* name;
    std::vector<IdRun> before;
    size_t leaf;    // which element the cursor names
    size_t offset;  // inside it
    IdRun inserted;
    std::vector<IdRun> after;
    size_t result_leaf;  // element where the inserted content begins
    size_t result_offset;
    bool cut;
  } cases[] = {
      {"front join at offset 0", {{10, 2}, {20, 3}}, 1, 0, {17, 3}, {{10, 2}, {17, 6}}, 1, 0, false},
      {"no join at offset 0: a leaf before",
       {{10, 2}, {20, 3}},
       1,
       0,
       {50, 1},
       {{10, 2}, {50, 1}, {20, 3}},
       1,
       0,
       false},
      {"back join at the end", {{10, 2}, {20, 3}}, 0, 2, {12, 1}, {{10, 3}, {20, 3}}, 0, 2, false},
      // {19, 1} would continue into {20, 3}, but only the cursor's element is tried.
      {"next leaf not considered", {{10, 2}, {20, 3}}, 0, 2, {19, 1}, {{10, 2}, {19, 1}, {20, 3}}, 1, 0, false},
      {"inside: cut and a leaf between", {{10, 6}}, 0, 2, {99, 1}, {{10, 2}, {99, 1}, {12, 4}}, 1, 0, true},
  };
  for (const Case& c : cases) {
    BTree<SpanElem> t;
    for (const IdRun& r : c.before) t.push(r);
    // Called before the insertion to find the cursor's leaf and again afterwards for the result,
    // as an added leaf changes the ordinals.
    auto leaves = [&] {
      std::vector<LeafIndex> out;
      auto it = t.iter();
      while (auto item = it.next()) out.push_back(item->leaf);
      return out;
    };
    InsertResult r = t.insert_at_cursor(BTreeCursor{leaves()[c.leaf], c.offset}, c.inserted);
    t.check();
    EXPECT_EQ(elems_of(t), c.after) << c.name;
    EXPECT_EQ(r.cursor, (BTreeCursor{leaves()[c.result_leaf], c.result_offset})) << c.name;
    // Only a cut reports a leaf here; a new leaf placed before or after the cursor's element is
    // not listed.
    EXPECT_EQ(r.split_leaves.size(), c.cut ? 1u : 0u) << c.name;
  }
}

TEST(BTreeTest, CutInsideNamesTheLeafHoldingTheRest) {
  BTree<SpanElem> t;
  BTreeCursor c = t.push(IdRun{10, 6});
  // Cutting {10, 6} at 2 leaves {10, 2} under the old handle and moves {12, 4} to a new leaf.
  // Whoever tracks content by leaf must therefore redirect only what lay behind the cut.
  InsertResult r = t.insert_at_cursor(BTreeCursor{c.leaf, 2}, IdRun{99, 1});
  ASSERT_EQ(r.split_leaves.size(), 1u);
  EXPECT_EQ(*t.get_elem(r.split_leaves[0]), (IdRun{12, 4}));
  EXPECT_EQ(*t.get_elem(c.leaf), (IdRun{10, 2}));
}

TEST(BTreeTest, TakenInPlaceAtAnyOffset) {
  BTree<RunElem> t;
  BTreeCursor c = t.push(Tagged{1, 5});
  // Each round adds 3, so the element grows 5, 8, 11, 14. By the time offset 5 is tried it lies
  // inside the element, no longer at its end.
  for (size_t off : {0u, 2u, 5u}) {
    InsertResult r = t.insert_at_cursor(BTreeCursor{c.leaf, off}, Tagged{1, 3});
    EXPECT_EQ(r.cursor, (BTreeCursor{c.leaf, off}));
    EXPECT_TRUE(r.split_leaves.empty());
  }
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(t.root_cache(), (RunCache{14, 14}));
}

// An offset equal to the length is still legal and means the end of the element, so 4 is the first
// bad offset for a run of 3.
TEST(BTreeDeathTest, OffsetBeyondTheElement) {
  BTree<CountElem> t;
  BTreeCursor c = t.push(IdRun{7, 3});
  EXPECT_DEATH(t.insert_at_cursor(BTreeCursor{c.leaf, 4}, IdRun{1, 1}),
               "elem.rle_len=3 but pos.offset=4 Elem:Count \\{ first: 7, len: 3 \\}");
}

TEST(BTreeTest, ParentOfElevenIsDividedFiveSixBeforeACut) {
  BTree<CountElem> t;
  // These runs are contiguous, yet CountElem does not join them, which is what gives the root
  // eleven separate leaves.
  for (uint32_t i = 0; i < 11; ++i) t.push(IdRun{i * 10, 10});
  NodeIndex root = t.root();
  ASSERT_EQ(node_of(t, root).children.size(), 11u);
  // Unit 55 falls in the sixth run, units 50 to 59. After a division into 5 and 6 that leaf is the
  // first of the sibling, so the cursor's parent changes before the cut is made.
  LeafIndex sixth = leaf_at(t, 55);
  t.insert_at_cursor(BTreeCursor{sixth, 3}, IdRun{1000, 1});
  t.check();
  EXPECT_EQ(t.root(), root);
  // 5 stay; the sibling took 6, then the cut and the new leaf: 8.
  EXPECT_EQ(child_counts(t, root), (std::vector<size_t>{5, 8}));
  EXPECT_EQ(t.root_cache(), 111);
}

// The root itself is what overflows: its twelve leaves move down into two nodes below it, and the
// root keeps its handle. The cursor returned by the push has to stay right although its leaf
// changed parents.
TEST(BTreeTest, TwelfthChildDividesTheNodeSixSix) {
  BTree<CountElem> t;
  for (uint32_t i = 0; i < 11; ++i) t.push(IdRun{i, 1});
  NodeIndex root = t.root();
  BTreeCursor c = t.push(IdRun{11, 1});
  t.check();
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(child_counts(t, root), (std::vector<size_t>{6, 6}));
  // The new leaf is the last of the sibling, still at offset 0.
  const InternalNode<CountElem>& sibling = node_of(t, node_of(t, root).children[1].index);
  EXPECT_EQ(sibling.children.back().index, NodeIndex(c.leaf));
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(node_of(t, root).children[1].cache, 6);
}

TEST(BTreeTest, SplittingANodeUnderARootWithRoom) {
  for (size_t count : {10u, 11u}) {
    std::vector<IdRun> elems;
    for (uint32_t i = 0; i < 30; ++i) elems.push_back(IdRun{i, 1});
    BTree<CountElem> t = BTree<CountElem>::from_elements(elems);  // three nodes of 10
    // Unit 15 starts a leaf in the middle node, which holds units 10 to 19. At offset 0 a leaf
    // goes in front without a cut, so the node reaches 11 and is not yet divided.
    if (count == 11) t.insert_at_cursor(BTreeCursor{leaf_at(t, 15), 0}, IdRun{99, 1});
    NodeIndex root = t.root();
    NodeIndex middle = node_of(t, root).children[1].index;
    NodeIndex third = node_of(t, root).children[2].index;
    ASSERT_EQ(node_of(t, middle).children.size(), count);
    std::vector<IdRun> before = elems_of(t);
    int64_t total = t.root_cache();
    // Called directly, with no insertion around it, so the order of the elements and the total
    // must come out exactly as before.
    t.split_internal_node(middle);
    t.check();
    EXPECT_EQ(elems_of(t), before);
    EXPECT_EQ(t.root_cache(), total);
    const InternalNode<CountElem>& r = node_of(t, root);
    ASSERT_EQ(r.children.size(), 4u);
    EXPECT_EQ(r.children[1].index, middle);
    // For 11 children, 11 / 2 = 5 stay in the middle node and 6 go to the sibling.
    EXPECT_EQ(node_of(t, middle).children.size(), count / 2);  // of an odd count the sibling gets more
    EXPECT_EQ(node_of(t, r.children[2].index).children.size(), count - count / 2);
    EXPECT_EQ(r.children[1].cache + r.children[2].cache, int64_t(count));
    // The sibling takes slot 2, so the third node moves from 2 to 3; a stale slot would make its
    // parent's entry name another node.
    EXPECT_EQ(node_of(t, third).parent_slot, 3);
  }
}

// Splitting the root differs from splitting any other node: there is no parent to take a sibling,
// so both halves become new nodes under the same root, and every leaf's parent link has to be
// rewritten.
TEST(BTreeTest, RootSplitKeepsTheRootHandle) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < 10; ++i) elems.push_back(IdRun{i, 2});
  BTree<CountElem> t = BTree<CountElem>::from_elements(elems);
  NodeIndex root = t.root();
  std::vector<NodeIndex> former;
  for (const auto& c : node_of(t, root).children) former.push_back(c.index);
  t.split_internal_node(root);
  t.check();
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.root_cache(), 20);
  const InternalNode<CountElem>& r = node_of(t, root);
  ASSERT_EQ(r.children.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const InternalNode<CountElem>& half = node_of(t, r.children[i].index);
    EXPECT_EQ(half.parent, std::optional<NodeIndex>(root));
    EXPECT_EQ(half.parent_slot, i);
    EXPECT_EQ(half.children.size(), 5u);
  }
  // Leaves 0 to 4 belong to the first half and 5 to 9 to the second, hence i / 5.
  for (size_t i = 0; i < former.size(); ++i) {
    EXPECT_EQ(NodeIndex::internal(t.get_leaf(LeafIndex::from_node(former[i]))->parent), r.children[i / 5].index);
  }
}

TEST(BTreeTest, GrowsOneLevelAtATime) {
  BTree<CountElem> t;
  NodeIndex root = t.root();
  size_t h = 1;
  for (uint32_t i = 0; i < 3000; ++i) {
    t.push(IdRun{i, 1});
    size_t now = height(t);
    // One push may divide nodes all the way up, but that adds at most one level, at the root.
    ASSERT_LE(now, h + 1);
    h = now;
    ASSERT_EQ(t.root(), root);
  }
  t.check();
  // A twelfth child divides a node, so three levels hold at most 11 * 11 * 11 = 1331 leaves, and
  // 3000 need a fourth.
  EXPECT_GE(h, 4u);
  EXPECT_LT(max_children(t), kMaxChildren);
}

TEST(BTreeTest, ResetParentSlotsOutsideTheListChangesNothing) {
  std::vector<IdRun> elems(30, IdRun{1, 1});
  BTree<CountElem> t = BTree<CountElem>::from_elements(elems);
  NodeIndex first_leaf_parent = node_of(t, t.root()).children[0].index;
  // Thirty elements give the root three children in slots 0 to 2, so a start of 3 is just past the
  // last one.
  t.reset_parent_slots(t.root(), 3);
  t.reset_parent_slots(first_leaf_parent, 0);  // leaves carry no slot
  t.check();
}

TEST(BTreeTest, PushAndInsertIntoEmptyTrees) {
  BTree<SpanElem> t;
  BTreeCursor c = t.push(IdRun{1, 4});
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(t.root_cache(), 4);
  // 1 + 4 = 5, so the run continues the last leaf. The cursor names that leaf at its old length,
  // 4, and both the child entry and the root cache must rise to 6.
  BTreeCursor merged = t.push(IdRun{5, 2});
  EXPECT_EQ(merged, (BTreeCursor{c.leaf, 4}));
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(node_of(t, t.root()).children[0].cache, 6);
  EXPECT_EQ(t.root_cache(), 6);

  BTree<SpanElem> u;
  // Position 5 lies beyond an empty tree; the insertion still succeeds and creates the first leaf.
  InsertResult r = u.insert<LenFinder<SpanElem>>(5, IdRun{1, 1});
  EXPECT_EQ(u.first_leaf(), std::optional<LeafIndex>(r.cursor.leaf));
  EXPECT_TRUE(r.split_leaves.empty());
}

// Runs of length 1 only, which never join: what insert_unit_leaf needs.
struct UnitElem : CountElem {
  static constexpr bool kUnitLeaves = true;
};

TEST(BTreeTest, UnitLeafInsertMatchesInsertByQuery) {
  // Into trees of n leaves at every place, one past the end included (the
  // general way), with enough leaves ahead of time to divide nodes and the
  // root.
  for (uint32_t n : {0u, 1u, 11u, 12u, 60u, 133u}) {
    // The same insertion is made in two equal trees, and the query-based one serves as the
    // reference. With n = 11 the new leaf is the root's twelfth child, so the shortcut has to
    // divide the root by itself.
    for (uint32_t at = 0; at <= n; ++at) {
      BTree<UnitElem> fast;
      BTree<UnitElem> general;
      for (uint32_t i = 0; i < n; ++i) {
        fast.push(IdRun{i, 1});
        general.push(IdRun{i, 1});
      }
      LeafIndex leaf = fast.insert_unit_leaf<LenFinder<UnitElem>>(at, IdRun{1000, 1});
      general.insert<LenFinder<UnitElem>>(at, IdRun{1000, 1});
      fast.check();
      ASSERT_EQ(elems_of(fast), elems_of(general)) << n << " " << at;
      // Equal contents alone would not show that nodes were divided alike; equal node counts
      // narrow that down.
      EXPECT_EQ(fast.internal_node_count(), general.internal_node_count()) << n << " " << at;
      EXPECT_EQ(fast.get_elem(leaf)->first, 1000u);
      EXPECT_EQ(fast.root_cache(), static_cast<int64_t>(n) + 1);
    }
  }
}

TEST(BTreeTest, InsertManyWithoutACursor) {
  struct Case {
    const char* name;
    std::vector<IdRun> tree;  // pushed first
    std::vector<IdRun> inserted;
    // Bulk input is joined in pairs, not into the longest runs: of {1, 1}, {2, 1}, {3, 1} the
    // first two become {1, 2} and the third stays alone. A maintainer must not expect a fully
    // merged result.
    std::vector<IdRun> after;
  } cases[] = {
      {"nothing", {{1, 1}}, {}, {{1, 1}}},
      {"one element is pushed", {{1, 1}}, {{50, 1}}, {{1, 1}, {50, 1}}},
      {"two that join are pushed", {{1, 1}}, {{50, 1}, {51, 1}}, {{1, 1}, {50, 2}}},
      {"three joinable become two", {}, {{1, 1}, {2, 1}, {3, 1}}, {{1, 2}, {3, 1}}},
      {"four joinable become two", {}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{1, 2}, {3, 2}}},
      {"a loner between pairs", {}, {{1, 1}, {2, 1}, {50, 1}, {3, 1}, {4, 1}}, {{1, 2}, {50, 1}, {3, 2}}},
  };
  for (const Case& c : cases) {
    BTree<SpanElem> t;
    for (const IdRun& r : c.tree) t.push(r);
    t.insert_many_at_cursor(std::nullopt, c.inserted);
    t.check();
    EXPECT_EQ(elems_of(t), c.after) << c.name;
  }
  BTree<SpanElem> t;
  t.push(IdRun{1, 1});
  // {10, 1} and {20, 1} do not join, so more than one element remains. Without a cursor that is
  // accepted only for an empty tree, whereas the joining pair in the table could simply be pushed.
  EXPECT_DEATH(t.insert_many_at_cursor(std::nullopt, runs({{10, 1}, {20, 1}})),
               "Cursor must be provided when tree is not empty");
}

TEST(BTreeTest, InsertManyAtACursor) {
  struct Case {
    const char* name;
    std::vector<IdRun> tree;
    size_t pos;  // unit position of the cursor (a query)
    std::vector<IdRun> inserted;
    std::vector<IdRun> after;
  } cases[] = {
      // Offset 0 of a second child: the leading run joins the previous leaf.
      {"into the previous leaf", {{10, 2}, {20, 2}}, 2, {{12, 1}, {13, 1}, {70, 1}}, {{10, 4}, {70, 1}, {20, 2}}},
      {"inside: cut, lead joins the left part", {{10, 6}}, 2, {{12, 1}, {40, 1}, {41, 1}}, {{10, 3}, {40, 2}, {12, 4}}},
      // The very end: the lead joins the last leaf and the rest follow it in
      // order, behind what joined.
      {"at the end after joining the last leaf",
       {{10, 2}},
       2,
       {{12, 1}, {50, 1}, {60, 1}},
       {{10, 3}, {50, 1}, {60, 1}}},
      {"at the end, nothing joins", {{10, 2}}, 2, {{30, 1}, {50, 1}}, {{10, 2}, {30, 1}, {50, 1}}},
  };
  for (const Case& c : cases) {
    BTree<SpanElem> t;
    // On the first pass the tree is empty and end_cursor() yields nothing, which is allowed there.
    for (const IdRun& r : c.tree) t.insert_many_at_cursor(t.end_cursor(), {r});  // separate leaves
    // On the boundary between two leaves the query names offset 0 of the later one; past the last
    // leaf it names that leaf's end. In the cut row, {10, 6} becomes {10, 2} and {12, 4}, {12, 1}
    // extends the left part to {10, 3}, and {40, 1} with {41, 1} forms {40, 2} between them.
    BTreeCursor at = t.query<LenFinder<SpanElem>>(c.pos).first->cursor;
    t.insert_many_at_cursor(at, c.inserted);
    t.check();
    EXPECT_EQ(elems_of(t), c.after) << c.name;
  }
}

TEST(BTreeTest, InsertManyAtTheFirstChildDoesNotReachIntoTheNodeBefore) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < 11; ++i) elems.push_back(IdRun{i * 10, 2});
  BTree<SpanElem> t = BTree<SpanElem>::from_elements(elems);  // nodes of 10 and 1
  BTreeCursor at{leaf_at(t, 20), 0};                          // the first (only) child of the second node
  ASSERT_EQ(*t.get_elem(at.leaf), (IdRun{100, 2}));
  // {92, 1} and {93, 1} join each other into {92, 2}, which would also continue {90, 2}. That leaf
  // is the last of the node before, though, and only a previous leaf under the same parent is
  // tried, so the two stay apart.
  t.insert_many_at_cursor(at, runs({{92, 1}, {93, 1}, {70, 1}}));
  t.check();
  std::vector<IdRun> got = elems_of(t);
  std::vector<IdRun> tail(got.end() - 4, got.end());
  EXPECT_EQ(tail, runs({{90, 2}, {92, 2}, {70, 1}, {100, 2}}));
}

// Bulk building fills nodes with 10 children, below the limit, and puts what is left over in a
// last, smaller node. For 101 elements that gives 11 nodes above the leaves, which in turn need
// two nodes above them, 10 and 1, and so a height of 3.
TEST(BTreeTest, BulkShapes) {
  struct Case {
    size_t n;
    std::vector<size_t> root_children;  // child counts of the root's children (empty: leaves under the root)
    size_t root_count;
    size_t height;
  } cases[] = {
      {0, {}, 0, 1},        {10, {}, 10, 1},
      {11, {10, 1}, 2, 2},  {100, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 10, 2},
      {101, {10, 1}, 2, 3},
  };
  for (const Case& c : cases) {
    std::vector<IdRun> elems;
    // Lengths run 1, 2, 3 in turn, so a cache that counted leaves instead of adding lengths would
    // not pass for long inputs.
    for (uint32_t i = 0; i < c.n; ++i) elems.push_back(IdRun{i, 1 + i % 3});
    BTree<CountElem> t = BTree<CountElem>::from_elements(elems);
    t.check();
    EXPECT_EQ(elems_of(t), elems) << c.n;
    EXPECT_EQ(height(t), c.height) << c.n;
    const InternalNode<CountElem>& r = node_of(t, t.root());
    EXPECT_EQ(r.children.size(), c.root_count) << c.n;
    // At height 1 the root's children are leaves, which child_counts cannot read.
    if (c.height > 1) {
      EXPECT_EQ(child_counts(t, t.root()), c.root_children) << c.n;
    }
    int64_t total = 0;
    for (const IdRun& e : elems) total += e.len;
    EXPECT_EQ(t.root_cache(), total);
    for (size_t i = 0; i < r.children.size() && c.height > 1; ++i) {
      EXPECT_EQ(node_of(t, r.children[i].index).parent_slot, i);
    }
    // A push lands behind the last element, in a node with room.
    t.push(IdRun{999, 1});
    t.check();
    EXPECT_EQ(elems_of(t).back(), (IdRun{999, 1}));
  }
}

TEST(BTreeTest, InsertManyIntoAnEmptyTreeBuildsInBulk) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < 250; ++i) elems.push_back(IdRun{i * 10, 3});
  BTree<SpanElem> t;
  t.insert_many_at_cursor(std::nullopt, elems);
  t.check();
  EXPECT_EQ(elems_of(t), elems);
  // The runs leave gaps, so none join: 250 * 3 = 750.
  EXPECT_EQ(t.root_cache(), 750);
  EXPECT_LT(max_children(t), kMaxChildren);
}

// Leaves never move: every handle held by a caller keeps naming its element
// while other leaves come and go and nodes divide, merge and collapse.
TEST(BTreeTest, LeafHandlesSurviveOtherEdits) {
  BTree<CountElem> t;
  std::vector<std::pair<LeafIndex, IdRun>> held;
  uint32_t id = 0;
  for (int i = 0; i < 600; ++i) {
    IdRun r{id++, 1};
    // The tree holds i units at this point and the remainder lies in 0 to i, so every position is
    // valid, the end included.
    held.emplace_back(t.insert<LenFinder<CountElem>>((i * 7919) % (i + 1), r).cursor.leaf, r);
  }
  std::vector<LeafIndex> others;
  for (int round = 0; round < 2000; ++round) {
    // Two rounds in three insert and the third removes: 1334 insertions against 666 removals, so
    // nodes are both divided and emptied along the way.
    if (round % 3 != 2) {
      others.push_back(
          t.insert<LenFinder<CountElem>>((round * 104729) % (t.root_cache() + 1), IdRun{id++, 1}).cursor.leaf);
    } else if (!others.empty()) {
      t.remove_leaf(others[(round * 31) % others.size()]);
      // Must erase the very index just removed, or a dead handle would stay in the list and a live
      // one would be lost.
      others.erase(others.begin() + (round * 31) % others.size());
    }
  }
  for (LeafIndex l : others) t.remove_leaf(l);
  t.check();
  for (const auto& [leaf, elem] : held) {
    // A handle whose leaf is gone yields null, so this has to stop the test before the dereference
    // below.
    ASSERT_NE(t.get_elem(leaf), nullptr);
    EXPECT_EQ(*t.get_elem(leaf), elem);
  }
}

// The root is never freed: its handle stays through growth by splits and
// shrinking by removals, collapses and drains down to an empty tree.
TEST(BTreeTest, RootHandleIsStable) {
  BTree<CountElem> t;
  NodeIndex root = t.root();
  std::vector<LeafIndex> leaves;
  for (uint32_t i = 0; i < 2000; ++i) leaves.push_back(t.push(IdRun{i, 1}).leaf);
  ASSERT_GE(height(t), 4u);
  for (size_t i = 0; i < 1500; ++i) t.remove_leaf(leaves[i]);
  t.check();
  EXPECT_EQ(t.root(), root);
  {
    // 500 unit leaves remain, and the drain covers positions 10 up to 400. The inner block ends
    // the Drain before the tree is checked.
    Drain<CountElem> d = t.drain(t.query<LenFinder<CountElem>>(10).first, t.query<LenFinder<CountElem>>(400).first);
  }
  t.check();
  EXPECT_EQ(t.root(), root);
  // The drain already took many of these leaves, so remove_leaf is also called here with handles
  // that no longer name one, and the tree must still end up empty.
  for (size_t i = 1500; i < 2000; ++i) t.remove_leaf(leaves[i]);
  t.check();
  EXPECT_EQ(t.root(), root);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  EXPECT_EQ(t.internal_node_count(), 1u);
  EXPECT_EQ(t.leaf_count(), 0u);
}

TEST(BTreeTest, CloneSharesNothing) {
  BTree<CountElem> t;
  for (uint32_t i = 0; i < 200; ++i) t.push(IdRun{i, 2});
  BTree<CountElem> c = t.clone();
  LeafIndex first = *t.first_leaf();
  // Removing from the original after cloning shows the separation: the clone keeps its total of
  // 200 * 2 = 400 and its first element.
  t.remove_leaf(first);
  c.check();
  EXPECT_EQ(c.root_cache(), 400);
  EXPECT_EQ(*c.get_elem(first), (IdRun{0, 2}));  // the same handles name the same leaves
  EXPECT_EQ(t.get_elem(first), nullptr);
}

}  // namespace
}  // namespace kelp
