// Updates in place: one leaf, the elements between two cursors, batches of
// ranges inside leaves, change marks; and prepending.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

// A span of the text tracker's kind: ids, a 16-bit deletion count, and while
// a difference is computed a second status. Visible when not deleted.
struct Status {
  // A count rather than a flag: a span deleted twice and restored once stands at 1 and stays
  // hidden, since only 0 counts as visible.
  uint16_t deleted = 0;
  bool operator==(const Status&) const = default;
};

struct Span {
  uint32_t first = 0;
  uint32_t len = 0;
  Status status;
  std::optional<Status> diff;
  bool operator==(const Span&) const = default;
};

// Serves as both the cache and the difference between two caches, so the fields are signed:
// deleting a visible span of 5 units gives a difference of -5.
struct SpanCache {
  int32_t len = 0;          // visible units
  int32_t changed_num = 0;  // spans carrying a diff status
  bool operator==(const SpanCache&) const = default;
};

// Element rules for a tree of spans. Joining is refused everywhere, so the pieces left by a cut
// stay separate leaves and the tests can count them exactly.
struct StatusSpan {
  using Elem = Span;
  using Cache = SpanCache;
  using CacheDiff = SpanCache;
  static constexpr bool uses_cache_diff = true;
  static size_t rle_len(const Span& s) { return s.len; }
  static bool try_insert(Span&, size_t, Span&) { return false; }
  static bool can_merge(const Span&, const Span&) { return false; }
  static void merge_right(Span&, Span&&) {}
  static void merge_left(Span&, Span&&) {}
  // The right part starts as a full copy, so both halves keep the same status and diff. It must be
  // taken before s is shortened: {4, 4} cut at 1 becomes {4, 1} and {5, 3}.
  static Span split(Span& s, size_t at) {
    Span right = s;
    right.first += static_cast<uint32_t>(at);
    right.len -= static_cast<uint32_t>(at);
    s.len = static_cast<uint32_t>(at);
    return right;
  }
  // Visibility depends on the status alone. A span of 5 with one recorded delete gives {5, 1},
  // while one that is really deleted gives {0, 0}.
  static SpanCache leaf_cache(const Span& s) {
    return SpanCache{s.status.deleted == 0 ? static_cast<int32_t>(s.len) : 0, s.diff.has_value() ? 1 : 0};
  }
  // Sums the children afresh and returns new minus old, the amount by which this node's own entry
  // further up is out of date.
  static SpanCache calc_cache_internal(SpanCache& c, std::span<const Child<StatusSpan>> children) {
    SpanCache sum;
    for (const auto& ch : children) {
      sum.len += ch.cache.len;
      sum.changed_num += ch.cache.changed_num;
    }
    // Has to come before c is overwritten, or the difference would be zero whatever changed.
    SpanCache diff{sum.len - c.len, sum.changed_num - c.changed_num};
    c = sum;
    return diff;
  }
  static SpanCache cache_to_diff(const SpanCache& c) { return c; }
  static void apply_cache_diff(SpanCache& c, const SpanCache& d) {
    c.len += d.len;
    c.changed_num += d.changed_num;
  }
  static void merge_cache_diff(SpanCache& d, const SpanCache& o) { apply_cache_diff(d, o); }
  static uint64_t cache_len(const SpanCache& c) { return static_cast<uint64_t>(c.len); }
  static std::string elem_debug(const Span& s) { return run_debug("Span", IdRun{s.first, s.len}); }
  static std::string cache_debug(const SpanCache& c) {
    return "Cache { len: " + std::to_string(c.len) + ", changed_num: " + std::to_string(c.changed_num) + " }";
  }
  // Returns whether any span counted here carried a diff, and zeroes the count in the same step.
  // The visible length is left alone.
  static bool take_changed_mark(SpanCache& c) {
    bool had = c.changed_num > 0;
    c.changed_num = 0;
    return had;
  }
  static void clear_changed_mark(Span& s) { s.diff.reset(); }
};

// A change of the deletion count, kept within 0 to 65535: a count that
// wrapped would bring deleted text back after 65,536 deletions.
uint16_t add_deletes(uint16_t count, int change) {
  // The sum is formed in int and narrowed only after clamping: 65535 + 1 is 65536 and becomes
  // 65535, and 0 - 1 becomes 0.
  return static_cast<uint16_t>(std::clamp(int{count} + change, 0, int{std::numeric_limits<uint16_t>::max()}));
}

struct DeleteChange {
  int change = 1;
  bool record = false;  // change the diff status instead of the status
};

// Changes exactly one of the two statuses. With record set, the visible length stays as it was and
// only the count of changed spans can move.
void apply_delete(Span& s, const DeleteChange& d) {
  if (d.record) {
    // The first recorded change starts from the current status, so diff holds a complete count and
    // not an increment: status 2 with a recorded +1 gives diff 3, and another +1 gives 4.
    if (!s.diff.has_value()) s.diff = s.status;
    s.diff->deleted = add_deletes(s.diff->deleted, d.change);
  } else {
    s.status.deleted = add_deletes(s.status.deleted, d.change);
  }
}

// One run of 10 is cut at 7 and at 3, and only the middle 4 units are changed. Both cursors name
// the same leaf, so the later cut goes first: after a cut at 3 that leaf would hold 3 units and
// offset 7 would lie past its end.
TEST(BTreeUpdateTest, BetweenCursorsInsideOneElement) {
  BTree<RunElem> t;
  t.push(Tagged{0, 10});
  BTreeCursor a = t.query<LenFinder<RunElem>>(3).first->cursor;
  BTreeCursor b{a.leaf, 7};
  NewLeaves made = t.update_between_cursors(a, b, [](Tagged& e) {
    // Read before the tag changes, because the callback reports the difference. Tag 0 to 2 over 4
    // units adds 8 to the weight and nothing to the length.
    RunCache before = RunElem::leaf_cache(e);
    e.tag = 2;
    return std::optional<RunCache>(RunElem::leaf_cache(e) - before);
  });
  t.check();
  EXPECT_EQ(made.size(), 2u);  // the end cut's leaf first
  EXPECT_EQ(*t.get_elem(made[0]), (Tagged{0, 3}));
  EXPECT_EQ(*t.get_elem(made[1]), (Tagged{2, 4}));
  EXPECT_EQ(elems_of(t), (std::vector<Tagged>{{0, 3}, {2, 4}, {0, 3}}));
  EXPECT_EQ(t.root_cache(), (RunCache{10, 8}));
}

// Positions 10 and 60 fall between runs of 2, so nothing is cut and no leaf is made. The range
// covers 50 of the 80 units, which is 25 runs, leaving 15 runs and 30 units.
TEST(BTreeUpdateTest, BetweenCursorsOnBoundariesAndEmptying) {
  BTree<CountElem> t;
  for (uint32_t i = 0; i < 40; ++i) t.push(IdRun{i * 2, 2});
  BTreeCursor a = t.query<LenFinder<CountElem>>(10).first->cursor;
  BTreeCursor b = t.query<LenFinder<CountElem>>(60).first->cursor;
  size_t visited = 0;
  NewLeaves made = t.update_between_cursors(a, b, [&](IdRun& r) {
    ++visited;
    // Taken while the length is still there, and widened before the minus because len is unsigned.
    int64_t d = -int64_t{r.len};
    r.len = 0;  // emptied: removed once all are updated
    return std::optional<int64_t>(d);
  });
  t.check();
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(visited, 25u);
  EXPECT_EQ(t.root_cache(), 30);
  EXPECT_EQ(t.leaf_count(), 15u);
  // Nothing reported: only the root's sum is recomputed.
  t.update_between_cursors(t.query<LenFinder<CountElem>>(0).first->cursor, *t.end_cursor(),
                           [](IdRun&) { return std::optional<int64_t>(); });
  t.check();
}

// All offsets refer to the element as it was before the batch. The ranges share the bounds 3 and
// 6, so two cuts are enough, and the range 0 to 9 then applies to all three pieces.
TEST(BTreeUpdateTest, BatchAppliesInOrderAndCutsOnce) {
  BTree<RunElem> t;
  BTreeCursor c = t.push(Tagged{1, 9});
  using U = LeafRangeUpdate<uint32_t>;
  // tag = tag * 10 + payload makes the order visible.
  std::vector<LeafIndex> made =
      t.update_leaves_batch(std::vector<U>{U{c.leaf, 3, 6, 2}, U{c.leaf, 3, 6, 3}, U{c.leaf, 0, 9, 4}},
                            [](Tagged& e, uint32_t p) { e.tag = e.tag * 10 + p; });
  t.check();
  // The middle piece goes 1, 12, 123, 1234, following the order of the batch; the outer pieces see
  // only the payload 4 and go from 1 to 14.
  EXPECT_EQ(elems_of(t), (std::vector<Tagged>{{14, 3}, {1234, 3}, {14, 3}}));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(*t.get_elem(made[0]), (Tagged{1234, 3}));
  EXPECT_EQ(*t.get_elem(made[1]), (Tagged{14, 3}));
  EXPECT_EQ(t.root_cache().weight, 14 * 6 + 1234 * 3);
}

TEST(BTreeUpdateDeathTest, BatchRangeBeyondTheElement) {
  BTree<RunElem> t;
  BTreeCursor c = t.push(Tagged{1, 4});
  // The statement runs in a child process, so the abort does not end the test run. The range 2 to
  // 5 has its end one past the 4 units of the element.
  EXPECT_DEATH(t.update_leaves_batch(std::vector<LeafRangeUpdate<int>>{{c.leaf, 2, 5, 0}}, [](Tagged&, int) {}),
               "assertion failed: range.len\\(\\) <= self.len\\(\\)");
}

TEST(BTreeUpdateTest, DeleteCountSaturates) {
  BTree<StatusSpan> t;
  BTreeCursor c = t.push(Span{0, 5, {}, std::nullopt});
  t.push(Span{5, 5, {}, std::nullopt});
  // One delete more than 16 bits can count, each over the whole span so that nothing is cut.
  std::vector<LeafRangeUpdate<DeleteChange>> deletes(65536, LeafRangeUpdate<DeleteChange>{c.leaf, 0, 5, {}});
  t.update_leaves_batch(deletes, apply_delete);
  t.check();
  EXPECT_EQ(t.get_elem(c.leaf)->status.deleted, 65535);
  EXPECT_EQ(t.root_cache().len, 5);  // the deleted text stays deleted
  t.update_leaves_batch(std::vector<LeafRangeUpdate<DeleteChange>>{{c.leaf, 0, 5, {-1, false}}}, apply_delete);
  // One restore takes 65535 to 65534, still not 0, so only the second span's 5 units are visible.
  EXPECT_EQ(t.root_cache().len, 5);
}

TEST(BTreeUpdateTest, RecordingLeavesTheStatusAndChangedMarksReset) {
  BTree<StatusSpan> t;
  std::vector<LeafIndex> leaves;
  for (uint32_t i = 0; i < 200; ++i) leaves.push_back(t.push(Span{i * 4, 4, {}, std::nullopt}).leaf);
  std::vector<LeafRangeUpdate<DeleteChange>> updates;
  // Picks the spans 0, 37, 74, 111, 148 and 185. Each is cut into 1, 2 and 1 units and only the
  // middle piece gets a diff, so the root counts 6 changed spans while all 800 units stay visible.
  for (size_t i = 0; i < 200; i += 37) updates.push_back({leaves[i], 1, 3, {1, true}});
  std::vector<LeafIndex> made = t.update_leaves_batch(updates, apply_delete);
  t.check();
  EXPECT_EQ(made.size(), 2 * updates.size());  // each span in three pieces
  EXPECT_EQ(t.root_cache(), (SpanCache{800, static_cast<int32_t>(updates.size())}));
  t.reset_changed_marks();
  t.check();  // the root cache's mark is cleared with the others
  EXPECT_EQ(t.root_cache().changed_num, 0);
  for (const Span& s : t.iter()) EXPECT_FALSE(s.diff.has_value());
  // The root's child entries hold caches of their own, so a cleared root cache alone would not
  // show that the marks below are gone.
  for (const auto& c : t.get_internal(t.root().arena_index())->children) EXPECT_EQ(c.cache.changed_num, 0);
}

// update_leaf on the middle leaf of three under one parent (SpanElem: runs
// that continue their ids join).
TEST(BTreeUpdateTest, UpdateLeafCases) {
  struct Case {
    const char* name;
    bool changed;
    std::optional<IdRun> set;  // the element afterwards; {x, 0} empties it
    std::optional<IdRun> first;
    std::optional<IdRun> second;
    // Whether the updated leaf still holds an element. It is true for an emptied leaf that a new
    // element has taken over.
    bool present;
    std::vector<IdRun> after;
    // Size of the returned list. It includes the next leaf when a new element joined it, but not
    // the updated leaf itself, even when that one is refilled.
    size_t new_leaves;
  } cases[] = {
      {"nothing", false, std::nullopt, std::nullopt, std::nullopt, true, {{0, 2}, {10, 2}, {20, 2}}, 0},
      {"emptied", true, IdRun{10, 0}, std::nullopt, std::nullopt, false, {{0, 2}, {20, 2}}, 0},
      {"emptied, one new takes its leaf",
       true,
       IdRun{10, 0},
       IdRun{50, 1},
       std::nullopt,
       true,
       {{0, 2}, {50, 1}, {20, 2}},
       0},
      {"emptied, two new: the second joins the next leaf",
       true,
       IdRun{10, 0},
       IdRun{50, 1},
       IdRun{19, 1},
       true,
       {{0, 2}, {50, 1}, {19, 3}},
       1},
      {"emptied, two new: the second gets a leaf",
       true,
       IdRun{10, 0},
       IdRun{50, 1},
       IdRun{60, 1},
       true,
       {{0, 2}, {50, 1}, {60, 1}, {20, 2}},
       1},
      {"empty new elements are ignored",
       true,
       std::nullopt,
       IdRun{70, 0},
       std::nullopt,
       true,
       {{0, 2}, {10, 2}, {20, 2}},
       0},
      {"a lone second counts as the first",
       true,
       std::nullopt,
       std::nullopt,
       IdRun{18, 2},
       true,
       {{0, 2}, {10, 2}, {18, 4}},
       1},
      {"one new joins the next leaf",
       true,
       std::nullopt,
       IdRun{18, 2},
       std::nullopt,
       true,
       {{0, 2}, {10, 2}, {18, 4}},
       1},
      {"two new never join",
       true,
       std::nullopt,
       IdRun{17, 1},
       IdRun{18, 2},
       true,
       {{0, 2}, {10, 2}, {17, 1}, {18, 2}, {20, 2}},
       2},
  };
  for (const Case& c : cases) {
    // The ids leave gaps (2 to 10, 12 to 20), so the three runs cannot join and the middle one has
    // a neighbour on each side.
    BTree<SpanElem> t;
    t.push(IdRun{0, 2});
    LeafIndex mid = t.insert_at_cursor(*t.end_cursor(), IdRun{10, 2}).cursor.leaf;
    t.insert_at_cursor(*t.end_cursor(), IdRun{20, 2});
    auto [present, made] = t.update_leaf(mid, [&](IdRun& r) {
      if (c.set.has_value()) r = *c.set;
      return LeafUpdateResult<IdRun>{c.changed, c.first, c.second};
    });
    t.check();
    EXPECT_EQ(present, c.present) << c.name;
    EXPECT_EQ(elems_of(t), c.after) << c.name;
    EXPECT_EQ(made.size(), c.new_leaves) << c.name;
  }
}

// The callback's flag alone decides whether caches are updated. Here the element holds 5 units
// while the root still says 3, so a callback that alters a length must report it.
TEST(BTreeUpdateTest, UnreportedChangeTouchesNoCache) {
  BTree<CountElem> t;
  BTreeCursor c = t.push(IdRun{0, 3});
  t.update_leaf(c.leaf, [](IdRun& r) {
    r.len = 5;
    return LeafUpdateResult<IdRun>{false, std::nullopt, std::nullopt};
  });
  EXPECT_EQ(t.root_cache(), 3);
}

TEST(BTreeUpdateTest, UpdateLeafEmptiesTheOnlyElement) {
  BTree<CountElem> t;
  BTreeCursor c = t.push(IdRun{0, 3});
  auto [present, made] = t.update_leaf(c.leaf, [](IdRun& r) {
    r.len = 0;
    return LeafUpdateResult<IdRun>{true, std::nullopt, std::nullopt};
  });
  EXPECT_FALSE(present);
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.root_cache(), 0);
  t.check();
}

TEST(BTreeUpdateTest, LastChildIsNotJoinedAcrossParents) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < 20; ++i) elems.push_back(IdRun{i * 10, 2});
  BTree<SpanElem> t = BTree<SpanElem>::from_elements(elems);  // two nodes of 10
  // Nine runs of 2 units come before position 18, so this is the last leaf of the first node.
  LeafIndex tenth = t.query<LenFinder<SpanElem>>(18).first->cursor.leaf;
  auto [present, made] = t.update_leaf(tenth, [](IdRun&) {
    return LeafUpdateResult<IdRun>{true, IdRun{98, 2}, std::nullopt};  // would join {100, 2}
  });
  t.check();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(*t.get_elem(made[0]), (IdRun{98, 2}));
  // The run that {98, 2} would continue lies under the other parent, so the new element gets a
  // leaf of its own: 20 + 1.
  EXPECT_EQ(t.leaf_count(), 21u);
}

TEST(BTreeUpdateTest, FullEnoughParentIsDividedFirst) {
  for (size_t children : {10u, 11u}) {
    BTree<CountElem> t;
    std::vector<LeafIndex> leaves;
    for (uint32_t i = 0; i < children; ++i) leaves.push_back(t.push(IdRun{i * 10, 2}).leaf);
    // Just enough new elements to reach 12 children, the number at which a node is divided: 10 + 2
    // or 11 + 1.
    size_t extra = children == 10 ? 2 : 1;
    auto [present, made] = t.update_leaf(leaves[7], [&](IdRun&) {
      LeafUpdateResult<IdRun> r{true, IdRun{500, 1}, std::nullopt};
      if (extra == 2) r.second = IdRun{600, 1};
      return r;
    });
    t.check();
    EXPECT_EQ(made.size(), extra);
    EXPECT_EQ(t.get_internal(t.root().arena_index())->children.size(), 2u) << children;
    std::vector<IdRun> got = elems_of(t);
    EXPECT_EQ(got[8], (IdRun{500, 1}));
    // After the division the new leaves must go into the half that holds the updated leaf; in the
    // other half they would be out of order.
    EXPECT_EQ(t.get_leaf(made[0])->parent, t.get_leaf(leaves[7])->parent);
  }
}

// The last node drops to 5 or 6 leaves. Six is still enough, but 5 is repaired against its left
// sibling of 10; together they have 15, too many for one node, so leaves move over.
TEST(BTreeUpdateTest, EmptyingRepairsBelowSix) {
  for (size_t children : {6u, 7u}) {
    std::vector<IdRun> elems;
    for (uint32_t i = 0; i < 20 + children; ++i) elems.push_back(IdRun{i, 1});
    BTree<CountElem> t = BTree<CountElem>::from_elements(elems);  // 10, 10 and 6 or 7
    LeafIndex last = *t.last_leaf();
    NodeIndex third = t.get_internal(t.root().arena_index())->children[2].index;
    t.update_leaf(last, [](IdRun& r) {
      r.len = 0;
      return LeafUpdateResult<IdRun>{true, std::nullopt, std::nullopt};
    });
    t.check();
    size_t left = t.get_internal(third.arena_index())->children.size();
    EXPECT_EQ(left, children == 6 ? 7u : 6u) << children;  // 5 evened out against 10: 7 and 8
  }
}

// Covers an empty tree, a join with the first leaf, and a division caused by adding at the front.
TEST(BTreeUpdateTest, Prepend) {
  BTree<SpanElem> t;
  BTreeCursor c = t.prepend(IdRun{10, 2});
  EXPECT_EQ(t.first_leaf(), t.last_leaf());
  EXPECT_EQ(t.get_internal(t.root().arena_index())->children.size(), 1u);
  EXPECT_EQ(t.root_cache(), 2);
  BTreeCursor joined = t.prepend(IdRun{8, 2});  // continues into {10, 2}
  EXPECT_EQ(joined, (BTreeCursor{c.leaf, 0}));
  EXPECT_EQ(t.leaf_count(), 1u);
  for (uint32_t i = 0; i < 11; ++i) {
    // Each id is 10 above the one prepended before it, so no run continues into the next and every
    // call adds a leaf. With the joined run that makes 12 leaves and 4 + 11 = 15 units.
    BTreeCursor p = t.prepend(IdRun{1000 + i * 10, 1});
    EXPECT_EQ(t.first_leaf(), std::optional<LeafIndex>(p.leaf));
  }
  t.check();
  EXPECT_EQ(t.get_internal(t.root().arena_index())->children.size(), 2u);  // divided at 12
  EXPECT_EQ(elems_of(t).back(), (IdRun{8, 4}));
  EXPECT_EQ(t.root_cache(), 15);
}

}  // namespace
}  // namespace kelp
