// The children list against a plain sorted vector: random inserts, appends
// and removes across the array form, chunk splits and chunks emptied, with
// every index and lookup compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kelp/internal/state/tree_children.h"

namespace kelp {
namespace {

// Writes the key as two big-endian bytes, so positions sort in the order of their keys: 50 gives
// 00 32 80 and 300 gives 01 2C 80. Keys must stay below 65536, since higher bits are cut off.
// Equal keys are ordered by the lamport.
NodePosition pos_of(uint32_t key, Lamport lamport) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), 0x80};
  return NodePosition{FractionalIndex::from_vec(std::move(bytes)), IdLp{1, lamport}};
}

// Checks the walk, at, index_of and index_for_position against one reference. The positions in
// want must be distinct, or the count of entries sorting before one would no longer equal its
// index.
void expect_same(const ChildrenList& list, const std::vector<ChildEntry>& want, const std::string& where) {
  ASSERT_EQ(list.size(), want.size()) << where;
  size_t i = 0;
  list.for_each([&](const ChildEntry& e) {
    ASSERT_LT(i, want.size()) << where;
    EXPECT_EQ(e.id, want[i].id) << where << " at " << i;
    ++i;
  });
  for (size_t k = 0; k < want.size(); ++k) {
    const ChildEntry* e = list.at(k);
    ASSERT_NE(e, nullptr) << where << " at " << k;
    EXPECT_EQ(e->id, want[k].id) << where << " at " << k;
    EXPECT_EQ(list.index_of(want[k].pos, want[k].id), k) << where << " at " << k;
    EXPECT_EQ(list.index_for_position(want[k].pos), k) << where << " at " << k;
  }
  EXPECT_EQ(list.at(want.size()), nullptr) << where;
}

TEST(ChildrenList, MatchesASortedVectorThroughRandomEdits) {
  struct Case {
    const char* name;
    size_t built;  // children given sorted at the start
    int edits;
    int insert_share;         // of 10: inserts against removes
    bool ascending;           // inserted keys rise: each goes after the others
    bool positional = false;  // half the edits by index (insert_at, remove_at)
  };
  const Case cases[] = {
      {"grown one by one", 0, 3000, 6, false},
      {"built small", 10, 600, 5, false},
      {"built large, then emptied", 300, 1500, 3, false},
      {"built large, then grown", 200, 2000, 8, false},
      {"grown at the end", 0, 3000, 9, true},
      {"by index, grown one by one", 0, 3000, 6, false, true},
      {"by index, built large, then emptied", 300, 1500, 3, false, true},
      {"by index, churned", 200, 4000, 5, false, true},
  };
  for (const Case& c : cases) {
    // The seed depends on nothing but the starting size, so a failing step number can be
    // reproduced by running the test again.
    std::mt19937 gen(static_cast<uint32_t>(c.built) + 7);
    std::vector<ChildEntry> want;
    Lamport lamport = 0;
    Counter counter = 0;
    // Each entry takes a new lamport and a new counter. No two positions are then equal, even when
    // a key is drawn twice, and the reference has exactly one right order.
    auto fresh = [&](uint32_t key) { return ChildEntry{pos_of(key, lamport++), TreeID{1, counter++}}; };
    auto less = [](const ChildEntry& a, const ChildEntry& b) { return a.pos < b.pos; };
    for (size_t i = 0; i < c.built; ++i) want.push_back(fresh(static_cast<uint32_t>(i * 50)));
    // The list is given a copy, so want stays the reference whatever assign_sorted does with its
    // argument.
    std::vector<ChildEntry> given = want;
    ChildrenList list;
    ASSERT_TRUE(list.assign_sorted(given)) << c.name;
    EXPECT_EQ(list.is_chunked(), c.built > ChildrenList::kArrayMax) << c.name;
    for (int step = 0; step < c.edits; ++step) {
      const std::string where = std::string(c.name) + " step " + std::to_string(step);
      // A share of 3 makes about three steps in ten inserts. An empty list takes the insert branch
      // whatever the share, which keeps the modulo by want.size() below from dividing by zero.
      if (want.empty() || static_cast<int>(gen() % 10) < c.insert_share) {
        ChildEntry e = fresh(c.ascending ? static_cast<uint32_t>(3 * step) : gen() % 65536);
        if (gen() % 4 == 0 && !want.empty()) {
          // After the last one: the append path; before it: refused.
          ChildEntry late{pos_of(0xFFFF, lamport++), TreeID{1, counter++}};
          if (!(want.back().pos < late.pos)) continue;
          // The first child's position is not past the last one, even when they are the same
          // single child, so an equal position has to be refused too.
          EXPECT_FALSE(list.try_append_sorted(want.front().pos, TreeID{2, 0})) << where;
          ASSERT_TRUE(list.try_append_sorted(late.pos, late.id)) << where;
          want.push_back(late);
        } else {
          // The landing index comes from the reference. insert_at is told that index, while insert
          // must find the same place from the position alone.
          auto at = std::upper_bound(want.begin(), want.end(), e, less);
          if (c.positional && gen() % 2 == 0) {
            list.insert_at(static_cast<uint64_t>(at - want.begin()), e.pos, e.id);
          } else {
            list.insert(e.pos, e.id);
          }
          want.insert(at, e);
        }
      } else {
        size_t k = gen() % want.size();
        if (c.positional && gen() % 2 == 0) {
          // Past the end changes nothing.
          list.remove_at(want.size());
          EXPECT_EQ(list.size(), want.size()) << where;
          list.remove_at(k);
          want.erase(want.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          // A wrong id at a listed position, and an unlisted position,
          // change nothing.
          list.remove(want[k].pos, TreeID{2, 0});
          // No listed entry has a lamport near 2^30, so this position is unlisted even when its
          // key matches a child's.
          list.remove(pos_of(gen() % 65536, 1u << 30), want[k].id);
          EXPECT_EQ(list.size(), want.size()) << where;
          list.remove(want[k].pos, want[k].id);
          want.erase(want.begin() + static_cast<std::ptrdiff_t>(k));
          // Peer 2 is not used for any listed child, so the lookup must miss. The modulo wraps k
          // to 0 when the last child was the one removed.
          EXPECT_EQ(list.index_of(want.empty() ? pos_of(0, 0) : want[k % want.size()].pos, TreeID{2, 0}), std::nullopt);
        }
      }
      // A full comparison looks up every child in several ways, so it runs on some steps while the
      // single probe below runs on the others too.
      if (step % 97 == 0) expect_same(list, want, where);
      // Between two children: how many sort before a probe.
      NodePosition probe = pos_of(gen() % 65536, 1u << 29);
      // The probe's lamport is above every listed one, so children with the probe's own key count
      // as lying before it.
      uint64_t before =
          static_cast<uint64_t>(std::lower_bound(want.begin(), want.end(), probe,
                                                 [](const ChildEntry& e, const NodePosition& p) { return e.pos < p; }) -
                                want.begin());
      ASSERT_EQ(list.index_for_position(probe), before) << where;
    }
    expect_same(list, want, c.name);
    ChildrenList copy = list.clone();
    expect_same(copy, want, std::string(c.name) + " copy");
  }
}

TEST(ChildrenList, AssignSortedRefusesOrderBreaks) {
  // Two ids share one position: the order must be strict, and a differing id does not excuse the
  // tie.
  std::vector<ChildEntry> two{{pos_of(5, 1), TreeID{1, 0}}, {pos_of(5, 1), TreeID{1, 1}}};
  ChildrenList list;
  EXPECT_FALSE(list.assign_sorted(two));
  std::vector<ChildEntry> many;
  // Keys run down from 40 to 1, which gives a list long enough for the chunked form with every
  // neighbouring pair out of order.
  for (uint32_t i = 0; i < 40; ++i) many.push_back({pos_of(40 - i, 1), TreeID{1, static_cast<Counter>(i)}});
  EXPECT_FALSE(list.assign_sorted(many));
  // Neither refusal may leave part of its input behind.
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace kelp
