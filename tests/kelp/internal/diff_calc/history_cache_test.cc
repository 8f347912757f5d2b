#include "kelp/internal/diff_calc/history_cache.h"

#include <gtest/gtest.h>

#include <random>

#include "kelp/internal/diff_calc/map_diff_calculator.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"
#include "tests/kelp/internal/oplog/history_fixture.h"
#include "tests/kelp/internal/oplog/map_change.h"

namespace kelp {
namespace {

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
  SharedHistoryCache history(log);
  testing::History h = testing::random_history(log.arena, rng, 3, 30);
  // Half the history before the cache is built, half after.
  for (size_t i = 0; i < h.changes.size() / 2; ++i) log.insert_new_change(h.changes[i], false);
  EXPECT_FALSE(history.has_history_cache());
  ASSERT_TRUE(history.lock()->ensure_built().ok());
  for (size_t i = h.changes.size() / 2; i < h.changes.size(); ++i) log.insert_new_change(h.changes[i], false);
  EXPECT_TRUE(history.has_history_cache());
  std::vector<ID> atoms = h.atoms();
  auto random_version = [&] {
    std::vector<ID> ids;
    for (size_t k = 0, n = rng() % 3; k < n; ++k) ids.push_back(atoms[rng() % atoms.size()]);
    return testing::History::vv_of(h.closure(ids));
  };
  for (int round = 0; round < 30; ++round) {
    if (round == 15) {
      history.free_history_cache();
      EXPECT_FALSE(history.has_history_cache());
    }
    VersionVector a = random_version(), b = random_version();
    {
      HistoryCacheGuard cache = history.lock();
      ASSERT_TRUE(cache->ensure_built().ok());
      EXPECT_EQ(*cache->map_value_at(h.map, a), brute_map(h, a));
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
      auto [delta, mode] = *calc.compute_diff(history, a, to, [&](const ContainerID&) { ++calls; });
      EXPECT_EQ(mode, DiffMode::Checkout);
      auto applied = brute_map(h, a);
      for (auto& [key, entry] : delta.updated) {
        if (entry) {
          applied.insert_or_assign(key, *entry);
        } else {
          applied.erase(key);
        }
      }
      // A key of equal value whose winning op changed comes apart, so the
      // state ends with the op that won, not only its value.
      for (auto& [key, entry] : delta.id_only) {
        ASSERT_TRUE(applied.count(key));
        EXPECT_EQ(applied.at(key).value, entry.value);
        applied.insert_or_assign(key, entry);
      }
      auto want = brute_map(h, to);
      ASSERT_EQ(applied.size(), want.size());
      for (auto& [key, v] : want) {
        ASSERT_TRUE(applied.count(key));
        EXPECT_EQ(applied.at(key), v);
      }
      EXPECT_EQ(calls, 0);
    }
  }
}

// One map set of `key` to `v` by the change `id`.
Change set_change(ContainerIdx map, ID id, Lamport lamport, Frontiers deps, const char* key, int64_t v) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.push_op(Op(id.counter, map, MapOpContent{key, KelpValue::from_i64(v)}));
  return c;
}

// A difference calculation asks the history of the keys it replayed only:
// the answers are the whole build's, and a stored block that names neither
// the map nor the key stays encoded.
TEST(HistoryCacheTest, KeysAskedReadOnlyTheBlocksThatNameThem) {
  OpLog log;
  const ContainerID m_id = ContainerID::new_root("m", ContainerType::Map);
  ContainerIdx m = log.arena.register_container(m_id);
  ContainerIdx n = log.arena.register_container(ContainerID::new_root("n", ContainerType::Map));
  // A block per peer, each change on the one before; peer 4's is the latest.
  struct Write {
    PeerID peer;
    ContainerIdx map;
    const char* key;
  } writes[] = {{1, m, "a"}, {2, m, "b"}, {3, n, "a"}, {4, m, "a"}};
  Frontiers deps;
  Lamport lamport = 0;
  std::vector<VersionVector> versions = {VersionVector()};
  for (const Write& w : writes) {
    for (Counter i = 0; i < 3; ++i) {
      ID id{w.peer, i};
      log.insert_new_change(set_change(w.map, id, lamport, deps, w.key, lamport), false);
      ++lamport;
      deps = Frontiers(id);
    }
    versions.push_back(log.vv());
  }
  SharedHistoryCache whole(log);
  ASSERT_TRUE(whole.lock()->ensure_built().ok());

  OpLog loaded(log.arena);
  ASSERT_TRUE(loaded.decode_change_store(log.encode_change_store()).ok());
  SharedHistoryCache history(loaded);
  const size_t at_load = loaded.change_store->parsed_block_count();
  auto expect_same = [&](const char* key) {
    for (const VersionVector& v : versions) {
      auto want = *whole.lock()->map_key_value_at(m, key, v);
      auto got = *history.lock()->map_key_value_at(m, key, v);
      ASSERT_EQ(got.has_value(), want.has_value()) << key << " " << v.debug_string();
      if (!got) continue;
      EXPECT_EQ(got->value, want->value) << key;
      EXPECT_EQ(got->lamp, want->lamp) << key;
      EXPECT_EQ(got->peer, want->peer) << key;
    }
  };
  const InternalString a("a"), b("b");
  ASSERT_TRUE((history.lock()->ensure_map_keys({MapKeysWanted{m, m_id, {&a}}}).ok()));
  EXPECT_EQ(loaded.change_store->parsed_block_count(), at_load + 1);  // peer 1's
  expect_same("a");
  ASSERT_TRUE((history.lock()->ensure_map_keys({MapKeysWanted{m, m_id, {&a}}}).ok()));
  EXPECT_EQ(loaded.change_store->parsed_block_count(), at_load + 1);
  ASSERT_TRUE((history.lock()->ensure_map_keys({MapKeysWanted{m, m_id, {&a, &b}}}).ok()));
  EXPECT_EQ(loaded.change_store->parsed_block_count(), at_load + 2);  // and peer 2's
  expect_same("b");
  // The whole build over it gives the same answers again.
  ASSERT_TRUE(history.lock()->ensure_built().ok());
  expect_same("a");
  expect_same("b");
}

// A key's history that needs a stored block whose ops do not decode (its
// header does) is an error each time it is asked, never a history with
// that block's entries missing; the whole build's too. What the block does
// not name still reads.
TEST(HistoryCacheTest, HistoryNeedingABlockThatDoesNotDecodeIsAnErrorEachTime) {
  OpLog log;
  const ContainerID m_id = ContainerID::new_root("m", ContainerType::Map);
  const ContainerID n_id = ContainerID::new_root("n", ContainerType::Map);
  ContainerIdx m = log.arena.register_container(m_id);
  ContainerIdx n = log.arena.register_container(n_id);
  // Peer 1 writes m.a, peer 2 then n.a and m.a: peer 2's block is the latest.
  log.insert_new_change(set_change(m, {1, 0}, 0, {}, "a", 1), false);
  log.insert_new_change(set_change(n, {2, 0}, 1, Frontiers(ID{1, 0}), "a", 2), false);
  log.insert_new_change(set_change(m, {2, 1}, 2, Frontiers(ID{2, 0}), "a", 3), false);
  Bytes image = testing::edit_table(log.encode_change_store(), testing::empty_ops_of_block(ID{1, 0}));
  OpLog loaded(log.arena);
  ASSERT_TRUE(loaded.decode_change_store(image).ok());
  SharedHistoryCache history(loaded);
  const InternalString a("a");
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    EXPECT_FALSE((history.lock()->ensure_map_keys({MapKeysWanted{m, m_id, {&a}}}).ok()));
    EXPECT_FALSE(history.lock()->ensure_built().ok());
  }
  ASSERT_TRUE((history.lock()->ensure_map_keys({MapKeysWanted{n, n_id, {&a}}}).ok()));
  auto at_latest = history.lock()->map_key_value_at(n, a, loaded.vv());
  ASSERT_TRUE(at_latest.ok() && at_latest->has_value());
  EXPECT_EQ((*at_latest)->value, KelpValue::from_i64(2));
}

TEST(HistoryCacheTest, ShallowRootEntriesBelongToEveryVersion) {
  OpLog log;
  SharedHistoryCache history(log);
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
    HistoryCacheGuard cache = history.lock();
    EXPECT_TRUE(cache->shallow_list_elements(list, IdSpan(9, 0, 5)).empty());  // no shallow root
    cache->set_shallow_root_state(root);
    ASSERT_TRUE(cache->ensure_built().ok());
  }
  log.insert_new_change(map_change(m, {1, 0}, 5, {}, 1), false);
  HistoryCacheGuard cache = history.lock();
  auto at_start = *cache->map_value_at(m, VersionVector());
  ASSERT_EQ(at_start.size(), 2u);
  EXPECT_EQ(at_start.at("a").value, KelpValue::from_i64(1));
  EXPECT_EQ(at_start.at("a").lamp, 3u);
  EXPECT_FALSE(at_start.at("gone").value.has_value());
  EXPECT_EQ(cache->map_value_at(m, log.vv())->size(), 3u);
  EXPECT_EQ((*cache->map_key_value_at(m, "k", log.vv()))->lamp, 5u);
  EXPECT_FALSE(cache->map_key_value_at(m, "k", VersionVector())->has_value());
  EXPECT_FALSE(cache->map_key_value_at(m, "never", log.vv())->has_value());
  // A rebuild after freeing takes the shallow entries again.
  cache->free_checkout();
  ASSERT_TRUE(cache->ensure_built().ok());
  EXPECT_EQ(cache->map_value_at(m, VersionVector())->size(), 2u);
  EXPECT_TRUE(cache->shallow_list_elements(list, IdSpan(9, 0, 5)).empty());  // not in the root
  EXPECT_TRUE(cache->shallow_text_chunks(list, IdSpan(9, 0, 5)).empty());
}

// A text walked in text order: a chunk "aé b😀" (5 characters, ids 10..14
// of peer 1; é takes two bytes, 😀 four and two UTF-16 units), an anchor of
// peer 1 at 3, a chunk "xy" of peer 1 at ids 0..1 placed after them, and a
// chunk of peer 2 at ids 10..11.
// Pieces as "counter@peer:text/characters", anchors as "<counter@peer>".
std::string pieces_text(ShallowTextPieces& pieces) {
  std::string out;
  for (const ShallowTextPiece& p : pieces.take()) {
    if (!out.empty()) out += " ";
    out += p.kind == ShallowTextPiece::Anchor ? "<" + p.id.to_string() + ">"
                                              : p.id.to_string() + ":" + p.text + "/" + std::to_string(p.unicode_len);
  }
  return out;
}

std::string text_pieces_in(const IdSpan& span) {
  ShallowTextPieces pieces(span);
  pieces.add_chunk(ID{1, 10}, "a\xc3\xa9 b\xf0\x9f\x98\x80", 5);
  pieces.add_anchor(ID{1, 3});
  pieces.add_chunk(ID{1, 0}, "xy", 2);
  pieces.add_chunk(ID{2, 10}, "zz", 2);
  return pieces_text(pieces);
}

TEST(HistoryCacheTest, ShallowTextPiecesAreCutToTheSpanByCharacter) {
  struct Case {
    const char* name;
    IdSpan span;
    std::string want;
  };
  const Case cases[] = {
      {"the whole chunk", IdSpan(1, 10, 15), "10@1:a\xc3\xa9 b\xf0\x9f\x98\x80/5"},
      {"cut after a two-byte character", IdSpan(1, 12, 14), "12@1: b/2"},
      {"the four-byte character, past the chunk's end", IdSpan(1, 14, 40), "14@1:\xf0\x9f\x98\x80/1"},
      {"the two-byte character alone", IdSpan(1, 11, 12), "11@1:\xc3\xa9/1"},
      {"pieces ordered by counter, not by text", IdSpan(1, 0, 11), "0@1:xy/2 <3@1> 10@1:a/1"},
      {"a reversed span covers (end, start]", IdSpan(1, 11, 2), "<3@1> 10@1:a\xc3\xa9/2"},
      {"another peer", IdSpan(2, 0, 11), "10@2:z/1"},
      {"nothing inside", IdSpan(1, 4, 10), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_pieces_in(c.span), c.want) << c.name;
}

// A text state's walk: "aé b" typed by peer 1 (ids 0..3), "é " marked
// bold (its anchors 4 and 5), then a four-byte character typed in front
// (id 6).
TEST(HistoryCacheTest, ShallowTextPiecesTakeATextStatesWalk) {
  AppendOnlyBytes buf;
  RichtextContainerState text(ContainerIdx{}, std::make_shared<SharedStyleConfig>());
  text.apply_local_op(StoredListOp::InsertText{buf.push_slice("a\xc3\xa9 b"), 0, 4, 0}, IdFull{1, 0, 0});
  text.apply_local_op(StoredListOp::StyleStart{1, 3, InternalString("bold"), KelpValue::from_bool(true), 0},
                      IdFull{1, 4, 4});
  text.apply_local_op(StoredListOp::StyleEnd{}, IdFull{1, 5, 5});
  text.apply_local_op(StoredListOp::InsertText{buf.push_slice("\xf0\x9f\x98\x80"), 0, 1, 0}, IdFull{1, 6, 6});
  struct Case {
    IdSpan span;
    std::string want;
  };
  const Case cases[] = {
      {IdSpan(1, 0, 7), "0@1:a/1 1@1:\xc3\xa9 /2 3@1:b/1 <4@1> <5@1> 6@1:\xf0\x9f\x98\x80/1"},
      {IdSpan(1, 2, 6), "2@1: /1 3@1:b/1 <4@1> <5@1>"},
      {IdSpan(2, 0, 7), ""},
  };
  for (const Case& c : cases) {
    ShallowTextPieces pieces(c.span);
    pieces.add_text(text);
    EXPECT_EQ(pieces_text(pieces), c.want) << c.span.debug_string();
  }
}

TEST(HistoryCacheTest, LinearModeHandsBackRecordedOps) {
  OpLog log;
  SharedHistoryCache history(log);
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  MapDiffCalculator calc(m);
  calc.start(DiffMode::Linear);
  calc.record_op(Op(0, m, MapOpContent{"k", KelpValue::from_i64(1)}), 2, 5);
  calc.record_op(Op(0, m, MapOpContent{"k", KelpValue::from_i64(2)}), 1, 5);  // loses on peer
  auto [delta, mode] = *calc.compute_diff(history, {}, {}, [](const ContainerID&) {});
  EXPECT_EQ(mode, DiffMode::Linear);
  ASSERT_EQ(delta.updated.size(), 1u);
  EXPECT_EQ(delta.updated.at("k")->value, KelpValue::from_i64(1));
  EXPECT_EQ(calc.mode(), DiffMode::Checkout);
  EXPECT_FALSE(history.has_history_cache());
}

}  // namespace
}  // namespace kelp
