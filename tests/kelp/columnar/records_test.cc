/*
 * Checks whole records made of several tables: each is filled by hand, encoded and decoded again,
 * and selected fields are compared. A record begins with its field count, which must match what
 * the decoder expects. Some tests change or build bytes by hand to show which records are refused:
 * a wrong field count, flag columns of unequal length, or a row with a bad flag. Positions inside
 * a tree record are themselves an encoded record and take a second decode.
 */
#include "kelp/columnar/records.h"

#include <gtest/gtest.h>

#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

TEST(ListIdsRecord, MatchesTheVector) {
  ListIdsRecord rec{{{0, 5, 0}, {0, 6, 0}, {0, 7, 0}}};
  auto bytes = rec.encode();
  // One field, then a table of three columns. 06 00 is a run of three zero differences. The
  // counters are 01 0A, a literal 5, followed by 04 02, two steps of +1, giving 5, 6, 7.
  EXPECT_EQ(to_hex(bytes), "01 03 02 06 00 04 01 0A 04 02 02 06 00");
  auto back = ListIdsRecord::decode(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->ids.size(), 3u);
  EXPECT_EQ(back->ids[2].counter, 7);
  // The same bytes except for the first, so the field count alone causes the refusal.
  auto zero = hex("00 03 02 06 00 04 01 0A 04 02 02 06 00");
  auto refused = ListIdsRecord::decode(zero);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), CompactError::ReaderCustom);
}

TEST(TreeSnapshotRecord, EmptyTreeRoundTrips) {
  PositionRecord no_positions;
  // Positions travel as ready bytes inside the tree record, so they have to be encoded first.
  auto pos = no_positions.encode();
  TreeSnapshotRecord rec;
  rec.positions = pos;
  auto bytes = rec.encode();
  auto back = TreeSnapshotRecord::decode(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->node_ids.empty());
  EXPECT_TRUE(back->nodes.empty());
  EXPECT_TRUE(back->reserved.empty());
  auto positions = PositionRecord::decode(back->positions);
  ASSERT_TRUE(positions.ok());
  EXPECT_TRUE(positions->positions.empty());
  // With field count 3 the record is refused although a fourth field follows.
  bytes[0] = 3;
  auto three = TreeSnapshotRecord::decode(bytes);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error(), CompactError::ReaderCustom);
}

TEST(TreeSnapshotRecord, NodesRoundTrip) {
  // Each entry gives a number of bytes shared with the one before and then its own rest: the
  // second keeps one byte of 80 and adds 40.
  PositionRecord positions{{{0, {0x80}}, {1, {0x40}}, {0, {0x81}}}};
  auto pos = positions.encode();
  TreeSnapshotRecord rec;
  rec.node_ids = {{0, 0}, {0, 1}, {1, 0}};
  // The last two fields cover a negative offset, -2, and a different index in each row, so that
  // rows or columns in the wrong order would be seen.
  rec.nodes = {{0, 0, 0, 0, 0}, {2, 1, 5, 3, 1}, {1, 0, 2, -2, 2}};
  rec.positions = pos;
  auto bytes = rec.encode();
  auto back = TreeSnapshotRecord::decode(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->nodes.size(), 3u);
  EXPECT_EQ(back->nodes[1].last_set_counter, 5);
  EXPECT_EQ(back->nodes[2].last_set_lamport_sub, -2);
  EXPECT_EQ(back->nodes[2].fractional_index_idx, 2u);
  auto p = PositionRecord::decode(back->positions);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->positions.size(), 3u);
  EXPECT_EQ(p->positions[1].common_prefix_length, 1u);
  EXPECT_EQ(p->positions[2].rest, std::vector<uint8_t>{0x81});
}

TEST(MovableListSnapshotRecord, RoundTripsEveryTable) {
  MovableListSnapshotRecord rec;
  // The two flags are opposite in each row, so swapping their columns would fail the test.
  rec.slot_rows = {{0, false, true}, {1, true, false}};
  // Three ids beside two slot rows: the tables of this record need not be equally long, only the
  // columns within slot_rows.
  rec.slot_ids = {{0, 1, 0}, {1, 2, 3}, {0, 3, 0}};
  rec.moved_elem_ids = {{0, 1}};
  rec.set_value_ids = {{1, 4}};
  auto bytes = rec.encode();
  auto back = MovableListSnapshotRecord::decode(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->slot_rows.size(), 2u);
  EXPECT_TRUE(back->slot_rows[0].value_is_elem);
  EXPECT_FALSE(back->slot_rows[0].elem_is_slot);
  EXPECT_EQ(back->slot_rows[1].dead_after, 1u);
  ASSERT_EQ(back->slot_ids.size(), 3u);
  EXPECT_EQ(back->slot_ids[1].lamport_sub, 3);
  ASSERT_EQ(back->set_value_ids.size(), 1u);
  EXPECT_EQ(back->set_value_ids[0].lamport, 4u);
  EXPECT_EQ(back->set_value_ids[0].peer_idx, 1u);
}

TEST(MovableListSnapshotRecord, RefusesColumnsOfDifferentLengths) {
  // One table of slot rows whose first column holds one value and whose
  // flag columns hold `flags` each; the three id tables empty.
  auto record = [](size_t flags) {
    // Written by hand because encoding rows always gives columns of equal length. The order must
    // be that of the decoder: header, slot table with its three columns, then the three id tables.
    ColumnWriter out;
    write_record_header(out, 4);
    write_uleb128(out, 3);
    DeltaRleEncoder<uint64_t> dead;
    dead.append(0);
    write_len_prefixed(out, [&](ColumnWriter& w) { dead.finish_into(w); });
    for (int c = 0; c < 2; ++c) {
      BoolRleEncoder e;
      for (size_t i = 0; i < flags; ++i) e.append(true);
      ColumnWriter col = e.finish();
      write_len_bytes(out, col.data(), col.size());
    }
    IdTable::encode({}, out);
    ElemIdTable::encode({}, out);
    ElemIdTable::encode({}, out);
    return out;
  };
  // The control case: built in the same way and accepted, it shows that the uneven record is
  // refused for its lengths alone. A plain table read would stop at the shortest column instead.
  ColumnWriter even = record(1);
  ColumnWriter uneven = record(2);
  auto back = MovableListSnapshotRecord::decode(even);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->slot_rows.size(), 1u);
  EXPECT_FALSE(MovableListSnapshotRecord::decode(uneven).ok());
}

TEST(ContainerRows, EncodeAndRefuseBadFlags) {
  std::vector<ContainerRow> rows = {{true, 0, 0, 3}, {false, 2, 1, -1}};
  ColumnWriter out;
  encode_container_rows(rows, out);
  // Two rows, each led by its own field count 04. The last field is zigzag, so 3 is written as 06
  // and -1 as 01.
  EXPECT_EQ(to_hex(out), "02 04 01 00 00 06 04 00 02 01 01");
  ColumnReader r(out);
  auto back = decode_container_rows(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[1].key_idx_or_counter, -1);
  // The last case announces 4294967295 rows and supplies one whole row, so reading must end at the
  // missing second row.
  struct Case {
    const char* name;
    const char* bytes;
    CompactError err;
  } cases[] = {
      {"flag 2", "01 04 02 00 00 00", CompactError::BadBool},
      {"three fields", "01 03 01 00 00 00", CompactError::ReaderCustom},
      {"cut", "01 04 01 00", CompactError::UnexpectedEnd},
      {"count past the data", "FF FF FF FF 0F 04 01 00 00 00", CompactError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    ColumnReader cr(bytes);
    auto got = decode_container_rows(cr);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace kelp
