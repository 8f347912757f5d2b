/*
 * Checks the tables that let encoded ops refer to peers, keys, containers and tree positions by
 * small indices. Registers hand out the indices, arenas turn ids or positions into rows and rows
 * into bytes, and the way back needs the same register contents to resolve them. The tests take
 * values along that whole path, then feed in rows and bytes that point outside their tables and
 * expect an error result.
 */
#include "kelp/internal/encoding/encoding_arenas.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/encoding/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

TEST(ValueRegister, DenseIndicesInFirstOrder) {
  PeerRegister peers;
  EXPECT_EQ(peers.register_value(100), 0u);
  EXPECT_EQ(peers.register_value(200), 1u);
  EXPECT_EQ(peers.register_value(100), 0u);
  EXPECT_EQ(peers.values(), (std::vector<PeerID>{100, 200}));
}

TEST(ContainerArena, RowsAndBytes) {
  PeerRegister peers;
  KeyRegister keys;
  // Another key takes index 0 first, so "tasks" gets index 1 and a root row that lost its key
  // index would show.
  keys.register_value("meta");
  std::vector<ContainerID> ids = {
      ContainerID::new_root("tasks", ContainerType::Map),
      ContainerID::new_normal(ID{42, -1}, ContainerType::List),
      ContainerID::new_normal(ID{42, 5}, ContainerType::Text),
      ContainerID::new_normal(ID{43, 0}, ContainerType::unknown(9)),
  };
  ContainerArena arena = ContainerArena::from_ids(ids, peers, keys);
  ASSERT_EQ(arena.rows.size(), 4u);
  EXPECT_TRUE(arena.rows[0].is_root);
  EXPECT_EQ(arena.rows[0].kind, 0);  // Map
  EXPECT_EQ(arena.rows[0].key_idx_or_counter, 1);
  EXPECT_EQ(arena.rows[2].kind, 2);  // Text
  EXPECT_EQ(arena.rows[3].kind, 9);
  // The leading 04 is the row count and the next 04 the first row's field count. Its key index 1
  // is zigzag 02, and the second row's peer 42 is index 0.
  auto bytes = arena.encode();
  // The root "tasks" row, then a normal row whose counter -1 is zigzag 01.
  EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11)), "04 04 01 00 00 02 04 00 01 00 01");
  auto back = ContainerArena::decode(bytes);
  ASSERT_TRUE(back.ok());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto id = decode_op_container(back->rows[i], peers.values(), keys.values());
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, ids[i]);
  }
  ContainerRow bad_key{true, 0, 0, 5};
  std::vector<InternalString> five = {"a", "b", "c", "d", "e"};
  auto refused = decode_op_container(bad_key, peers.values(), five);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
  // Peers 42 and 43 hold indices 0 and 1, so 2 is the first index out of range.
  ContainerRow bad_peer{false, 1, 2, 0};
  EXPECT_FALSE(decode_op_container(bad_peer, peers.values(), five).ok());
  // One row of four fields whose root flag is 2, which is no boolean.
  auto flag = hex("01 04 02 00 00 00");
  EXPECT_FALSE(ContainerArena::decode(flag).ok());
}

TEST(PositionArena, SharedPrefixes) {
  std::vector<std::vector<uint8_t>> positions = {{0x80}, {0x80, 0x40}, {0x81}};
  PositionArena arena = PositionArena::from_positions(positions);
  ASSERT_EQ(arena.rows.size(), 3u);
  // The prefix is counted against the position just before: 80 40 shares one byte with 80, while
  // 81 shares none with 80 40.
  EXPECT_EQ(arena.rows[1].common_prefix_length, 1u);
  EXPECT_EQ(arena.rows[1].rest, std::vector<uint8_t>{0x40});
  EXPECT_EQ(arena.rows[2].common_prefix_length, 0u);
  auto bytes = arena.encode();
  auto back = PositionArena::decode(bytes);
  ASSERT_TRUE(back.ok());
  auto got = back->into_positions();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, positions);
  EXPECT_TRUE(PositionArena{}.encode_or_empty().empty());
  auto empty = PositionArena::decode_or_empty({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->rows.empty());
  // The first position is one byte long, so the second row cannot share two bytes with it.
  PositionArena corrupt{{{0, {0x80}}, {2, {0x01}}}};
  auto refused = corrupt.into_positions();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

TEST(PositionArena, FractionalIndexesOverOneBuffer) {
  // Empty, prefix chains, a prefix shared across a shorter position.
  std::vector<std::vector<uint8_t>> positions = {
      {}, {0x7F}, {0x80}, {0x80, 0x40}, {0x80, 0x40, 0x01}, {0x80, 0x41}, {0x81, 0x00}, {0x81, 0x00, 0x00}, {0x82}};
  auto back = PositionArena::decode(PositionArena::from_positions(positions).encode());
  ASSERT_TRUE(back.ok());
  auto keys = back->into_fractional_indexes();
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ((*keys)[i].to_vec(), positions[i]) << i;
    EXPECT_EQ((*keys)[i], FractionalIndex::from_bytes(positions[i])) << i;
    // The input is in ascending byte order, a prefix ahead of its extensions, and the keys must
    // compare the same way.
    if (i > 0) EXPECT_LT((*keys)[i - 1], (*keys)[i]) << i;
  }
  // The keys outlive the arena and each other.
  std::vector<FractionalIndex> last{(*keys).back()};
  keys->clear();
  back.value().rows.clear();
  EXPECT_EQ(last[0].to_vec(), std::vector<uint8_t>{0x82});
  PositionArena corrupt{{{0, {0x80}}, {2, {0x01}}}};
  auto refused = corrupt.into_fractional_indexes();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

}  // namespace
}  // namespace kelp
