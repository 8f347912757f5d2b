#include "kelp/internal/oplog/op_log.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/oplog/map_change.h"

#include <random>

#include "kelp/internal/oplog/map_diff_calculator.h"
#include "tests/kelp/internal/oplog/history_fixture.h"

namespace kelp {
namespace {


struct Fixture {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // 1: [0, 10) lamport 0; 2: [0, 3) after (1, 9).
  Fixture() {
    log.insert_new_change(map_change(m, {1, 0}, 0, {}, 10, -5), false);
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
  std::vector<Case> cases = {
      {"unknown peer", map_change(f.m, {5, 0}, 0, {}, 3), std::make_pair(0, 0u), 3},
      {"at the end", map_change(f.m, {1, 10}, 10, Frontiers(ID{1, 9}), 2), std::make_pair(10, 10u), 2},
      {"all known", map_change(f.m, {1, 2}, 2, Frontiers(ID{1, 1}), 5), std::nullopt, 0},
      {"known prefix", map_change(f.m, {1, 6}, 6, Frontiers(ID{1, 5}), 10), std::make_pair(10, 10u), 6},
  };
  for (Case& c : cases) {
    auto got = f.log.trim_known_prefix(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->id.counter, c.want->first) << c.name;
    EXPECT_EQ(got->lamport, c.want->second) << c.name;
    EXPECT_EQ(got->atom_len(), c.want_len) << c.name;
  }
  auto cut = f.log.trim_known_prefix(map_change(f.m, {1, 6}, 6, Frontiers(ID{1, 5}), 10));
  EXPECT_EQ(cut->deps, Frontiers(ID{1, 9}));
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
  std::vector<Case> cases = {
      {"node start", IdSpan(2, 0, 2), {{IdSpan(2, 0, 2), Frontiers(ID{1, 9})}}},
      {"inside", IdSpan(1, 2, 7),
       {{IdSpan(1, 2, 5), Frontiers(ID{1, 1})}, {IdSpan(1, 5, 7), Frontiers(ID{1, 4})}}},
      {"backward", IdSpan(1, 7, 3),
       {{IdSpan(1, 4, 5), Frontiers(ID{1, 3})}, {IdSpan(1, 5, 8), Frontiers(ID{1, 4})}}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.log.split_span_by_deps(c.span), c.want) << c.name;
}

TEST(OpLogTest, CommittingChangeInSpan) {
  Fixture f;
  EXPECT_EQ(f.log.committing_change_in_span(IdSpan(1, 10, 14)).whole, nullptr);
  f.log.set_committing_change(map_change(f.m, {1, 10}, 10, Frontiers(ID{1, 9}), 6));
  EXPECT_NE(f.log.committing_change_in_span(IdSpan(1, 10, 16)).whole, nullptr);
  EXPECT_FALSE(f.log.committing_change_in_span(IdSpan(4, 10, 16)).part.has_value());
  auto part = f.log.committing_change_in_span(IdSpan(1, 12, 15)).part;
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->atom_len(), 3u);
  EXPECT_EQ(part->id.counter, 12);
  EXPECT_TRUE(f.log.take_committing_change().has_value());
  EXPECT_FALSE(f.log.take_committing_change().has_value());
}

TEST(OpLogTest, PointQueries) {
  Fixture f;
  f.log.insert_new_change(map_change(f.m, {1, 10}, 20, Frontiers(ID{1, 9}), 2), false);
  EXPECT_EQ(f.log.idlp_to_id(IdLp{1, 4}), (ID{1, 4}));
  EXPECT_FALSE(f.log.idlp_to_id(IdLp{1, 15}).has_value());  // between two changes
  EXPECT_EQ(f.log.idlp_to_id(IdLp{1, 21}), (ID{1, 11}));
  EXPECT_EQ(f.log.get_lamport_of_id(ID{2, 2}), 12u);
  EXPECT_EQ(f.log.get_deps_of(ID{2, 0}), Frontiers(ID{1, 9}));
  EXPECT_EQ(f.log.get_deps_of(ID{2, 2}), Frontiers(ID{2, 1}));
  EXPECT_EQ(f.log.change_lamport_last(ID{2, 1}), 12u);
  EXPECT_EQ(f.log.change_lamport_last(ID{9, 1}), kMaxLamport);
  EXPECT_EQ(f.log.get_lamport_at(ID{2, 1}), 10u);
  EXPECT_EQ(f.log.get_op_at(ID{2, 1})->op().counter, 1);
  auto vc = f.log.get_change_by_value_at(ID{2, 1});
  ASSERT_TRUE(vc.has_value());
  EXPECT_EQ(vc->id, (ID{2, 0}));
  EXPECT_EQ(vc->ops.size(), 3u);
  EXPECT_EQ(vc->ops[0].container, ContainerID::new_root("m", ContainerType::Map));
  EXPECT_FALSE(f.log.get_change_by_value_at(ID{2, 3}).has_value());
}

TEST(OpLogTest, ForkAndChildLinks) {
  Fixture f;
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
  Change c = map_change(f.m, {2, 3}, 13, Frontiers(ID{2, 2}), 0);
  c.push_op(Op(3, f.m, MapOpContent{"child", KelpValue::from_container(child)}));
  f.log.insert_new_change(std::move(c), false);
  ContainerIdx idx = f.log.arena.id_to_idx(child).value();
  EXPECT_EQ(f.log.arena.get_parent(idx), f.m);
  EXPECT_EQ(f.log.arena.get_depth(idx), 2);
}

// Last writer wins over the ops inside `version`.
std::unordered_map<InternalString, MapValue> brute_map(const testing::History& h, const VersionVector& version) {
  std::unordered_map<InternalString, MapValue> out;
  for (const Change& c : h.changes) {
    for (const Op& op : c.ops) {
      if (!version.includes_id(ID{c.id.peer, op.counter})) continue;
      const MapOpContent* set = op.content.as_map();
      MapValue v{set->value, c.lamport + static_cast<Lamport>(op.counter - c.id.counter), c.id.peer};
      auto it = out.find(set->key);
      if (it == out.end() || v.wins_over(it->second)) out.insert_or_assign(set->key, v);
    }
  }
  return out;
}

TEST(HistoryCacheTest, MapValuesAndDifferencesMatchLastWriterWins) {
  std::mt19937 rng(3);
  OpLog log;
  testing::History h = testing::random_history(log.arena, rng, 3, 30);
  // Half the history before the cache is built, half after.
  for (size_t i = 0; i < h.changes.size() / 2; ++i) log.insert_new_change(h.changes[i], false);
  EXPECT_FALSE(log.has_history_cache());
  log.lock_history_cache()->ensure_built();
  for (size_t i = h.changes.size() / 2; i < h.changes.size(); ++i) log.insert_new_change(h.changes[i], false);
  EXPECT_TRUE(log.has_history_cache());
  std::vector<ID> atoms = h.atoms();
  auto random_version = [&] {
    std::vector<ID> ids;
    for (size_t k = 0, n = rng() % 3; k < n; ++k) ids.push_back(atoms[rng() % atoms.size()]);
    return testing::History::vv_of(h.closure(ids));
  };
  for (int round = 0; round < 30; ++round) {
    if (round == 15) {
      log.free_history_cache();
      EXPECT_FALSE(log.has_history_cache());
    }
    VersionVector a = random_version(), b = random_version();
    {
      HistoryCacheGuard cache = log.lock_history_cache();
      cache->ensure_built();
      EXPECT_EQ(cache->map_value_at(h.map, a), brute_map(h, a));
    }
    // Both modes ask only the keys of the ops the replay recorded: the ops
    // in one version and not the other (for Import, where the second
    // version includes the first, those of the second alone), which must
    // give the full comparison's answer.
    VersionVector merged = a;
    merged.merge(b);
    for (auto [mode_in, to] : {std::pair{DiffMode::Checkout, b}, std::pair{DiffMode::Import, merged}}) {
      MapDiffCalculator calc(h.map);
      calc.start(mode_in);
      for (const Change& c : h.changes) {
        for (const Op& op : c.ops) {
          ID id{c.id.peer, op.counter};
          if (to.includes_id(id) != a.includes_id(id)) {
            calc.record_op(op, c.id.peer, c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
          }
        }
      }
      int calls = 0;
      auto [delta, mode] = calc.compute_diff(log, a, to, [&](const ContainerID&) { ++calls; });
      EXPECT_EQ(mode, DiffMode::Checkout);
      auto applied = brute_map(h, a);
      for (auto& [key, entry] : delta) {
        if (entry) {
          applied.insert_or_assign(key, *entry);
        } else {
          applied.erase(key);
        }
      }
      auto want = brute_map(h, to);
      ASSERT_EQ(applied.size(), want.size());
      for (auto& [key, v] : want) {
        ASSERT_TRUE(applied.count(key));
        EXPECT_EQ(applied.at(key).value, v.value);
      }
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(HistoryCacheTest, ShallowRootEntriesBelongToEveryVersion) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx list = log.arena.register_container(ContainerID::new_root("l", ContainerType::List));
  auto root = std::make_shared<ShallowRootState>();
  root->store = std::make_shared<ShallowRootStore>(ShallowRootStore{InnerStore(log.arena, StateConfig()), Frontiers()});
  {
    ContainerWrapper* w = root->store->store.get_or_create_mut(m, 9).value();
    MapState* s = (*w->get_state_mut(m))->as_map().value();
    s->apply_local_op("a", KelpValue::from_i64(1), IdFull{9, 3, 0});
    s->apply_local_op("gone", std::nullopt, IdFull{9, 4, 1});
  }
  {
    HistoryCacheGuard cache = log.lock_history_cache();
    EXPECT_TRUE(cache->shallow_list_elements(list, IdSpan(9, 0, 5)).empty());  // no shallow root
    cache->set_shallow_root_state(root);
    cache->ensure_built();
  }
  log.insert_new_change(map_change(m, {1, 0}, 5, {}, 1), false);
  HistoryCacheGuard cache = log.lock_history_cache();
  auto at_start = cache->map_value_at(m, VersionVector());
  ASSERT_EQ(at_start.size(), 2u);
  EXPECT_EQ(at_start.at("a").value, KelpValue::from_i64(1));
  EXPECT_EQ(at_start.at("a").lamp, 3u);
  EXPECT_FALSE(at_start.at("gone").value.has_value());
  EXPECT_EQ(cache->map_value_at(m, log.vv()).size(), 3u);
  EXPECT_EQ(cache->map_key_value_at(m, "k", log.vv())->lamp, 5u);
  EXPECT_FALSE(cache->map_key_value_at(m, "k", VersionVector()).has_value());
  EXPECT_FALSE(cache->map_key_value_at(m, "never", log.vv()).has_value());
  // A rebuild after freeing takes the shallow entries again.
  cache->free_checkout();
  cache->ensure_built();
  EXPECT_EQ(cache->map_value_at(m, VersionVector()).size(), 2u);
  EXPECT_TRUE(cache->shallow_list_elements(list, IdSpan(9, 0, 5)).empty());  // not in the root
  EXPECT_TRUE(cache->shallow_text_chunks(list, IdSpan(9, 0, 5)).empty());
}

TEST(HistoryCacheTest, LinearModeHandsBackRecordedOps) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  MapDiffCalculator calc(m);
  calc.start(DiffMode::Linear);
  calc.record_op(Op(0, m, MapOpContent{"k", KelpValue::from_i64(1)}), 2, 5);
  calc.record_op(Op(0, m, MapOpContent{"k", KelpValue::from_i64(2)}), 1, 5);  // loses on peer
  auto [delta, mode] = calc.compute_diff(log, {}, {}, [](const ContainerID&) {});
  EXPECT_EQ(mode, DiffMode::Linear);
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta.at("k")->value, KelpValue::from_i64(1));
  EXPECT_EQ(calc.mode(), DiffMode::Checkout);
  EXPECT_FALSE(log.has_history_cache());
}

}  // namespace
}  // namespace kelp
