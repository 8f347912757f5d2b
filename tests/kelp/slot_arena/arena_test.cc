/*
 * Follows values in a slot arena from insert through lookup, removal and reuse of their slots,
 * then through iteration, cloning, moves and destruction. A handle pairs a slot number with a
 * generation, and it finds a value while both match what the slot holds now. Removal frees the
 * slot for a later insert, which raises the generation, so the order of inserts and removes
 * decides the handles the tests expect. The death tests cover misuse that aborts the process
 * instead of returning null.
 */
#include "kelp/slot_arena/arena.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelp {
namespace {

TEST(ArenaTest, InsertIssuesSlotsInOrder) {
  Arena<std::string> a;
  EXPECT_EQ(a.insert("a"), (ArenaIndex{0, 1}));
  EXPECT_EQ(a.insert("b"), (ArenaIndex{1, 1}));
  EXPECT_EQ(a.len(), 2u);
  EXPECT_EQ(*a.get({1, 1}), "b");
  EXPECT_EQ(a.get({2, 1}), nullptr);  // beyond storage
  EXPECT_EQ(a.get({1, 2}), nullptr);  // wrong generation
}

// Slot 0 goes from generation 1 to 2 on reuse, so the handle {0, 1} stops matching. The refused
// remove must not take the new value either, which is why len stays 1.
TEST(ArenaTest, ReuseRaisesGenerationAndStalesOldHandle) {
  Arena<int> a;
  ArenaIndex first = a.insert(1);
  EXPECT_EQ(a.remove(first), 1);
  ArenaIndex second = a.insert(2);
  EXPECT_EQ(second, (ArenaIndex{0, 2}));
  EXPECT_EQ(a.get(first), nullptr);
  EXPECT_EQ(a.get_mut(first), nullptr);
  EXPECT_EQ(a.remove(first), std::nullopt);
  EXPECT_EQ(a.len(), 1u);
  EXPECT_EQ(*a.get(second), 2);
}

TEST(ArenaTest, FreeSlotsAreReusedLastInFirstOut) {
  Arena<int> a;
  std::vector<ArenaIndex> h;
  for (int i = 0; i < 4; ++i) h.push_back(a.insert(i));
  a.remove(h[1]);
  a.remove(h[3]);
  // Slot 1 was freed before slot 3, so 3 comes back first, then 1. With the free list empty the
  // next insert extends the storage to slot 4.
  EXPECT_EQ(a.insert(10).slot, 3u);
  EXPECT_EQ(a.insert(11).slot, 1u);
  EXPECT_EQ(a.insert(12).slot, 4u);
}

TEST(ArenaTest, RemoveTwiceLeavesArenaUnchanged) {
  Arena<int> a;
  ArenaIndex x = a.insert(1);
  a.insert(2);
  EXPECT_TRUE(a.remove(x).has_value());
  EXPECT_FALSE(a.remove(x).has_value());
  EXPECT_EQ(a.len(), 1u);
  // The free list still holds exactly slot 0 once.
  EXPECT_EQ(a.insert(3).slot, 0u);
  // Had the second remove listed slot 0 again, this insert would land on it and overwrite the live
  // 3. Slot 2 shows that the free list ran empty after one use.
  EXPECT_EQ(a.insert(4).slot, 2u);
}

TEST(ArenaTest, GenerationWrapsToOne) {
  Arena<int> a;
  ArenaIndex x = a.insert(1);
  a.remove(x);
  // Sets the counter directly, as real reuse would need billions of rounds. The generation is
  // raised on insert, so UINT32_MAX steps to 1 here and 0 is skipped.
  a.set_free_generation_for_testing(0, UINT32_MAX);
  ArenaIndex y = a.insert(2);
  EXPECT_EQ(y, (ArenaIndex{0, 1}));
  EXPECT_EQ(*a.get(y), 2);
}

TEST(ArenaTest, Get2Mut) {
  Arena<int> a;
  ArenaIndex x = a.insert(1);
  ArenaIndex y = a.insert(2);
  auto [px, py] = a.get2_mut(x, y);
  ASSERT_NE(px, nullptr);
  ASSERT_NE(py, nullptr);
  *px = 10;
  *py = 20;
  EXPECT_EQ(*a.get(x), 10);
  EXPECT_EQ(*a.get(y), 20);

  // Same slot, different generations: the live one on its own side.
  a.remove(x);
  ArenaIndex z = a.insert(3);  // slot 0, generation 2
  // A stale handle nulls its own side of the pair and leaves the other usable. Here x is {0, 1}
  // and stale, z is {0, 2} and live, and y still names slot 1.
  struct Case {
    ArenaIndex first, second;
    bool first_live, second_live;
    const char* name;
  } cases[] = {
      {z, x, true, false, "live then stale, same slot"},
      {x, z, false, true, "stale then live, same slot"},
      {x, y, false, true, "stale then live, other slot"},
      {y, x, true, false, "live then stale, other slot"},
  };
  for (const Case& c : cases) {
    auto [p1, p2] = a.get2_mut(c.first, c.second);
    EXPECT_EQ(p1 != nullptr, c.first_live) << c.name;
    EXPECT_EQ(p2 != nullptr, c.second_live) << c.name;
  }
}

TEST(ArenaDeathTest, Get2MutIdenticalHandles) {
  Arena<int> a;
  ArenaIndex x = a.insert(1);
  // The handle is live, so staleness is not the cause: two mutable pointers to one value are what
  // the call refuses.
  EXPECT_DEATH(a.get2_mut(x, x), "Arena::get2_mut is called with two identical indices");
}

// get_live serves handles the holder keeps live; a slot past the storage is
// always refused, a stale generation in builds that check it.
TEST(ArenaDeathTest, GetLive) {
  Arena<std::string> a;
  ArenaIndex x = a.insert("x");
  ArenaIndex y = a.insert("y");
  EXPECT_EQ(a.get_live(y), "y");
  a.get_live_mut(x) += "!";
  EXPECT_EQ(*a.get(x), "x!");
  EXPECT_EQ(&a.get_live(x), a.get(x));
  // Slots 0 and 1 were issued, so 2 is the first past the storage. The pattern is a regular
  // expression, hence the escaped brace.
  EXPECT_DEATH(a.get_live(ArenaIndex{2, 1}), "get_live of a handle that names no value: Index \\{ slot: 2");
  a.remove(y);
#ifndef NDEBUG
  EXPECT_DEATH(a.get_live(y), "get_live of a handle that names no value");
  // Slot 0 is live at generation 1, so the mismatch in generation alone must stop this call.
  EXPECT_DEATH(a.get_live(ArenaIndex{0, 0}), "get_live of a handle that names no value");
#endif
}

TEST(ArenaTest, IterYieldsLiveValuesInSlotOrder) {
  Arena<int> a;
  std::vector<ArenaIndex> h;
  for (int i = 0; i < 6; ++i) h.push_back(a.insert(i));
  a.remove(h[0]);
  a.remove(h[2]);
  a.remove(h[4]);
  a.remove(h[5]);  // the last live value sits before a run of free slots
  std::vector<std::pair<ArenaIndex, int>> seen;
  for (auto [idx, v] : a) seen.emplace_back(idx, v);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, h[1]);
  EXPECT_EQ(seen[0].second, 1);
  EXPECT_EQ(seen[1].first, h[3]);
  EXPECT_EQ(seen[1].second, 3);
  // Despite the plain auto, v refers to the stored value, so the write reaches the arena and 3
  // becomes 30.
  for (auto [idx, v] : a) v *= 10;
  EXPECT_EQ(*a.get(h[3]), 30);
}

TEST(ArenaTest, CloneKeepsHandlesAndFreeList) {
  Arena<std::string> a;
  ArenaIndex x = a.insert("x");
  ArenaIndex y = a.insert("y");
  a.remove(x);
  Arena<std::string> b = a.clone();
  *a.get_mut(y) = "changed";
  EXPECT_EQ(*b.get(y), "y");
  EXPECT_EQ(b.get(x), nullptr);
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(b.insert("z"), (ArenaIndex{0, 2}));  // the freed slot, as in the source
}

TEST(ArenaTest, DestroysLiveValuesOnly) {
  // Shared pointers count how many values the arena still holds.
  auto token = std::make_shared<int>(0);
  {
    Arena<std::shared_ptr<int>> a;
    std::vector<ArenaIndex> h;
    for (int i = 0; i < 100; ++i) h.push_back(a.insert(token));  // grows through several reallocations
    for (int i = 0; i < 100; i += 2) a.remove(h[i]);
    // 100 stored copies less the 50 removed at even positions, plus token itself, give 51.
    EXPECT_EQ(token.use_count(), 51);
    Arena<std::shared_ptr<int>> b = a.clone();
    // The clone copies the 50 live values and nothing for the free slots: 51 + 50 = 101.
    EXPECT_EQ(token.use_count(), 101);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ArenaTest, SlotsAcrossChunksKeepTheirValuesInPlace) {
  // Enough values for the growing chunks (8, 16, ... 4096) and fixed ones after.
  Arena<uint64_t> a;
  std::vector<ArenaIndex> h;
  std::vector<const uint64_t*> where;
  for (uint64_t i = 0; i < 20000; ++i) {
    h.push_back(a.insert(i * 3));
    where.push_back(a.get(h.back()));
  }
  for (uint64_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(h[i].slot, i);
    ASSERT_EQ(*a.get(h[i]), i * 3);
    ASSERT_EQ(a.get(h[i]), where[i]);  // never moved by later inserts
  }
  uint64_t seen = 0;
  for (auto [idx, v] : a) {
    ASSERT_EQ(v, uint64_t{idx.slot} * 3);
    ++seen;
  }
  EXPECT_EQ(seen, 20000u);
  Arena<uint64_t> moved = std::move(a);
  EXPECT_EQ(moved.len(), 20000u);
  // The growing chunks hold 8 + 16 + ... + 4096 = 8184 slots, so 8183 is the last slot in them and
  // 8184 the first in a chunk of fixed size.
  EXPECT_EQ(*moved.get(h[8183]), 8183u * 3);
  EXPECT_EQ(*moved.get(h[8184]), 8184u * 3);
  // Assigning back into the moved-from arena must make it whole again; the reserve beyond 20000
  // then has to leave old handles working.
  a = std::move(moved);
  a.reserve(50000);
  EXPECT_EQ(*a.get(h[19999]), 19999u * 3);
}

TEST(ArenaTest, IndexDebugForm) {
  EXPECT_EQ((ArenaIndex{4, 2}).debug(), "Index { slot: 4, generation: Generation(2) }");
}

}  // namespace
}  // namespace kelp
