// Queries by cached lengths, cursor moves and comparison, node paths,
// same-level neighbours and iteration.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

using Tree = BTree<CountElem>;
using Q = LenFinder<CountElem>;

// Elements of the given lengths, ids counting units from 0.
Tree of_lengths(const std::vector<uint32_t>& lens) {
  std::vector<IdRun> elems;
  uint32_t at = 0;
  for (uint32_t len : lens) {
    elems.push_back(IdRun{at, len});
    at += len;
  }
  return Tree::from_elements(elems);
}

// The unit a cursor stands before (ids count units, so the id is the position).
uint32_t unit_at(const Tree& t, BTreeCursor c) { return t.get_elem(c.leaf)->first + static_cast<uint32_t>(c.offset); }

TEST(BTreeQueryTest, EmptyTree) {
  Tree t;
  EXPECT_FALSE(t.query<Q>(0).first.has_value());
  EXPECT_FALSE(t.range(0, 0).has_value());
  EXPECT_FALSE(t.last_path().has_value());
  EXPECT_FALSE(t.iter().next().has_value());
  EXPECT_EQ(t.path_to_node(t.root()).size(), 1u);
  EXPECT_EQ(t.path_to_node(t.root())[0], (Idx{t.root(), 0}));
}

TEST(BTreeQueryTest, LengthQueries) {
  Tree t = of_lengths({3, 0, 4, 0});
  struct Case {
    uint64_t target;
    uint32_t first;  // the element found
    size_t offset;
    bool found;
  } cases[] = {
      {0, 0, 0, true},  {2, 0, 2, true},  {3, 3, 0, true},  // a child's end lands in the next non-empty child
      {6, 3, 3, true},  {7, 7, 0, false},  // the total: the last leaf (empty here), offset from its start
      {9, 7, 2, false},
  };
  for (const Case& c : cases) {
    auto [r, state] = t.query<Q>(c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(t.get_elem(r->cursor.leaf)->first, c.first) << c.target;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.target;
    EXPECT_EQ(r->found, c.found) << c.target;
    EXPECT_FALSE(state.parent.has_value());  // the leaves hang under the root
  }
  Tree u = of_lengths({3, 4});
  auto [r, state] = u.query<Q>(7);
  EXPECT_EQ(r->cursor.offset, 4u);  // the end of the last leaf, not found
  EXPECT_FALSE(r->found);
  EXPECT_EQ(u.query<Q>(8).first->cursor.offset, 5u);
  EXPECT_EQ(state.slot, 1);
}

TEST(BTreeQueryTest, QueryStateNamesTheLeafParent) {
  Tree t = of_lengths(std::vector<uint32_t>(40, 1));
  auto [r, state] = t.query<Q>(25);
  ASSERT_TRUE(state.parent.has_value());
  EXPECT_EQ(*state.parent, t.get_leaf(r->cursor.leaf)->parent);
  EXPECT_EQ(state.slot, 5);
  auto range = t.range(5, 25);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(unit_at(t, range->first.cursor), 5u);
  EXPECT_EQ(unit_at(t, range->second.cursor), 25u);
}

TEST(BTreeQueryTest, CursorNext) {
  // Two leaf-level nodes: the first ends with an empty element.
  std::vector<uint32_t> lens(11, 2);
  lens[9] = 0;
  Tree t = of_lengths(lens);
  BTreeCursor c = t.query<Q>(0).first->cursor;
  // Every unit in turn, across leaves, the empty one and the node boundary.
  for (uint32_t u = 1; u < 20; ++u) {
    std::optional<BTreeCursor> n = t.cursor_next(c);
    ASSERT_TRUE(n.has_value()) << u;
    EXPECT_EQ(unit_at(t, *n), u);
  }
  EXPECT_FALSE(t.cursor_next(c).has_value());  // the last unit
  // A cursor at the end of the first node's last non-empty leaf moves one
  // unit into the next node, not to its start.
  BTreeCursor end_of_node{t.query<Q>(16).first->cursor.leaf, 2};
  ASSERT_EQ(t.get_elem(end_of_node.leaf)->first, 16u);
  std::optional<BTreeCursor> moved = t.cursor_next(end_of_node);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(unit_at(t, *moved), 19u);
  EXPECT_EQ(moved->offset, 1u);
}

TEST(BTreeQueryTest, CompareAndPreferLeft) {
  Tree t = of_lengths(std::vector<uint32_t>(150, 2));  // three levels
  BTreeCursor a = t.query<Q>(10).first->cursor;
  BTreeCursor b = t.query<Q>(11).first->cursor;
  BTreeCursor far = t.query<Q>(290).first->cursor;
  EXPECT_EQ(t.compare_pos(a, b), std::strong_ordering::less);
  EXPECT_EQ(t.compare_pos(b, a), std::strong_ordering::greater);
  EXPECT_EQ(t.compare_pos(a, a), std::strong_ordering::equal);
  EXPECT_EQ(t.compare_pos(far, a), std::strong_ordering::greater);
  EXPECT_EQ(t.compare_pos(a, t.query<Q>(12).first->cursor), std::strong_ordering::less);
  std::optional<BTreeCursor> left = t.prefer_left(a);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(t.get_elem(left->leaf)->first, 8u);
  EXPECT_EQ(left->offset, 2u);
  EXPECT_EQ(t.prefer_left(b), std::optional<BTreeCursor>(b));
  EXPECT_FALSE(t.prefer_left(t.query<Q>(0).first->cursor).has_value());
}

TEST(BTreeQueryTest, VisitPreviousCachesSumsToThePosition) {
  Tree t = of_lengths(std::vector<uint32_t>(150, 2));
  for (uint64_t pos : {0u, 1u, 19u, 20u, 157u, 299u}) {
    BTreeCursor c = t.query<Q>(pos).first->cursor;
    uint64_t sum = 0;
    t.visit_previous_caches(c, [&](const auto& x, auto&&... offset) {
      if constexpr (sizeof...(offset) == 0) {
        sum += x;
      } else {
        sum += (offset + ...);
      }
    });
    EXPECT_EQ(sum, pos);
  }
}

TEST(BTreeQueryTest, FirstLastAndNeighbours) {
  Tree t = of_lengths(std::vector<uint32_t>(21, 1));  // nodes of 10, 10, 1
  EXPECT_EQ(t.get_elem(*t.first_leaf())->first, 0u);
  EXPECT_EQ(t.get_elem(*t.last_leaf())->first, 20u);
  EXPECT_EQ(t.end_cursor()->offset, 1u);
  EXPECT_FALSE(t.next_same_level_node(t.root()).has_value());
  EXPECT_FALSE(t.next_same_level_node(*t.last_leaf()).has_value());
  EXPECT_FALSE(t.prev_same_level_node(*t.first_leaf()).has_value());
  LeafIndex ninth = t.query<Q>(9).first->cursor.leaf;  // the last child of the first node
  std::optional<NodeIndex> next = t.next_same_level_node(ninth);
  EXPECT_EQ(t.get_elem(LeafIndex::from_node(*next))->first, 10u);
  EXPECT_EQ(t.get_elem(t.prev_leaf_start(LeafIndex::from_node(*next))->leaf)->first, 9u);
  EXPECT_EQ(t.get_elem(t.next_leaf_start(ninth)->leaf)->first, 10u);
  NodeIndex first_node = t.get_internal(t.root().arena_index())->children[0].index;
  EXPECT_EQ(t.next_same_level_node(first_node), t.get_internal(t.root().arena_index())->children[1].index);
}

TEST(BTreeQueryTest, Paths) {
  Tree t = of_lengths(std::vector<uint32_t>(150, 1));
  LeafIndex l = t.query<Q>(123).first->cursor.leaf;
  NodePath p = t.path_to_node(l);
  ASSERT_EQ(p.size(), 4u);  // root, mid node, leaf-level node, leaf
  EXPECT_EQ(p[0], (Idx{t.root(), 0}));
  EXPECT_EQ(p[1].arr, 1);
  EXPECT_EQ(p[2].arr, 2);
  EXPECT_EQ(p[3], (Idx{NodeIndex(l), 3}));
  NodePath single = p;
  EXPECT_FALSE(t.advance_path(single, 1));
  NodePath last = *t.last_path();
  EXPECT_EQ(t.get_elem(LeafIndex::from_node(last.back().arena))->first, 149u);
  NodePath stuck = last;
  EXPECT_FALSE(t.advance_path(stuck, stuck.size()));
  EXPECT_EQ(stuck, last);
  // Advancing the leaf step of a node's last leaf moves into the next node.
  NodePath q = t.path_to_node(t.query<Q>(9).first->cursor.leaf);
  ASSERT_TRUE(t.advance_path(q, q.size()));
  EXPECT_EQ(t.get_elem(LeafIndex::from_node(q.back().arena))->first, 10u);
  EXPECT_EQ(q.back().arr, 0);
}

TEST(BTreeQueryTest, Iteration) {
  Tree t = of_lengths(std::vector<uint32_t>(333, 3));
  uint32_t expect = 0;
  for (const IdRun& r : t.iter()) {
    EXPECT_EQ(r.first, expect);
    expect += 3;
  }
  EXPECT_EQ(expect, 999u);
  Tree small = of_lengths({1, 2, 3});
  EXPECT_EQ(elems_of(small), (std::vector<IdRun>{{0, 1}, {1, 2}, {3, 3}}));
}

// Trees built by inserts at random places, by pushes in order (nodes of six
// leaves, the walk climbing at every sixth node) and in one pass, of one
// bottom node up to several levels, and after removals: the walk yields
// every leaf once, in order, each item naming the leaf its element lives in.
TEST(BTreeQueryTest, IterationOfBuiltTrees) {
  enum Build { kRandom, kPushed, kBulk };
  for (Build build : {kRandom, kPushed, kBulk}) {
    for (size_t n : {1, 11, 12, 150, 5000, 40000}) {
      SCOPED_TRACE("build " + std::to_string(build) + ", elements " + std::to_string(n));
      std::mt19937_64 rng(n);
      Tree t;
      std::vector<uint32_t> model;
      std::vector<IdRun> bulk;
      for (uint32_t i = 0; i < n; ++i) {
        size_t pos = build == kRandom ? rng() % (model.size() + 1) : model.size();
        if (build == kRandom) t.insert<Q>(pos, IdRun{i, 1});
        if (build == kPushed) t.push(IdRun{i, 1});
        if (build == kBulk) bulk.push_back(IdRun{i, 1});
        model.insert(model.begin() + pos, i);
      }
      if (build == kBulk) t = Tree::from_elements(bulk);
      for (int pass = 0;; ++pass) {
        std::vector<uint32_t> seen;
        std::vector<LeafIndex> leaves;
        auto it = t.iter();
        while (auto item = it.next()) {
          EXPECT_EQ(t.get_elem(item->leaf), item->elem);
          seen.push_back(item->elem->first);
          leaves.push_back(item->leaf);
        }
        EXPECT_FALSE(it.next().has_value());
        ASSERT_EQ(seen, model);
        if (pass == 3) break;
        // Remove every third leaf, then walk again; the third time all but
        // a few, down to a root over leaves.
        for (size_t i = leaves.size(); i-- > 0;) {
          if (pass < 2 ? i % 3 == 1 : i >= 4) {
            t.remove_leaf(leaves[i]);
            model.erase(model.begin() + i);
          }
        }
        t.check();
      }
      EXPECT_EQ(model.size(), std::min<size_t>(n, 4));
    }
  }
}

TEST(BTreeQueryTest, RangeSlices) {
  Tree t = of_lengths(std::vector<uint32_t>(30, 4));
  auto slices = [&](std::optional<BTreeCursor> s, std::optional<RangeEnd> e) {
    std::vector<std::pair<int, int>> out;  // {start or -1, end or -1} per leaf
    auto it = t.iter_range(s, e);
    while (auto x = it.next()) out.emplace_back(x->start ? int(*x->start) : -1, x->end ? int(*x->end) : -1);
    return out;
  };
  BTreeCursor in5 = t.query<Q>(21).first->cursor;  // element 5, offset 1
  BTreeCursor in5b{in5.leaf, 3};
  EXPECT_EQ(slices(in5, RangeEnd{in5b, false}), (std::vector<std::pair<int, int>>{{1, 3}}));
  BTreeCursor start7 = t.query<Q>(28).first->cursor;  // element 7, offset 0
  EXPECT_EQ(slices(in5, RangeEnd{start7, false}), (std::vector<std::pair<int, int>>{{1, -1}, {-1, -1}}));
  EXPECT_EQ(slices(in5, RangeEnd{start7, true}), (std::vector<std::pair<int, int>>{{1, -1}, {-1, -1}, {-1, 0}}));
  EXPECT_EQ(slices(std::nullopt, std::nullopt).size(), 30u);
  EXPECT_EQ(slices(t.query<Q>(119).first->cursor, std::nullopt), (std::vector<std::pair<int, int>>{{3, 4}}));
  Tree empty;
  EXPECT_DEATH(empty.iter_range(std::nullopt, std::nullopt), "unbounded range of an empty B-tree");
}

// Paths longer than ten steps (a tree of millions of elements) work: each
// division of a root of two children adds a level.
TEST(BTreeQueryTest, DeepTrees) {
  Tree t = of_lengths({2, 2});
  for (int i = 0; i < 14; ++i) t.split_internal_node(t.root());
  t.check();
  ASSERT_EQ(t.path_to_node(*t.last_leaf()).size(), 16u);
  EXPECT_EQ(elems_of(t), (std::vector<IdRun>{{0, 2}, {2, 2}}));
  BTreeCursor c = t.query<Q>(1).first->cursor;
  EXPECT_EQ(unit_at(t, *t.cursor_next(c)), 2u);
  EXPECT_EQ(t.compare_pos(t.query<Q>(0).first->cursor, t.query<Q>(3).first->cursor), std::strong_ordering::less);
  t.insert<Q>(2, IdRun{100, 1});
  t.push(IdRun{200, 1});
  t.check();
  EXPECT_EQ(elems_of(t), (std::vector<IdRun>{{0, 2}, {100, 1}, {2, 2}, {200, 1}}));
  t.remove_leaf(*t.first_leaf());
  t.check();
  EXPECT_EQ(t.root_cache(), 4);
}

// Inserting by query below more levels than one descent keeps in mind falls
// back to the general insertion and still lands in place.
TEST(BTreeQueryTest, InsertBelowAVeryDeepPath) {
  Tree t = of_lengths({2, 2});
  for (int i = 0; i < 18; ++i) t.split_internal_node(t.root());
  ASSERT_EQ(t.path_to_node(*t.last_leaf()).size(), 20u);
  t.insert<Q>(2, IdRun{100, 1});
  t.insert<Q>(1, IdRun{200, 1});
  t.insert<Q>(6, IdRun{300, 1});
  t.check();
  EXPECT_EQ(elems_of(t), (std::vector<IdRun>{{0, 1}, {200, 1}, {1, 1}, {100, 1}, {2, 2}, {300, 1}}));
  EXPECT_EQ(t.root_cache(), 7);
}

}  // namespace
}  // namespace kelp
