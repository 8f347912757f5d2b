// The slot table against a plain map: ids that share a peer or a counter,
// lookups before and after the table grows, and an id met again keeping the
// slot it was given first.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kelp/internal/state/tree_slot_table.h"

namespace kelp {
namespace {

TEST(TreeSlotTableTest, EmptyTableFindsNothing) {
  TreeSlotTable t;
  EXPECT_EQ(t.find(TreeID{1, 0}), TreeSlotTable::kNone);
  EXPECT_EQ(t.size(), 0u);
}

TEST(TreeSlotTableTest, IdsDifferingInOnePartAreApart) {
  struct Case {
    const char* name;
    TreeID a;
    TreeID b;
  };
  const Case cases[] = {
      {"same peer", TreeID{7, 1}, TreeID{7, 2}},
      {"same counter", TreeID{7, 1}, TreeID{8, 1}},
      {"peer and counter swapped", TreeID{1, 2}, TreeID{2, 1}},
      {"highest peer", TreeID{UINT64_MAX - 1, 0}, TreeID{UINT64_MAX, 0}},
      {"negative counter", TreeID{3, -1}, TreeID{3, 0}},
  };
  for (const Case& c : cases) {
    TreeSlotTable t;
    EXPECT_EQ(t.find_or_insert(c.a, 10), std::make_pair(10u, true)) << c.name;
    EXPECT_EQ(t.find(c.b), TreeSlotTable::kNone) << c.name;
    EXPECT_EQ(t.find_or_insert(c.b, 11), std::make_pair(11u, true)) << c.name;
    EXPECT_EQ(t.find_or_insert(c.a, 12), std::make_pair(10u, false)) << c.name;
    EXPECT_EQ(t.find(c.a), 10u) << c.name;
    EXPECT_EQ(t.find(c.b), 11u) << c.name;
    EXPECT_EQ(t.size(), 2u) << c.name;
  }
}

TEST(TreeSlotTableTest, MatchesAMapAcrossGrowth) {
  for (bool reserved : {false, true}) {
    std::mt19937 gen(5);
    TreeSlotTable t;
    if (reserved) t.reserve(3000);
    std::map<TreeID, uint32_t> want;
    for (uint32_t i = 0; i < 20000; ++i) {
      // Few peers and a small counter range: many ids met again.
      TreeID id{gen() % 4, static_cast<Counter>(gen() % 6000)};
      auto [it, fresh] = want.try_emplace(id, i);
      ASSERT_EQ(t.find_or_insert(id, i), std::make_pair(it->second, fresh)) << i;
      ASSERT_EQ(t.size(), want.size()) << i;
      TreeID probe{gen() % 5, static_cast<Counter>(gen() % 6000)};
      auto w = want.find(probe);
      ASSERT_EQ(t.find(probe), w == want.end() ? TreeSlotTable::kNone : w->second) << i;
    }
    for (const auto& [id, slot] : want) ASSERT_EQ(t.find(id), slot);
  }
}

}  // namespace
}  // namespace kelp
