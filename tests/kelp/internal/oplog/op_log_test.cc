/*
 * Runs an operation log through small histories whose counters, Lamport times and deps are worked
 * out by hand, and compares its answers with those numbers. Tests start from a fresh two-peer log
 * or build their own, so no state passes between them, though the cases inside one test share its
 * log. Changes go straight into the log, without the dependency and Lamport checks of an import,
 * so each must come after its deps. The later tests also encode the change store and decode it
 * into a second log, to see that versions, graph and statistics survive the trip.
 */
#include "kelp/internal/oplog/op_log.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/kelp/internal/oplog/history_fixture.h"
#include "tests/kelp/internal/oplog/map_change.h"

namespace kelp {
namespace {

struct Fixture {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // 1: [0, 10) lamport 0; 2: [0, 3) after (1, 9).
  Fixture() {
    log.insert_new_change(map_change(m, {1, 0}, 0, {}, 10, -5), false);
    // Peer 1's last atom has Lamport time 9, so this change starts at 10. The timestamps -5 and 7
    // give the timestamp test one value below zero and one above.
    log.insert_new_change(map_change(m, {2, 0}, 10, Frontiers(ID{1, 9}), 3, 7), false);
  }
};

TEST(OpLogTest, TrimKnownPrefix) {
  Fixture f;
  struct Case {
    const char* name;
    Change in;
    std::optional<std::pair<Counter, Lamport>> want;  // first counter, lamport
    uint64_t want_len;
  };
  // In the last case peer 1's end is 10, so [6, 16) loses its first 4 atoms: counter and Lamport
  // time both move from 6 to 10, and 6 atoms remain.
  std::vector<Case> cases = {
      {"unknown peer", map_change(f.m, {5, 0}, 0, {}, 3), std::make_pair(0, 0u), 3},
      {"at the end", map_change(f.m, {1, 10}, 10, Frontiers(ID{1, 9}), 2), std::make_pair(10, 10u), 2},
      {"all known", map_change(f.m, {1, 2}, 2, Frontiers(ID{1, 1}), 5), std::nullopt, 0},
      {"known prefix", map_change(f.m, {1, 6}, 6, Frontiers(ID{1, 5}), 10), std::make_pair(10, 10u), 6},
  };
  for (Case& c : cases) {
    bool kept = f.log.trim_known_prefix(c.in);
    ASSERT_EQ(kept, c.want.has_value()) << c.name;
    if (!kept) continue;
    EXPECT_EQ(c.in.id.counter, c.want->first) << c.name;
    EXPECT_EQ(c.in.lamport, c.want->second) << c.name;
    EXPECT_EQ(c.in.atom_len(), c.want_len) << c.name;
  }
  Change cut = map_change(f.m, {1, 6}, 6, Frontiers(ID{1, 5}), 10);
  ASSERT_TRUE(f.log.trim_known_prefix(cut));
  // The kept part starts in the middle of the incoming change, so it depends on the atom just
  // before it instead of the original (1, 5).
  EXPECT_EQ(cut.deps, Frontiers(ID{1, 9}));
}

TEST(OpLogTest, CounterAgainstDeps) {
  Fixture f;
  struct Case {
    const char* name;
    bool detached;
    PeerID peer;
    Counter counter;
    Frontiers deps;
    std::optional<Counter> refused_last;
  };
  // A refusal reports the last counter the deps hold for the peer: 9 when 12 would skip 10 and 11,
  // and -1 when they hold nothing of peer 7. The same jump to 12 passes with the setting off, and
  // counter 0 passes even though the log already has it.
  std::vector<Case> cases = {
      {"counter 0", true, 1, 0, Frontiers(ID{1, 9}), std::nullopt},
      {"setting off", false, 1, 12, Frontiers(ID{1, 9}), std::nullopt},
      {"continues", true, 1, 10, Frontiers(ID{1, 9}), std::nullopt},
      {"gap", true, 1, 12, Frontiers(ID{1, 9}), 9},
      {"peer absent takes only 0", true, 7, 3, Frontiers(ID{2, 2}), -1},
  };
  for (const Case& c : cases) {
    f.log.config.editable_detached_mode->store(c.detached);
    Result<void> r = f.log.check_counter_against_deps(c.peer, c.counter, c.deps);
    ASSERT_EQ(r.ok(), !c.refused_last.has_value()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::ConcurrentOpsWithSamePeerID);
      EXPECT_EQ(r.error().last_counter(), *c.refused_last);
      EXPECT_EQ(r.error().current(), c.counter);
    }
  }
}

TEST(OpLogTest, TimestampsAndRounding) {
  Fixture f;
  EXPECT_EQ(f.log.max_timestamp_of_frontiers(Frontiers()), 0);
  EXPECT_EQ(f.log.max_timestamp_of_frontiers(Frontiers(ID{1, 3})), 0);  // -5 never wins over 0
  EXPECT_EQ(f.log.max_timestamp_of_frontiers(f.log.dag.frontiers()), 7);
  EXPECT_EQ(f.log.max_known_timestamp_of_frontiers(Frontiers(ID{9, 0})), 0);
  EXPECT_EQ(f.log.timestamp_now(), 0);
  f.log.config.record_timestamp->store(true);
  EXPECT_GT(f.log.timestamp_now(), 1600000000);
  struct Case {
    int64_t ms, want;
  };
  // Halves round up, so 1500 gives 2 while 1499 gives 1, and negative times end at 0 instead of
  // rounding to a negative second.
  for (Case c : std::vector<Case>{{1499, 1}, {1500, 2}, {0, 0}, {-2500, 0}, {499, 0}}) {
    EXPECT_EQ(round_ms_to_seconds(c.ms), c.want) << c.ms;
  }
}

TEST(OpLogTest, SplitSpanByDeps) {
  Fixture f;
  // 3 depends on (1, 4): node 1 splits into [0, 5) and [5, 10).
  f.log.insert_new_change(map_change(f.m, {3, 0}, 5, Frontiers(ID{1, 4}), 1), false);
  using Part = std::pair<IdSpan, Frontiers>;
  struct Case {
    const char* name;
    IdSpan span;
    std::vector<Part> want;
  };
  // Cuts fall at node borders, and a piece that starts inside a change depends on the atom before
  // it. The backward span from 7 to 3 excludes its end and so covers 7, 6, 5 and 4; it comes out
  // in forward order as [4, 5) and [5, 8).
  std::vector<Case> cases = {
      {"node start", IdSpan(2, 0, 2), {{IdSpan(2, 0, 2), Frontiers(ID{1, 9})}}},
      {"inside", IdSpan(1, 2, 7), {{IdSpan(1, 2, 5), Frontiers(ID{1, 1})}, {IdSpan(1, 5, 7), Frontiers(ID{1, 4})}}},
      {"backward", IdSpan(1, 7, 3), {{IdSpan(1, 4, 5), Frontiers(ID{1, 3})}, {IdSpan(1, 5, 8), Frontiers(ID{1, 4})}}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.log.split_span_by_deps(c.span), c.want) << c.name;
}

TEST(OpLogTest, CommittingChangeInSpan) {
  Fixture f;
  EXPECT_EQ(f.log.committing_change_in_span(IdSpan(1, 10, 14)).whole, nullptr);
  f.log.set_committing_change(map_change(f.m, {1, 10}, 10, Frontiers(ID{1, 9}), 6));
  EXPECT_NE(f.log.committing_change_in_span(IdSpan(1, 10, 16)).whole, nullptr);
  EXPECT_FALSE(f.log.committing_change_in_span(IdSpan(4, 10, 16)).part.has_value());
  // The span covers only some of the committing change, so counters 12 to 14 come back as a change
  // of their own, in `part` and not through the `whole` pointer.
  auto part = f.log.committing_change_in_span(IdSpan(1, 12, 15)).part;
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->atom_len(), 3u);
  EXPECT_EQ(part->id.counter, 12);
  EXPECT_TRUE(f.log.take_committing_change().has_value());
  EXPECT_FALSE(f.log.take_committing_change().has_value());
}

TEST(OpLogTest, PointQueries) {
  Fixture f;
  // Peer 1's Lamport times jump from 9 to 20 here, so it has no atom at 10 to 19 and the lookup of
  // 15 below must find nothing.
  f.log.insert_new_change(map_change(f.m, {1, 10}, 20, Frontiers(ID{1, 9}), 2), false);
  EXPECT_EQ(*f.log.idlp_to_id(IdLp{1, 4}), (ID{1, 4}));
  EXPECT_FALSE(f.log.idlp_to_id(IdLp{1, 15})->has_value());  // between two changes
  EXPECT_EQ(*f.log.idlp_to_id(IdLp{1, 21}), (ID{1, 11}));
  EXPECT_EQ(*f.log.get_lamport_of_id(ID{2, 2}), 12u);
  EXPECT_EQ(*f.log.get_deps_of(ID{2, 0}), Frontiers(ID{1, 9}));
  EXPECT_EQ(*f.log.get_deps_of(ID{2, 2}), Frontiers(ID{2, 1}));
  EXPECT_EQ(*f.log.change_lamport_last(ID{2, 1}), 12u);
  EXPECT_EQ(*f.log.change_lamport_last(ID{9, 1}), kMaxLamport);
  // Unlike get_lamport_of_id, this answers for the start of the change that holds the atom: 10,
  // not the atom's own 11.
  EXPECT_EQ(*f.log.get_lamport_at(ID{2, 1}), 10u);
  EXPECT_EQ((*f.log.get_op_at(ID{2, 1}))->op().counter, 1);
  auto vc = *f.log.get_change_by_value_at(ID{2, 1});
  ASSERT_TRUE(vc.has_value());
  EXPECT_EQ(vc->id, (ID{2, 0}));
  EXPECT_EQ(vc->ops.size(), 3u);
  EXPECT_EQ(vc->ops[0].container, ContainerID::new_root("m", ContainerType::Map));
  EXPECT_FALSE(f.log.get_change_by_value_at(ID{2, 3})->has_value());
}

TEST(OpLogTest, ForkAndChildLinks) {
  Fixture f;
  // This version ends in the middle of peer 1's change, so the image has to hold that change cut
  // to [0, 5).
  auto image = f.log.fork_changes_up_to(Frontiers(ID{1, 4}));
  ASSERT_TRUE(image.has_value());
  OpLog forked(f.log.arena);
  ASSERT_TRUE(forked.decode_change_store(*image).ok());
  EXPECT_EQ(forked.vv(), (VersionVector{{1, 5}}));
  EXPECT_EQ(forked.frontiers(), Frontiers(ID{1, 4}));
  forked.check_dag_correctness();
  EXPECT_FALSE(f.log.fork_changes_up_to(Frontiers(ID{1, 40})).has_value());

  // A container a change puts in a map gets the map as parent on insert.
  ContainerID child = ContainerID::new_normal(ID{2, 3}, ContainerType::Map);
  // Length 0 leaves the change without ops, so the op pushed next is its first and sits at counter
  // 3, matching the child's id (2, 3).
  Change c = map_change(f.m, {2, 3}, 13, Frontiers(ID{2, 2}), 0);
  c.push_op(Op(3, f.m, MapOpContent{"child", KelpValue::from_container(child)}));
  f.log.insert_new_change(std::move(c), false);
  ContainerIdx idx = f.log.arena.id_to_idx(child).value();
  EXPECT_EQ(f.log.arena.get_parent(idx), f.m);
  EXPECT_EQ(f.log.arena.get_depth(idx), 2);
}

// The graph's nodes are parsed from the store only when asked for: the
// statistics count them all the same, before, during and after a parse.
TEST(OpLogTest, DebugStatsCountEveryGraphNodeParsedOrNot) {
  // Peer 2 depends on the middle of peer 1's one change: after a reload,
  // peer 1's node is cut in two when it is parsed.
  Fixture f;
  OpLog lazy(f.log.arena);
  ASSERT_TRUE(lazy.decode_change_store(f.log.encode_change_store()).ok());
  // The dep on (1, 4) makes four nodes in all: [0, 5) and [5, 10) of peer 1, one of peer 2 and one
  // of peer 3.
  lazy.insert_new_change(map_change(f.m, {3, 0}, 5, Frontiers(ID{1, 4}), 1), false);
  ASSERT_LT(lazy.dag.parsed_node_count(), 4u);
  EXPECT_EQ(lazy.debug_stats().dag_nodes, 4u);
  ASSERT_TRUE(lazy.dag.get_lamport(ID{2, 0}).has_value());
  EXPECT_EQ(lazy.debug_stats().dag_nodes, 4u);
  lazy.check_dag_correctness();  // parses every node
  EXPECT_EQ(lazy.dag.parsed_node_count(), 4u);
  EXPECT_EQ(lazy.debug_stats().dag_nodes, 4u);

  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    OpLog log;
    testing::History h = testing::random_history(log.arena, rng, 4, 40);
    for (const Change& c : h.changes) log.insert_new_change(c, false);
    OpLog reloaded(log.arena);
    ASSERT_TRUE(reloaded.decode_change_store(log.encode_change_store()).ok());
    ASSERT_EQ(reloaded.dag.parsed_node_count(), 0u);
    // Taken while no node is parsed, this count is what the statistics must still show after one
    // lookup and what a full parse must reach.
    size_t before = reloaded.debug_stats().dag_nodes;
    std::vector<ID> atoms = h.atoms();
    ASSERT_TRUE(reloaded.dag.get_lamport(atoms[rng() % atoms.size()]).has_value());
    EXPECT_EQ(reloaded.debug_stats().dag_nodes, before) << seed;
    reloaded.check_dag_correctness();
    EXPECT_EQ(reloaded.dag.parsed_node_count(), before) << seed;
  }
}

}  // namespace
}  // namespace kelp
