#include "kelp/internal/dag/causal_order_iter.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/oplog/map_change.h"

#include <memory>
#include <random>
#include <set>

#include "kelp/internal/oplog/op_log.h"
#include "tests/kelp/internal/oplog/history_fixture.h"

namespace kelp {
namespace {

TEST(CausalOrderIterTest, CoversTheTargetExactlyInDependencyOrder) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    // The op log as built, and decoded from its bytes, where the walk parses
    // nodes as it asks for them: a block parsed later may name a point
    // inside a node visited before, which splits it.
    const bool decoded = seed > 4;
    std::mt19937 rng(decoded ? seed - 4 : seed);
    OpLog built;
    testing::History h = testing::random_history(built.arena, rng, 4, 40);
    for (const Change& c : h.changes) built.insert_new_change(c, false);
    std::unique_ptr<OpLog> reloaded;
    std::vector<ID> atoms = h.atoms();
    for (int round = 0; round < 20; ++round) {
      // Decoded afresh for every walk, which so meets unparsed nodes.
      if (decoded) {
        reloaded = std::make_unique<OpLog>(built.arena);
        ASSERT_TRUE(reloaded->decode_change_store(built.encode_change_store()).ok());
      }
      OpLog& log = decoded ? *reloaded : built;
      // From a random version to the latest.
      std::vector<ID> start_ids;
      if (round % 4 != 0) start_ids.push_back(atoms[rng() % atoms.size()]);
      std::set<ID> before = h.closure(start_ids);
      VersionVector from = testing::History::vv_of(before);
      CounterSpanMap target;
      for (const auto& [peer, end] : log.dag.vv()) {
        Counter s = from.end_of(peer);
        if (end > s) target.emplace(peer, CounterRange{s, end});
      }
      CausalOrderIter iter(log.dag, Frontiers::from_ids(start_ids), target);
      std::set<ID> seen = before;
      size_t yielded = 0;
      while (auto st = iter.next()) {
        ASSERT_GT(st->slice_end, st->slice_from);
        for (size_t k = st->slice_from; k < st->slice_end; ++k) {
          ID a{st->node->peer, st->node->cnt + static_cast<Counter>(k)};
          // Everything it depends on came out before (or was there).
          for (ID d : h.closure(a)) {
            if (d == a) continue;
            ASSERT_TRUE(seen.count(d)) << d.to_string() << " before " << a.to_string();
          }
          ASSERT_TRUE(seen.insert(a).second) << a.to_string() << " twice";
          ++yielded;
        }
      }
      EXPECT_EQ(yielded, atoms.size() - before.size());
    }
  }
}

TEST(CausalOrderIterTest, OrderAndSlices) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  log.insert_new_change(map_change(m, {5, 0}, 0, {}, 2), false);
  log.insert_new_change(map_change(m, {7, 0}, 2, Frontiers(ID{5, 1}), 1), false);
  log.insert_new_change(map_change(m, {3, 0}, 2, Frontiers(ID{5, 1}), 1), false);
  log.insert_new_change(map_change(m, {5, 2}, 2, Frontiers(ID{5, 1}), 3), false);
  // Peer 5's own next stretch first, then peer 3, then peer 7.
  CounterSpanMap all{{5, {0, 5}}, {3, {0, 1}}, {7, {0, 1}}};
  CausalOrderIter iter(log.dag, Frontiers(), all);
  std::vector<std::tuple<PeerID, size_t, size_t>> got;
  while (auto st = iter.next()) got.emplace_back(st->node->peer, st->slice_from, st->slice_end);
  std::vector<std::tuple<PeerID, size_t, size_t>> want{{5, 0, 2}, {5, 0, 3}, {3, 0, 1}, {7, 0, 1}};
  EXPECT_EQ(got, want);
  // A range starting and ending inside a node.
  CausalOrderIter part(log.dag, Frontiers(ID{5, 2}), CounterSpanMap{{5, {3, 4}}});
  auto st = part.next();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->slice_from, 1u);
  EXPECT_EQ(st->slice_end, 2u);
  EXPECT_FALSE(part.next().has_value());
  EXPECT_FALSE(CausalOrderIter(log.dag, Frontiers(), {}).next().has_value());
}

TEST(ChangesFromAncestorTest, ReplaysChangeByChange) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Three changes of one peer in one node (far apart in time, so the store
  // keeps them apart).
  log.insert_new_change(map_change(m, {1, 0}, 0, {}, 2, 0), false);
  log.insert_new_change(map_change(m, {1, 2}, 2, Frontiers(ID{1, 1}), 2, 5000), false);
  log.insert_new_change(map_change(m, {1, 4}, 4, Frontiers(ID{1, 3}), 2, 10000), false);
  ASSERT_EQ(log.change_count(), 3u);
  ASSERT_EQ(log.dag.parsed_node_count(), 1u);
  VersionVector from{{1, 3}};
  auto r = log.iter_from_common_ancestor(from, Frontiers(ID{1, 2}), log.dag.vv(), log.dag.frontiers());
  EXPECT_EQ(r.mode, DiffMode::Linear);
  EXPECT_EQ(r.common_vv, from);
  std::vector<std::pair<Counter, Counter>> ranges;
  std::vector<Counter> firsts;
  while (auto item = *r.iter.next()) {
    ranges.emplace_back(item->start, item->end);
    firsts.push_back(item->change.change().id.counter);
    EXPECT_EQ(item->vv().end_of(1), item->change.change().id.counter);
  }
  std::vector<std::pair<Counter, Counter>> want{{3, 6}, {4, 6}};
  EXPECT_EQ(ranges, want);
  EXPECT_EQ(firsts, (std::vector<Counter>{2, 4}));

  auto same = log.iter_from_common_ancestor(log.dag.vv(), log.dag.frontiers(), log.dag.vv(), log.dag.frontiers());
  EXPECT_FALSE(same.iter.next()->has_value());
  auto all = log.iter_from_common_ancestor({}, {}, log.dag.vv(), Frontiers());
  EXPECT_EQ(all.mode, DiffMode::Import);
  EXPECT_TRUE(all.common_vv.empty());
}

}  // namespace
}  // namespace kelp
