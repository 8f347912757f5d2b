#include "kelp/internal/state/map_state.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::bytes;

MapValue mv(int64_t v, Lamport lamp, PeerID peer) { return MapValue{KelpValue::from_i64(v), lamp, peer}; }

TEST(MapStateTest, LastWriterWinsByLamportThenPeer) {
  struct Case {
    const char* name;
    std::vector<MapValue> writes;  // imported in this order
    PeerID winner;
  };
  const Case cases[] = {
      {"equal lamport, peer 1 then 2", {mv(1, 5, 1), mv(2, 5, 2)}, 2},
      {"equal lamport, peer 2 then 1", {mv(2, 5, 2), mv(1, 5, 1)}, 2},
      {"lower lamport loses after", {mv(2, 5, 2), mv(9, 4, 9)}, 2},
      {"lower lamport loses before", {mv(9, 4, 9), mv(1, 5, 1)}, 1},
      {"higher lamport beats higher peer", {mv(1, 6, 1), mv(2, 5, 2)}, 1},
  };
  for (const Case& c : cases) {
    MapState s(ContainerIdx{});
    for (const MapValue& w : c.writes) s.apply_update("k", w, MapApplyRule::LastWriterWins, false);
    ASSERT_NE(s.get("k"), nullptr) << c.name;
    EXPECT_EQ(s.get("k")->peer, c.winner) << c.name;
  }
}

TEST(MapStateTest, ApplyReportsWritesAndSkips) {
  MapState s(ContainerIdx{});
  EXPECT_TRUE(s.apply_update("k", mv(1, 5, 2), MapApplyRule::LastWriterWins, false));
  // An equal entry is applied again and reported; a smaller one is skipped.
  EXPECT_TRUE(s.apply_update("k", mv(1, 5, 2), MapApplyRule::LastWriterWins, false));
  EXPECT_FALSE(s.apply_update("k", mv(3, 4, 9), MapApplyRule::LastWriterWins, false));
  // Checkout takes what it is given and may remove a key outright.
  EXPECT_TRUE(s.apply_update("k", mv(3, 4, 9), MapApplyRule::Overwrite, true));
  EXPECT_EQ(s.get("k")->peer, 9u);
  auto w = s.apply_update("k", std::nullopt, MapApplyRule::Overwrite, true);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->entry);
  EXPECT_TRUE(s.is_state_empty());
  EXPECT_EQ(s.size(), 0u);
}

TEST(MapStateTest, KeysInUnsignedByteOrder) {
  MapState s(ContainerIdx{});
  for (const char* k : {"b", "\xc3\xa9", "ab", "z", "a"}) s.insert(k, mv(1, 1, 1));
  std::vector<std::string> keys;
  for (const auto& [k, e] : s.entries()) keys.push_back(k.to_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "z", "\xc3\xa9"}));
}

TEST(MapStateTest, ChildIndexAndDeletedContainers) {
  ContainerID child = test::normal_map(7, 1);
  MapState s(ContainerIdx{});
  auto set = [&](KelpValue v, Lamport l) { return s.apply_local_op("c", std::move(v), IdFull{7, l, 0}); };
  EXPECT_TRUE(set(KelpValue::from_container(child), 1).empty());
  EXPECT_EQ(s.get_child_index(child), Index::key("c"));
  // The same child again keeps its entry, and nothing was deleted.
  EXPECT_TRUE(set(KelpValue::from_container(child), 2).empty());
  EXPECT_TRUE(s.contains_child(child));
  // A plain value replaces it: the child is reported deleted.
  EXPECT_EQ(set(KelpValue::from_i64(1), 3), std::vector<ContainerID>{child});
  EXPECT_FALSE(s.contains_child(child));
  // A delete keeps a tombstone: not live, still a key.
  EXPECT_TRUE(s.apply_local_op("c", std::nullopt, IdFull{7, 4, 0}).empty());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.is_state_empty());
  EXPECT_TRUE(s.get_value().as_map().empty());
}

MapState decode_body(std::span<const uint8_t> body) {
  auto v = MapState::decode_value(body);
  EXPECT_TRUE(v.ok());
  auto s = MapState::decode_snapshot(ContainerIdx{}, v->first, v->second);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return std::move(*s);
}

TEST(MapStateTest, SnapshotBytesByHand) {
  // Live x (peer 7, lamport 1) and z (peer 7, lamport 3), tombstone y
  // (peer 3, lamport 2).
  std::vector<uint8_t> body = bytes({0x02, 0x01, 'x', 0x03, 0x02, 0x01, 'z', 0x04, 0x01, 'a',  // live
                                     0x01, 0x01, 'y',                                           // tombstones
                                     0x02, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,     // peers
                                     0x00, 0x01, 0x01, 0x02, 0x00, 0x03});                     // identities
  MapState s = decode_body(body);
  ASSERT_EQ(s.entries().size(), 3u);
  EXPECT_EQ(*s.get("x"), mv(1, 1, 7));
  EXPECT_EQ(*s.get("y"), (MapValue{std::nullopt, 2, 3}));
  EXPECT_EQ(*s.get("z"), (MapValue{KelpValue::from_text("a"), 3, 7}));
  EXPECT_EQ(s.size(), 2u);
  std::vector<uint8_t> again;
  s.encode_snapshot(again);
  EXPECT_EQ(again, body);

  std::vector<uint8_t> empty;
  MapState(ContainerIdx{}).encode_snapshot(empty);
  EXPECT_EQ(empty, bytes({0, 0, 0}));
}

TEST(MapStateTest, RoundTripTwoPeersAndTombstones) {
  MapState s(ContainerIdx{});
  s.insert("title", MapValue{KelpValue::from_text("write tests"), 4, 0xFFFFFFFFFFFFFFFFull});
  s.insert("labels", MapValue{KelpValue::from_container(test::normal_map(1, 2)), 2, 1});
  s.insert("gone", MapValue{std::nullopt, 9, 1});
  s.insert("ab", MapValue{KelpValue::from_double(0.5), 0xFFFFFFFFu, 2});
  std::vector<uint8_t> body;
  s.encode_snapshot(body);
  MapState d = decode_body(body);
  EXPECT_EQ(d.entries(), s.entries());
  EXPECT_EQ(d.size(), 3u);
  EXPECT_TRUE(d.contains_child(test::normal_map(1, 2)));
}

TEST(MapStateTest, CorruptBodiesAreErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "Decode map value failed"},
      {"live key cut short", bytes({0x01, 0x05, 'a'}), "Decode map value failed"},
      {"live value missing", bytes({0x01, 0x01, 'a'}), "Decode map value failed"},
      {"no tombstone count", bytes({0x00}), "Decode map keys_with_none_value failed"},
      {"tombstone cut short", bytes({0x00, 0x02, 0x01, 'a'}), "Decode map keys_with_none_value failed"},
      {"peer table past the end", bytes({0x00, 0x01, 0x01, 'a', 0x01, 7}), nullptr},
      {"peer index out of range", bytes({0x00, 0x01, 0x01, 'a', 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01}), nullptr},
      {"identity missing", bytes({0x00, 0x01, 0x01, 'a', 0x00}), nullptr},
  };
  for (const Case& c : cases) {
    auto v = MapState::decode_value(c.body);
    std::optional<KelpError> err;
    if (!v) {
      err = v.error();
    } else {
      auto s = MapState::decode_snapshot(ContainerIdx{}, v->first, v->second);
      if (!s) err = s.error();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind(), KelpError::Kind::DecodeError) << c.name;
    if (c.error) {
      EXPECT_EQ(err->text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelp
