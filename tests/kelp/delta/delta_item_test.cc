// Delta items of list deltas: lengths, caches, merging, cutting, taking an
// insert in place and replacing a range; ArrayVec and chunk_values.
#include "kelp/delta/delta_item.h"

#include <gtest/gtest.h>

#include "tests/kelp/delta/test_delta.h"

namespace kelp {
namespace {

using Elem = DeltaRopeElem<IntKind>;

// The rle length counts values and deletions, the data length values only: three values with four
// deletions give 7 and 3. A retain counts its length in both. A pure delete has data length 0 and
// still isn't empty; a replace is empty only with neither values nor deletions.
TEST(DeltaItemTest, LengthsAndCache) {
  struct Case {
    const char* name;
    Item item;
    uint64_t rle, data;
    bool empty;
  };
  const Case cases[] = {
      {"retain", Ret(5), 5, 5, false},
      {"insert and delete", Rep(run(0, 3), 4), 7, 3, false},
      {"pure delete", Del(4), 4, 0, false},
      {"empty retain", Ret(0), 0, 0, true},
      {"empty replace", Rep(Vals{}, 0), 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.item.rle_len(), c.rle) << c.name;
    EXPECT_EQ(c.item.data_len(), c.data) << c.name;
    EXPECT_EQ(c.item.is_empty(), c.empty) << c.name;
    // Len takes the data length first, the reverse of the table's columns. Its fields are signed
    // because it also carries differences.
    EXPECT_EQ(Elem::leaf_cache(c.item), (Len{static_cast<int64_t>(c.data), static_cast<int64_t>(c.rle)})) << c.name;
  }
}

// The call overwrites the cache with the sum of the children and returns new minus old: {3+2, 5+2}
// is {5, 7}, which is {1, 1} more than {4, 6}.
TEST(DeltaItemTest, InternalCacheAndItsDifference) {
  Child<Elem> kids[] = {{NodeIndex(), Len{3, 5}}, {NodeIndex(), Len{2, 2}}};
  Len cache{4, 6};
  EXPECT_EQ(Elem::calc_cache_internal(cache, std::span<const Child<Elem>>(kids)), (Len{1, 1}));
  EXPECT_EQ(cache, (Len{5, 7}));
  // A cache that was too large gives a negative difference: {5-6, 7-9}.
  cache = Len{6, 9};
  EXPECT_EQ(Elem::calc_cache_internal(cache, std::span<const Child<Elem>>(kids)), (Len{-1, -2}));
}

// Replaces join if their attributes are equal and their values fit in eight places: 5+3 fit, 5+4
// don't. Deletions take no place, so 3 and 9 of them don't stand in the way. A retain and a
// replace stay apart in either order.
TEST(DeltaItemTest, CanMerge) {
  struct Case {
    const char* name;
    Item left, right;
    bool merge;
  };
  const Case cases[] = {
      {"5 and 3 values", Rep(run(0, 5)), Rep(run(5, 3)), true},
      {"5 and 4 values: a ninth never joins", Rep(run(0, 5)), Rep(run(5, 4)), false},
      {"values with deletes", Rep(run(0, 2), 3), Rep(run(2, 2), 9), true},
      {"replaces of unequal from_move", Rep(run(0, 1), 0, true), Rep(run(1, 1)), false},
      {"retains of equal from_move", Ret(3, true), Ret(2, true), true},
      {"retains of unequal from_move", Ret(3, true), Ret(2, false), false},
      {"retain then replace", Ret(3), Rep(run(0, 1)), false},
      {"replace then retain", Rep(run(0, 1)), Ret(3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Item::can_merge(c.left, c.right), c.merge) << c.name;
}

// The direction decides the order of the values: merge_right puts the other item's values behind,
// merge_left in front. Deletions and retain lengths have no order and are added.
TEST(DeltaItemTest, MergeBothWays) {
  Item a = Rep(run(0, 2), 1);
  a.merge_right(Rep(run(2, 3), 2));
  EXPECT_EQ(a, Rep(run(0, 5), 3));
  Item b = Rep(run(5, 2), 1);
  b.merge_left(Rep(run(0, 5), 2));
  EXPECT_EQ(b, Item::replace(Vals{0, 1, 2, 3, 4, 5, 6}, moved(false), 3));
  Item r = Ret(4, true);
  r.merge_left(Ret(1, true));
  EXPECT_EQ(r, Ret(5, true));
}

// The offset runs over the values first, then over the deletions. Cutting three values and two
// deletions at 4 leaves the values and one deletion on the left and one deletion on the right. A
// cut inside the values sends all deletions right. A right part of deletions alone is expected as
// a plain Del, without the from_move of the item it came from.
TEST(DeltaItemTest, Split) {
  struct Case {
    const char* name;
    Item item;
    uint64_t at;
    Item left, right;
  };
  const Case cases[] = {
      {"retain", Ret(10, true), 4, Ret(4, true), Ret(6, true)},
      {"inside the values", Rep(Vals{1, 2, 3}, 2, true), 1, Rep(Vals{1}, 0, true), Rep(Vals{2, 3}, 2, true)},
      {"at the value's end", Rep(Vals{1, 2, 3}, 2, true), 3, Rep(Vals{1, 2, 3}, 0, true), Del(2)},
      {"among the deletions", Rep(Vals{1, 2, 3}, 2, true), 4, Rep(Vals{1, 2, 3}, 1, true), Del(1)},
  };
  for (const Case& c : cases) {
    Item left = c.item;
    // split() shortens the item it is called on and returns the rest, hence the copy of the const
    // case.
    Item right = left.split(c.at);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(right, c.right) << c.name;
  }
}

// Values are taken only at an offset within or at the end of the item's own values, with equal
// attributes and room for all: 7+2 exceeds eight. Deletions alone are just added to the item's
// count, as at offset 1 behind a single value, where 1+2 gives 3.
TEST(DeltaItemTest, TryInsert) {
  struct Case {
    const char* name;
    Item item;
    uint64_t offset;
    Item other;
    std::optional<Item> after;  // none: the item comes back
  };
  const Case cases[] = {
      {"values in the middle", Rep(Vals{1, 2, 3}, 2), 1, Rep(Vals{8, 9}), Rep(Vals{1, 8, 9, 2, 3}, 2)},
      {"no room beside 7 values", Rep(run(0, 7)), 1, Rep(Vals{8, 9}), std::nullopt},
      {"unequal from_move", Rep(Vals{1}), 0, Rep(Vals{2}, 0, true), std::nullopt},
      {"two deletions add up", Del(2), 0, Del(3), Del(5)},
      {"deletions of a value's insert add up", Rep(Vals{1}, 1), 1, Rep(Vals{}, 2), Rep(Vals{1}, 3)},
      {"retains of equal attributes", Ret(3), 1, Ret(2), Ret(5)},
      {"retains of unequal attributes", Ret(3), 1, Ret(2, true), std::nullopt},
      {"a replace into a retain", Ret(3), 1, Rep(Vals{1}), std::nullopt},
      {"beyond the value", Rep(Vals{1}, 4), 3, Rep(Vals{2}), std::nullopt},
  };
  for (const Case& c : cases) {
    Item item = c.item;
    Item other = c.other;
    bool taken = item.try_insert(c.offset, other);
    EXPECT_EQ(taken, c.after.has_value()) << c.name;
    // A refused insert must leave the item as it was, so the original is the fallback.
    EXPECT_EQ(item, c.after.value_or(c.item)) << c.name;
    EXPECT_EQ(other, c.other) << c.name;
  }
}

// The item keeps the leftmost piece and the result carries what follows it, in order. Replacing 3
// to 5 of Ret(10) leaves Ret(3), then the new item, then Ret(5). Neighbours that can merge do:
// {1,2,3,4} with 9 over 1 to 3 becomes {1,9,4} in one item. In the last case the range takes two
// values and one of four deletions; the remaining Del(3) has other attributes and can't join.
TEST(DeltaItemTest, ReplaceRange) {
  struct Case {
    const char* name;
    Item item;
    uint64_t start, end;
    Item n;
    Item after;
    std::vector<Item> following;
  };
  const Case cases[] = {
      {"whole retain", Ret(10), 0, 10, Rep(Vals{9}, 1), Rep(Vals{9}, 1), {}},
      {"middle of a retain", Ret(10), 3, 5, Rep(Vals{9}), Ret(3), {Rep(Vals{9}), Ret(5)}},
      {"middle of values: both merges", Rep(Vals{1, 2, 3, 4}), 1, 3, Rep(Vals{9}), Rep(Vals{1, 9, 4}), {}},
      {"empty replacement joins the sides", Ret(10, true), 3, 5, Rep(Vals{}), Ret(8, true), {}},
      {"front of a retain", Ret(10), 0, 4, Rep(Vals{9}), Rep(Vals{9}), {Ret(6)}},
      {"front of values", Rep(Vals{1, 2, 3}), 0, 2, Rep(Vals{9}), Rep(Vals{9, 3}), {}},
      {"back of values", Rep(Vals{1, 2, 3}), 1, 3, Rep(Vals{9}), Rep(Vals{1, 9}), {}},
      {"back of a retain", Ret(10), 6, 10, Rep(Vals{9}), Ret(6), {Rep(Vals{9})}},
      {"unmergeable middle", Ret(10), 3, 5, Rep(Vals{9}, 0, true), Ret(3), {Rep(Vals{9}, 0, true), Ret(5)}},
      {"middle whose deletion-only right side stays apart",
       Rep(Vals{1, 2, 3}, 4, true),
       1,
       4,
       Rep(Vals{9}, 0, true),
       Rep(Vals{1, 9}, 0, true),
       {Del(3)}},
  };
  for (const Case& c : cases) {
    Item item = c.item;
    // The replacement is passed in its parts, so each n in the table has to be a replace.
    LeafUpdateResult<Item> r =
        item.replace_range(c.start, c.end, c.n.as_replace()->value, c.n.as_replace()->attr, c.n.as_replace()->delete_);
    EXPECT_EQ(item, c.after) << c.name;
    std::vector<Item> following;
    if (r.first.has_value()) following.push_back(*r.first);
    if (r.second.has_value()) following.push_back(*r.second);
    EXPECT_EQ(following, c.following) << c.name;
  }
}

TEST(DeltaItemTest, DebugForm) {
  EXPECT_EQ(Ret(3).debug_string(), "Retain { len: 3, attr: ListDeltaMeta { from_move: false } }");
  EXPECT_EQ(Rep(Vals{1, 2}, 4, true).debug_string(),
            "Replace { value: ArrayVec { vec: [1, 2] }, attr: ListDeltaMeta { from_move: true }, delete: 4 }");
}

// The steps build on one another, so their order matters. Ranges are half open: 1 to 4 of
// {7,8,1,2,3} is {8,1,2}. Inserting at 5, the size, appends, and 5+3 values fill the array.
TEST(ArrayVecTest, Operations) {
  Vals a{1, 2, 3};
  a.prepend(Vals{7, 8});
  EXPECT_EQ(a, (Vals{7, 8, 1, 2, 3}));
  Vals tail = a.split_off(2);
  EXPECT_EQ(a, (Vals{7, 8}));
  EXPECT_EQ(tail, (Vals{1, 2, 3}));
  a.append(tail);
  EXPECT_EQ(a.from_range(1, 4), (Vals{8, 1, 2}));
  EXPECT_EQ(a.from_range(2, 2), Vals{});
  a.insert(5, Vals{4, 5, 6});
  EXPECT_EQ(a, (Vals{7, 8, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(a.full());
}

// Integers would survive a bytewise copy. Strings with heap memory would be freed twice, so they
// show whether copies, shifts and moves run the element's own operations.
TEST(ArrayVecTest, HoldsValuesThatOwnMemory) {
  ArrayVec<std::string> a{"first value, long enough to live on the heap", "b"};
  ArrayVec<std::string> b = a;
  b.prepend(ArrayVec<std::string>{"c"});
  ArrayVec<std::string> moved_to = std::move(b);
  EXPECT_EQ(moved_to.size(), 3u);
  EXPECT_EQ(moved_to[1], "first value, long enough to live on the heap");
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from array is left empty
  EXPECT_EQ(a.size(), 2u);
}

// Each statement dies in a child process, and the text is matched against its error output. Append
// and prepend both meet a ninth value (5+4) but stop with different messages.
TEST(ArrayVecDeathTest, BeyondCapacityOrRange) {
  EXPECT_DEATH(run(0, 8).push(9), "unreachable");
  EXPECT_DEATH(run(0, 5).append(run(5, 4)), "Result::unwrap");
  EXPECT_DEATH(run(0, 5).prepend(run(5, 4)), "unreachable");
  EXPECT_DEATH((void)run(0, 3).from_range(2, 1), "range");
  EXPECT_DEATH((void)run(0, 3).from_range(1, 4), "range");
}

// Merging doesn't refuse a mismatch, it aborts; can_merge() has to be asked first.
TEST(DeltaItemDeathTest, MergingARetainWithAReplace) {
  EXPECT_DEATH(Ret(1).merge_right(Rep(Vals{1})), "unreachable");
  EXPECT_DEATH(Rep(Vals{1}).merge_left(Ret(1)), "unreachable");
}

// Only the last chunk may be short: 20 values give 8, 8 and 4. Exactly eight give one item with no
// empty one behind it, and no values give no items.
TEST(ChunkValuesTest, EightAtATime) {
  EXPECT_TRUE(chunk_values(std::vector<int>{}).empty());
  std::vector<int> eight(8, 1);
  EXPECT_EQ(chunk_values(eight).size(), 1u);
  std::vector<int> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  std::vector<Item> items = chunk_values(twenty);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], Rep(run(0, 8)));
  EXPECT_EQ(items[1], Rep(run(8, 8)));
  EXPECT_EQ(items[2], Rep(run(16, 4)));
}

}  // namespace
}  // namespace kelp
