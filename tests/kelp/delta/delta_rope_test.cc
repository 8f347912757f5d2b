// The delta rope's merging appends, chop, insertion at a position, the
// builder, and walking a rope with DeltaIter.
#include "kelp/delta/delta_rope.h"

#include <gtest/gtest.h>

#include "kelp/delta/delta_rope_builder.h"
#include "tests/kelp/delta/test_delta.h"

namespace kelp {
namespace {

// Zero lengths and empty value lists must add nothing to the tree, even where they carry an
// attribute, as the first retain does. A stored empty item would break the rule that expect_sound
// checks in the tests below.
TEST(DeltaRopeTest, EmptyArgumentsLeaveTheRopeAlone) {
  Rope d;
  d.push_retain(0, moved(true)).push_delete(0).push_insert(Vals{}, moved(false)).push(Ret(0)).push(Rep(Vals{}));
  EXPECT_TRUE(d.is_empty());
  EXPECT_EQ(d.data_len(), 0u);
  EXPECT_EQ(d.delta_len(), 0u);
}

TEST(DeltaRopeTest, Appends) {
  struct Case {
    const char* name;
    Rope rope;
    std::vector<Item> items;
  };
  // Nine separate appends go one past what a replace holds: the first eight values merge into one
  // item and the ninth starts another, as the "nine single inserts" case expects.
  Rope nine;
  for (int i = 0; i < 9; ++i) nine.push_insert(Vals{i}, moved(false));
  Case cases[] = {
      {"an insert then a delete join",
       std::move(Rope().push_insert(Vals{1, 2}, {}).push_delete(3)),
       {Rep(Vals{1, 2}, 3)}},
      {"a delete then an insert join",
       std::move(Rope().push_delete(2).push_insert(Vals{1, 2}, {})),
       {Rep(Vals{1, 2}, 2)}},
      {"a delete joins any replace",
       std::move(Rope().push_insert(Vals{1}, moved(true)).push_delete(2)),
       {Rep(Vals{1}, 2, true)}},
      {"retains of equal attributes",
       std::move(Rope().push_retain(3, moved(true)).push_retain(2, moved(true))),
       {Ret(5, true)}},
      {"retains of unequal attributes",
       std::move(Rope().push_retain(3, moved(true)).push_retain(2, moved(false))),
       {Ret(3, true), Ret(2)}},
      {"an insert never joins a retain",
       std::move(Rope().push_retain(3, {}).push_insert(Vals{1}, {})),
       {Ret(3), Rep(Vals{1})}},
      {"a retain never joins a replace", std::move(Rope().push_delete(1).push_retain(3, {})), {Del(1), Ret(3)}},
      {"nine single inserts", std::move(nine), {Rep(run(0, 8)), Rep(Vals{8})}},
      {"a whole replace adds its deletions",
       std::move(Rope().push(Rep(Vals{1}, 1)).push(Rep(Vals{2}, 2))),
       {Rep(Vals{1, 2}, 3)}},
  };
  for (const Case& c : cases) {
    // Items are compared as stored, so two neighbours that should have joined fail here even
    // though the delta would have the same effect on a base.
    EXPECT_EQ(c.rope.items(), c.items) << c.name;
    expect_sound(c.rope);
  }
  Rope d = std::move(Rope().push_insert(Vals{1, 2}, {}).push_delete(3));
  // data_len counts only the inserted values, 2 here, while delta_len adds the deleted length as
  // well: 2 + 3 = 5.
  EXPECT_EQ(d.data_len(), 2u);
  EXPECT_EQ(d.delta_len(), 5u);
}

TEST(DeltaRopeTest, Chop) {
  struct Case {
    const char* name;
    std::vector<Item> before, after;
  };
  // Chop works backwards from the end and stops at the first item that is not a plain retain. In
  // {Ret(1), Ret(2, true)} the attributed retain comes last, so the plain one before it stays too.
  const Case cases[] = {
      {"a trailing plain retain goes", {Ret(3, true), Ret(2)}, {Ret(3, true)}},
      {"after a replace", {Rep(Vals{1}), Ret(4)}, {Rep(Vals{1})}},
      {"several, down to nothing", {Ret(1), Ret(2)}, {}},
      {"an attributed retain stays", {Ret(1), Ret(2, true)}, {Ret(1), Ret(2, true)}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    Rope d = rope_of(c.before);
    d.chop();
    EXPECT_EQ(d.items(), c.after) << c.name;
    expect_sound(d);
  }
}

// Seventeen values fill two replaces of eight and leave one over, which covers both full items and
// a short last one.
TEST(DeltaRopeTest, FromValues) {
  std::vector<int> values;
  for (int i = 0; i < 17; ++i) values.push_back(i);
  Rope d = Rope::from_values(values);
  EXPECT_EQ(d.items(), (std::vector<Item>{Rep(run(0, 8)), Rep(run(8, 8)), Rep(run(16, 1))}));
  EXPECT_TRUE(Rope::from_values({}).is_empty());
}

TEST(DeltaRopeTest, InsertValues) {
  struct Case {
    const char* name;
    std::vector<Item> before;
    uint64_t pos;
    std::vector<Item> items, after;
  };
  // Positions count along the delta. Position 2 in Ret(5) splits it into Ret(2) and Ret(3) around
  // the new item. In Rep({1, 2}, 1) position 2 is where the values end and the deleted length
  // begins, so the new deletion of 2 joins the 1 already there. Two inserts put into an empty rope
  // stay apart, though the appends would have made them one item.
  const Case cases[] = {
      {"into an empty rope, unmerged", {}, 0, {Rep(Vals{1}), Rep(Vals{2})}, {Rep(Vals{1}), Rep(Vals{2})}},
      {"inside a retain", {Ret(5)}, 2, {Rep(Vals{1})}, {Ret(2), Rep(Vals{1}), Ret(3)}},
      {"taken by a replace with room", {Rep(Vals{1, 2, 3})}, 1, {Rep(Vals{9})}, {Rep(Vals{1, 9, 2, 3})}},
      {"a deletion at a replace's value end", {Rep(Vals{1, 2}, 1)}, 2, {Del(2)}, {Rep(Vals{1, 2}, 3)}},
      {"at the end", {Ret(2)}, 2, {Rep(Vals{7})}, {Ret(2), Rep(Vals{7})}},
  };
  for (const Case& c : cases) {
    Rope d = rope_of(c.before);
    d.insert_values(c.pos, c.items);
    EXPECT_EQ(d.items(), c.after) << c.name;
    expect_sound(d);
  }
}

TEST(DeltaRopeTest, CloneSharesNothing) {
  Rope a = rope_of({Ret(2), Rep(Vals{1})});
  Rope b = a.clone();
  // The deletion merges into b's last replace, which changes an existing item in place. Had the
  // clone shared that item with a, a would show the deletion too.
  b.push_delete(4);
  EXPECT_EQ(a.items(), (std::vector<Item>{Ret(2), Rep(Vals{1})}));
  EXPECT_EQ(b.items(), (std::vector<Item>{Ret(2), Rep(Vals{1}, 4)}));
}

// A deletion has no form of its own in the text: it prints as a Replace with no values and a
// delete length.
TEST(DeltaRopeTest, DebugForm) {
  EXPECT_EQ(rope_of({Ret(1), Del(2)}).debug_string(),
            "DeltaRope [Retain { len: 1, attr: ListDeltaMeta { from_move: false } }, Replace { value: ArrayVec { vec: "
            "[] }, attr: ListDeltaMeta { from_move: false }, delete: 2 }]");
}

TEST(DeltaRopeBuilderTest, MergesAsItGoes) {
  std::vector<int> many;
  for (int i = 0; i < 11; ++i) many.push_back(i);
  // The zero and empty calls leave no item and don't keep their neighbours from joining. Retains
  // of 2 and 1 make Ret(3), and deletions of 1 and 2 gather around the value 7 to make Rep({7},
  // 3). The eleven values split into eight and three, and 20 then joins the three because that
  // replace has room.
  Rope d = DeltaRopeBuilder<IntKind>()
               .retain(0, {})
               .retain(2, {})
               .retain(1, {})
               .delete_(0)
               .delete_(1)
               .insert(Vals{}, {})
               .insert(Vals{7}, {})
               .delete_(2)
               .retain(1, moved(true))
               .insert_many(many, {})
               .insert(Vals{20}, {})
               .build();
  EXPECT_EQ(d.items(),
            (std::vector<Item>{Ret(3), Rep(Vals{7}, 3), Ret(1, true), Rep(run(0, 8)), Rep(Vals{8, 9, 10, 20})}));
  expect_sound(d);
  // Values of another attribute do not join.
  EXPECT_EQ(DeltaRopeBuilder<IntKind>().insert(Vals{1}, moved(true)).insert(Vals{2}, {}).build().items(),
            (std::vector<Item>{Rep(Vals{1}, 0, true), Rep(Vals{2})}));
}

TEST(DeltaIterTest, EmptyRope) {
  Rope d;
  DeltaIter<IntKind> it = d.iter();
  EXPECT_EQ(it.peek(), nullptr);
  // Skip returns the length it could not cover. No value means the whole skip fitted, which holds
  // for 0 even at the end of the walk.
  EXPECT_FALSE(it.skip(0).has_value());
  EXPECT_EQ(it.skip(5), std::optional<uint64_t>(5));
  EXPECT_DEATH(it.next(), "None");
}

TEST(DeltaIterTest, Skips) {
  Rope d = rope_of({Ret(3), Rep(Vals{1, 2}, 2), Ret(4)});
  DeltaIter<IntKind> it = d.iter();
  struct Step {
    uint64_t skip;
    std::optional<uint64_t> left;
    std::optional<Item> current;  // none: the walk has ended
  };
  // The steps share one iterator, so each starts where the one before stopped. The replace is 4
  // long, 2 values and 2 deletions: skipping 1 drops the value 1, and skipping 3 more uses up the
  // rest. The last skip of 5 meets a retain of 4 and reports 1 left.
  const Step steps[] = {
      {3, std::nullopt, Rep(Vals{1, 2}, 2)},  // exactly onto the replace
      {1, std::nullopt, Rep(Vals{2}, 2)},
      {3, std::nullopt, Ret(4)},
      {5, 1, std::nullopt},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(it.skip(s.skip), s.left) << s.skip;
    // This has to be an ASSERT, as the comparison below dereferences peek().
    ASSERT_EQ(it.peek() != nullptr, s.current.has_value()) << s.skip;
    if (s.current.has_value()) {
      EXPECT_EQ(*it.peek(), *s.current);
    }
  }
  // The rope keeps its own items.
  EXPECT_EQ(d.items(), (std::vector<Item>{Ret(3), Rep(Vals{1, 2}, 2), Ret(4)}));
}

TEST(DeltaIterTest, SkipsInsideOneItem) {
  struct Case {
    Item item;
    uint64_t skip;
    Item left;
  };
  // A replace is used up values first, then deletions: skipping 3 of Rep({1, 2}, 2) takes both
  // values and one deletion, leaving a deletion of 1.
  const Case cases[] = {
      {Rep(Vals{1, 2}, 2, true), 3, Rep(Vals{}, 1, true)},  // the attribute stays
      {Del(5), 2, Del(3)},
      {Ret(7, true), 6, Ret(1, true)},
  };
  for (const Case& c : cases) {
    Rope d = rope_of({c.item});
    DeltaIter<IntKind> it = d.iter();
    EXPECT_FALSE(it.skip(c.skip).has_value());
    EXPECT_EQ(*it.peek(), c.left) << c.item.debug_string();
  }
}

TEST(DeltaIterTest, NextAndPeeks) {
  Rope d = rope_of({Ret(7)});
  DeltaIter<IntKind> it = d.iter();
  EXPECT_EQ(it.peek_insert_len(), 0u);
  EXPECT_FALSE(it.peek_is_insert());
  EXPECT_EQ(it.next(), Ret(7));
  EXPECT_EQ(it.peek(), nullptr);
  EXPECT_DEATH(it.next(), "None");

  Rope r = rope_of({Rep(Vals{1, 2, 3}, 9)});
  // Only the values count towards the insert length, not the 9 deletions in the same item.
  EXPECT_EQ(r.iter().peek_insert_len(), 3u);
  EXPECT_TRUE(r.iter().peek_is_insert());
  // A pure deletion is stored as a replace but is no insert. The temporary rope lives until the
  // end of this statement, so the iterator still has a rope to read.
  EXPECT_FALSE(rope_of({Del(2)}).iter().peek_is_insert());
}

TEST(DeltaIterTest, WalksManyLeaves) {
  Rope d;
  for (int i = 0; i < 200; ++i) {
    // Alternating attributes keep neighbouring retains from merging, so the rope really holds 200
    // items.
    d.push_retain(1, moved(i % 2 == 0));
  }
  DeltaIter<IntKind> it = d.iter();
  int seen = 0;
  while (it.peek() != nullptr) {
    EXPECT_EQ(it.next(), Ret(1, seen % 2 == 0));
    ++seen;
  }
  EXPECT_EQ(seen, 200);
  DeltaIter<IntKind> skipping = d.iter();
  // Skipping 150 lands on item 150, whose even index gives it the attribute. Only 50 units remain
  // after that, so a skip of 60 leaves 10.
  EXPECT_EQ(skipping.skip(150), std::nullopt);
  EXPECT_EQ(*skipping.peek(), Ret(1, true));
  EXPECT_EQ(skipping.skip(60), std::optional<uint64_t>(10));
}

}  // namespace
}  // namespace kelp
