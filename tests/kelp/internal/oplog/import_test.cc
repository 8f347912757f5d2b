// The import road: changes delivered in any order, in batches, with
// duplicates, through the known-prefix cut, the dependency check and the
// pending changes.
#include <gtest/gtest.h>

#include "tests/kelp/internal/oplog/map_change.h"

#include <random>

#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/oplog/pending_changes.h"
#include "tests/kelp/internal/oplog/history_fixture.h"

namespace kelp {
namespace {

// What the update import does with one decoded batch.
void import_batch(OpLog& log, std::vector<Change> batch) {
  // A change's Lamport time is above those of its deps, so sorting puts deps from the same batch
  // ahead of the changes that need them, and fewer have to wait. The stable sort leaves equal
  // times in delivery order.
  std::stable_sort(batch.begin(), batch.end(), [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  std::vector<ID> latest;
  std::vector<Change> waiting;
  CounterSpanMap imported;
  for (Change& c : batch) {
    // Ends are exclusive: when the log's end for the peer is 5, a change over [2, 5) is dropped
    // here, while [3, 7) goes on and loses its known part below.
    if (log.dag.vv().end_of(c.id.peer) >= c.ctr_end()) continue;
    latest.push_back(c.last_id());
    if (!log.dag.holds_all_deps(c)) {
      waiting.push_back(std::move(c));
      continue;
    }
    // The check sees the change as it arrived, since the trim below moves its first counter,
    // Lamport time and deps forward.
    if (!log.check_change_lamport(c).ok()) continue;
    if (!log.trim_known_prefix(c)) continue;
    // After the trim the span starts at the first new counter, so atoms the log already had are
    // not counted as imported. It has to be noted before the move on the next line.
    extend_counter_span(imported, c.id.peer, c.id.counter, c.ctr_end());
    log.insert_new_change(std::move(c), false);
  }
  (void)log.pending_changes.import_changes(log, std::move(latest), &imported);
  (void)log.pending_changes.classify_changes(log, std::move(waiting));
}

TEST(ImportTest, ShuffledDeliveriesWithDuplicatesConverge) {
  std::mt19937 rng(7);
  OpLog reference;
  // Ops name their container by its index in this arena, which is why every log in the rounds
  // below is built from the same arena.
  testing::History h = testing::random_history(reference.arena, rng, 4, 40);
  for (const Change& c : h.changes) reference.insert_new_change(c, false);
  for (int round = 0; round < 50; ++round) {
    std::vector<Change> deliveries = h.changes;
    // A copy can land in the same batch as its twin, in a later one, or ahead of its deps, where
    // the same change may be parked twice.
    for (int k = 0; k < 10; ++k) deliveries.push_back(h.changes[rng() % h.changes.size()]);
    std::shuffle(deliveries.begin(), deliveries.end(), rng);
    OpLog log(reference.arena);
    size_t i = 0;
    while (i < deliveries.size()) {
      size_t n = 1 + rng() % 6;
      std::vector<Change> batch(deliveries.begin() + i, deliveries.begin() + std::min(deliveries.size(), i + n));
      i += n;
      import_batch(log, std::move(batch));
    }
    ASSERT_EQ(log.dag.vv(), reference.dag.vv()) << "round " << round;
    ASSERT_EQ(log.dag.frontiers(), reference.dag.frontiers()) << "round " << round;
    // An equal count shows that no duplicate was stored as a second change, which the version
    // vectors alone would not reveal.
    ASSERT_EQ(log.change_count(), h.changes.size()) << "round " << round;
    ASSERT_TRUE(log.pending_changes.empty());
    if (round % 10 == 0) log.check_dag_correctness();
  }
}

TEST(ImportTest, ChainArrivingBackwardsWaitsThenApplies) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Change a = map_change(m, {1, 0}, 0, {}, 2);
  Change b = map_change(m, {2, 0}, 2, Frontiers(ID{1, 1}), 2);
  Change c = map_change(m, {3, 0}, 4, Frontiers(ID{2, 1}), 1);
  import_batch(log, {c});
  import_batch(log, {b});
  EXPECT_EQ(log.pending_changes.size(), 2u);
  EXPECT_TRUE(log.dag.vv().empty());
  // One arrival has to cascade: a supplies (1, 1) for b, and b, once applied, supplies (2, 1) for
  // c.
  import_batch(log, {a});
  EXPECT_TRUE(log.pending_changes.empty());
  EXPECT_EQ(log.dag.frontiers(), Frontiers(ID{3, 0}));
  EXPECT_EQ(log.change_count(), 3u);
}

TEST(ImportTest, WakingRules) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Two changes wait for (1, 5); they apply in parking order.
  Change x = map_change(m, {2, 0}, 6, Frontiers(ID{1, 5}), 1);
  Change y = map_change(m, {3, 0}, 6, Frontiers(ID{1, 5}), 1);
  // Parking does not look for duplicates, so the second x counts too and the size is 3.
  ASSERT_TRUE(log.pending_changes.classify_changes(log, {x, y, x}).ok());
  EXPECT_EQ(log.pending_changes.size(), 3u);
  // A change of 1 ending at 4 does not wake them.
  import_batch(log, {map_change(m, {1, 0}, 0, {}, 5)});
  EXPECT_EQ(log.pending_changes.size(), 3u);
  // One ending at 7 does; the duplicate of x is dropped.
  import_batch(log, {map_change(m, {1, 5}, 5, Frontiers(ID{1, 4}), 3)});
  // The new change covers counters 5 to 7, so the awaited atom 5 lies inside it and need not be
  // its last one.
  EXPECT_TRUE(log.pending_changes.empty());
  EXPECT_EQ(log.dag.vv().end_of(2), 1);
  EXPECT_EQ(log.dag.vv().end_of(3), 1);
}

TEST(ImportTest, ChangeBeyondItsPeersEndWaitsInsteadOfStopping) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Change later = map_change(m, {1, 3}, 3, Frontiers(ID{1, 2}), 1);
  later.deps = Frontiers();  // deps claim nothing, yet counters 0..2 are missing
  // With no deps to miss, the answer has to come from the change's own first counter, 3, against
  // its peer's end, 0.
  EXPECT_FALSE(log.dag.holds_all_deps(later));
  import_batch(log, {later});
  EXPECT_EQ(log.pending_changes.size(), 1u);
  import_batch(log, {map_change(m, {1, 0}, 0, {}, 3)});
  EXPECT_TRUE(log.pending_changes.empty());
  EXPECT_EQ(log.dag.vv().end_of(1), 4);
}

TEST(ImportTest, LamportThatDoesNotFollowFromDepsIsRefused) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  import_batch(log, {map_change(m, {1, 0}, 0, {}, 3)});
  // Deps {1@2} imply Lamport 3, on another peer's node or on the peer's own,
  // whether or not the graph knows the latest version's next Lamport time.
  auto expect_checks = [&](const char* when) {
    EXPECT_TRUE(log.check_change_lamport(map_change(m, {2, 0}, 3, Frontiers(ID{1, 2}), 1)).ok()) << when;
    for (Lamport bad : {Lamport{1}, Lamport{9}}) {
      EXPECT_EQ(log.check_change_lamport(map_change(m, {2, 0}, bad, Frontiers(ID{1, 2}), 1)).error().kind(),
                KelpError::Kind::DecodeError)
          << when << " " << bad;
      EXPECT_FALSE(log.check_change_lamport(map_change(m, {1, 3}, bad, Frontiers(ID{1, 2}), 1)).ok())
          << when << " " << bad;
    }
  };
  expect_checks("next Lamport time not known");
  // This query makes the graph remember the answer, as the next line confirms, so the second round
  // of checks runs with it known. It must stay after the first round, which needs it unknown.
  ASSERT_EQ(log.dag.frontiers_to_next_lamport(log.dag.frontiers()), 3u);
  ASSERT_TRUE(log.dag.known_latest_next_lamport());
  expect_checks("next Lamport time known");
  // A change of the peer's own that claims a later time is dropped instead
  // of extending the peer's node.
  import_batch(log, {map_change(m, {1, 3}, 9, Frontiers(ID{1, 2}), 1)});
  EXPECT_EQ(log.dag.vv().end_of(1), 3);
  // Parked, then woken: a wrong time is refused there too, the right one
  // enters.
  ASSERT_TRUE(log.pending_changes
                  .classify_changes(log, {map_change(m, {3, 0}, 1, Frontiers(ID{1, 5}), 1),
                                          map_change(m, {4, 0}, 6, Frontiers(ID{1, 5}), 1)})
                  .ok());
  import_batch(log, {map_change(m, {1, 3}, 3, Frontiers(ID{1, 2}), 3)});
  // Atom (1, 5) gets Lamport time 5, so a change that depends on it must start at 6: peer 3's
  // claim of 1 is refused and peer 4's claim of 6 is accepted.
  EXPECT_EQ(log.dag.vv().end_of(3), 0);
  EXPECT_EQ(log.dag.get_lamport(ID{4, 0}), 6u);
  log.check_dag_correctness();
}

TEST(ImportTest, ClassifyAgainstVersion) {
  ContainerIdx m = ContainerIdx::from_index_and_type(0, ContainerType::Map);
  // Ends are exclusive: the version holds counters 0 to 4 of peer 1 and 0 to 2 of peer 2.
  VersionVector vv{{1, 5}, {2, 3}};
  struct Case {
    const char* name;
    Change change;
    ChangeApplyState want;
  };
  // A change after a gap waits for the atom just before its own first one, not for the first
  // missing one: starting at 7 where the end is 5, it names 6. The last case needs (2, 3), one
  // past what peer 2 has.
  std::vector<Case> cases = {
      {"known", map_change(m, {1, 2}, 0, Frontiers(ID{1, 1}), 3), {ChangeApplyState::AlreadyApplied, {}}},
      {"partly known", map_change(m, {1, 3}, 0, Frontiers(ID{1, 2}), 4), {ChangeApplyState::CanApplyDirectly, {}}},
      {"gap before", map_change(m, {1, 7}, 0, {}, 1), {ChangeApplyState::AwaitingDependency, ID{1, 6}}},
      {"new peer at 0", map_change(m, {3, 0}, 0, Frontiers(ID{2, 2}), 1), {ChangeApplyState::CanApplyDirectly, {}}},
      {"new peer at 3", map_change(m, {3, 3}, 0, {}, 1), {ChangeApplyState::AwaitingDependency, ID{3, 2}}},
      {"missing dep",
       map_change(m, {3, 0}, 0, Frontiers(ID{2, 3}), 1),
       {ChangeApplyState::AwaitingDependency, ID{2, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_change_against_vv(vv, c.change), c.want) << c.name;
}

}  // namespace
}  // namespace kelp
