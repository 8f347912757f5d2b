/*
 * Checks the small building blocks of the tree: handles that carry a leaf or internal kind, the
 * nodes' child lists, and the path of steps through the tree. Unwrapping a handle as the wrong
 * kind, overfilling a node or removing a bad range must end the process with a set message. The
 * diagnostic texts are compared in full, so any change in spacing or field order shows up here.
 */
#include "kelp/btree/node_index.h"

#include <gtest/gtest.h>

#include "kelp/btree/node_path.h"
#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

TEST(NodeIndexTest, KindIsPartOfEquality) {
  // The same slot and generation serve for both kinds, so only the kind can tell the handles
  // apart. A different generation in the same slot also makes a different handle.
  ArenaIndex a{3, 1};
  EXPECT_EQ(NodeIndex::leaf(a), NodeIndex::leaf(a));
  EXPECT_NE(NodeIndex::leaf(a), NodeIndex::internal(a));
  EXPECT_NE(NodeIndex::leaf(a), NodeIndex::leaf(ArenaIndex{3, 2}));
  EXPECT_EQ(NodeIndex::internal(a).unwrap_internal(), a);
  EXPECT_EQ(NodeIndex::leaf(a).unwrap_leaf(), a);
  EXPECT_EQ(NodeIndex(LeafIndex(a)), NodeIndex::leaf(a));
  EXPECT_EQ(LeafIndex::from_node(NodeIndex::leaf(a)), LeafIndex(a));
}

TEST(NodeIndexDeathTest, UnwrapTheOtherKind) {
  EXPECT_DEATH(NodeIndex::internal(ArenaIndex{0, 1}).unwrap_leaf(), "unwrap_leaf on internal node");
  EXPECT_DEATH(NodeIndex::leaf(ArenaIndex{0, 1}).unwrap_internal(), "unwrap_internal on leaf node");
  // Converting an internal handle to a LeafIndex is refused with the same message as unwrap_leaf.
  EXPECT_DEATH(LeafIndex::from_node(NodeIndex::internal(ArenaIndex{0, 1})), "unwrap_leaf on internal node");
}

TEST(NodeIndexTest, DiagnosticForms) {
  ArenaIndex a{3, 1};
  EXPECT_EQ(NodeIndex::leaf(a).debug_string(), "Leaf(Index { slot: 3, generation: Generation(1) })");
  EXPECT_EQ(NodeIndex::internal(a).debug_string(), "Internal(Index { slot: 3, generation: Generation(1) })");
  EXPECT_EQ(LeafIndex(a).debug_string(), "LeafIndex(Index { slot: 3, generation: Generation(1) })");
  // RunElem's cache prints like the delta rope's Len.
  Child<RunElem> c{NodeIndex::leaf(a), RunCache{4, 4}};
  EXPECT_EQ(
      c.debug_string(),
      "Child { index: Leaf(Index { slot: 3, generation: Generation(1) }), cache: Len { data_len: 4, delta_len: 4 } }");
  EXPECT_EQ((Idx{NodeIndex::internal(ArenaIndex{0, 1}), 0}).debug_string(),
            "Idx { arena: Internal(Index { slot: 0, generation: Generation(1) }), arr: 0 }");
  LeafNode<CountElem> l{IdRun{5, 2}, ArenaIndex{1, 2}};
  EXPECT_EQ(l.debug_string(),
            "LeafNode { elem: Count { first: 5, len: 2 }, parent: Index { slot: 1, generation: Generation(2) } }");
}

TEST(NodeIndexTest, InternalNodePredicates) {
  InternalNode<CountElem> n;
  EXPECT_TRUE(n.is_empty());
  // A node without children counts as one that holds leaves, so code that asks this must not take
  // it as proof that a child exists.
  EXPECT_TRUE(n.is_child_leaf());
  EXPECT_FALSE(n.is_full());
  // Real slots run from 0 to 11, so the starting value cannot be confused with one.
  EXPECT_EQ(n.parent_slot, 255);
  for (uint32_t i = 0; i < 12; ++i) n.children.push_back(Child<CountElem>{NodeIndex::internal(ArenaIndex{i, 1}), 1});
  EXPECT_TRUE(n.is_full());
  EXPECT_FALSE(n.is_child_leaf());
  // The refused child is part of the message. The pattern is a regular expression, hence the
  // escaped brace, and a default Child prints as a leaf.
  EXPECT_DEATH(n.children.push_back(Child<CountElem>{}), "at most 12 children; refused Child \\{ index: Leaf");
}

TEST(NodeIndexTest, RemoveChildren) {
  auto make = [] {
    InternalNode<CountElem> n;
    // Each child's cache equals its slot number, so the loop over the cases can tell whether
    // handle and cache were moved together.
    for (uint32_t i = 0; i < 6; ++i) n.children.push_back(Child<CountElem>{NodeIndex::leaf(ArenaIndex{i, 1}), i});
    return n;
  };
  auto slots = [](const InternalNode<CountElem>& n) {
    std::vector<uint32_t> out;
    for (const auto& c : n.children) out.push_back(c.index.arena_index().slot);
    return out;
  };
  struct Case {
    size_t start, end;
    std::vector<uint32_t> left;
  } cases[] = {
      {2, 2, {0, 1, 2, 3, 4, 5}},
      {2, 3, {0, 1, 3, 4, 5}},
      {0, 6, {}},
      {1, 4, {0, 4, 5}},
  };
  // Ranges are half open: {1, 4} removes children 1, 2 and 3, and {2, 2} removes none. Each case
  // gets a fresh node.
  for (const Case& c : cases) {
    InternalNode<CountElem> n = make();
    n.remove_children(c.start, c.end);
    EXPECT_EQ(slots(n), c.left) << c.start << ".." << c.end;
    for (const auto& ch : n.children) EXPECT_EQ(ch.cache, int64_t{ch.index.arena_index().slot});
  }
  InternalNode<CountElem> n = make();
  // An end past the 6 children and a start after the end are refused with the same message.
  EXPECT_DEATH(n.remove_children(2, 7), "index out of bounds");
  EXPECT_DEATH(n.remove_children(3, 2), "index out of bounds");
}

TEST(NodePathTest, GrowsBeyondTenSteps) {
  NodePath p;
  // Slot and arr both carry the step number, so a step that is lost or out of place as the path
  // grows is noticed.
  for (uint8_t i = 0; i < 25; ++i) p.push_back(Idx{NodeIndex::leaf(ArenaIndex{i, 1}), i});
  ASSERT_EQ(p.size(), 25u);
  NodePath copy = p;
  for (uint8_t i = 0; i < 25; ++i) EXPECT_EQ(copy[i].arr, i);
  copy.reverse();
  EXPECT_EQ(copy[0].arr, 24);
  copy.pop_back();
  // Reversed, the copy runs from 24 down to 0. Dropping the last step removes 0 and leaves 1 at
  // the back, while p keeps its own order.
  EXPECT_EQ(copy.back().arr, 1);
  EXPECT_FALSE(copy == p);
}

}  // namespace
}  // namespace kelp
