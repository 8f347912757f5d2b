/*
 * Tests the search for a version that two given versions both contain, together with the DiffMode
 * reported for going from the first to the second. A small fixed graph pins exact answers and
 * modes, while random histories check only that the answer lies inside both versions. A last test
 * covers the helper that strikes peers from a map of counter ends. In the fixed graph each change
 * is inserted after those it depends on, so its dependency ids already exist.
 */
#include "kelp/internal/dag/common_ancestor.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/oplog/map_change.h"

#include <random>

#include "kelp/internal/oplog/op_log.h"
#include "tests/kelp/internal/oplog/history_fixture.h"

namespace kelp {
namespace {

// x = 1:[0,3); a = 2:[0,2) after x; b = 3:[0,2) after x; m = 2:[2,3) after
// a and b; y = 4:[0,2) alone; z = 1:[3,5) after x; w = 5:[0,1) merging x and y.
struct Graph {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Graph() {
    log.insert_new_change(map_change(m, {1, 0}, 0, {}, 3), false);
    log.insert_new_change(map_change(m, {2, 0}, 3, Frontiers(ID{1, 2}), 2), false);
    log.insert_new_change(map_change(m, {3, 0}, 3, Frontiers(ID{1, 2}), 2), false);
    // The lamport follows the greatest one among the dependencies: a and b both end at 4, so m
    // starts at 5.
    log.insert_new_change(map_change(m, {2, 2}, 5, Frontiers{ID{2, 1}, ID{3, 1}}, 1), false);
    log.insert_new_change(map_change(m, {4, 0}, 0, {}, 2), false);
    log.insert_new_change(map_change(m, {1, 3}, 3, Frontiers(ID{1, 2}), 2), false);
    // z ends at lamport 4 and y at 1, so w takes 4 + 1 = 5.
    log.insert_new_change(map_change(m, {5, 0}, 5, Frontiers{ID{1, 4}, ID{4, 1}}, 1), false);
  }
};

TEST(CommonAncestorTest, Cases) {
  Graph g;
  struct Case {
    const char* name;
    Frontiers from, to;
    Frontiers want;
    DiffMode mode;
  };
  // The answer need not be the closest shared version: 1:4 lies inside the version of 5:0, yet
  // that merge also brings in the unrelated y and the wanted answer is empty. From an empty
  // version the mode depends on the path: x then z is one chain and gives Linear, while 2:2 has
  // two dependencies and gives ImportGreaterUpdates.
  std::vector<Case> cases = {
      {"to empty", Frontiers(ID{2, 1}), Frontiers(), Frontiers(), DiffMode::Checkout},
      {"from empty, chain", Frontiers(), Frontiers(ID{1, 4}), Frontiers(), DiffMode::Linear},
      {"from empty, merge on chain", Frontiers(), Frontiers(ID{2, 2}), Frontiers(), DiffMode::ImportGreaterUpdates},
      {"from empty, two ids", Frontiers(), Frontiers{ID{2, 1}, ID{3, 1}}, Frontiers(), DiffMode::ImportGreaterUpdates},
      {"same id", Frontiers(ID{1, 1}), Frontiers(ID{1, 1}), Frontiers(ID{1, 1}), DiffMode::Checkout},
      {"earlier op of the node", Frontiers(ID{1, 0}), Frontiers(ID{1, 2}), Frontiers(ID{1, 0}), DiffMode::Linear},
      {"later op of the node", Frontiers(ID{1, 2}), Frontiers(ID{1, 0}), Frontiers(ID{1, 0}), DiffMode::Checkout},
      {"next node of the peer", Frontiers(ID{1, 2}), Frontiers(ID{1, 4}), Frontiers(ID{1, 2}), DiffMode::Linear},
      {"two branches on x", Frontiers(ID{2, 1}), Frontiers(ID{3, 1}), Frontiers(ID{1, 2}), DiffMode::Checkout},
      {"merge with an unrelated branch", Frontiers(ID{1, 4}), Frontiers(ID{5, 0}), Frontiers(), DiffMode::Checkout},
      {"nothing shared", Frontiers(ID{4, 1}), Frontiers(ID{3, 1}), Frontiers(), DiffMode::Checkout},
  };
  for (const Case& c : cases) {
    auto [anc, mode] = find_common_ancestor(g.log.dag, c.from, c.to);
    EXPECT_EQ(anc, c.want) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
  }
}

TEST(CommonAncestorTest, AncestorLiesInBothVersions) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    OpLog log;
    testing::History h = testing::random_history(log.arena, rng, 4, 40);
    for (const Change& c : h.changes) log.insert_new_change(c, false);
    std::vector<ID> atoms = h.atoms();
    for (int i = 0; i < 60; ++i) {
      std::vector<ID> a{atoms[rng() % atoms.size()]}, b{atoms[rng() % atoms.size()], atoms[rng() % atoms.size()]};
      b.resize(1 + rng() % 2);
      Frontiers fa = Frontiers::from_ids(a), fb = Frontiers::from_ids(b);
      auto [anc, mode] = find_common_ancestor(log.dag, fa, fb);
      // Every id here comes from the inserted history, so the conversions have a result to
      // dereference.
      VersionVector va = *log.dag.frontiers_to_vv(fa), vb = *log.dag.frontiers_to_vv(fb);
      VersionVector vanc = *log.dag.frontiers_to_vv(anc);
      EXPECT_TRUE(va.includes_vv(vanc)) << fa.debug_string() << " " << fb.debug_string() << " " << anc.debug_string();
      EXPECT_TRUE(vb.includes_vv(vanc)) << fa.debug_string() << " " << fb.debug_string() << " " << anc.debug_string();
      EXPECT_NE(mode, DiffMode::Import);
    }
  }
}

TEST(CommonAncestorTest, RemovePeersReachedBy) {
  std::unordered_map<PeerID, Counter, PeerHash> ends{{1, 5}, {2, 3}, {3, 0}};
  // Ends are exclusive: 2:2 reaches end 3, so peer 2 goes, while 1:3 reaches only 4 of 5. Peer 3
  // stays although 9 lies past its end of 0.
  remove_peers_reached_by(ends, {ID{1, 3}, ID{2, 2}, ID{3, 9}});
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends.count(1));
  EXPECT_TRUE(ends.count(3));
}

}  // namespace
}  // namespace kelp
