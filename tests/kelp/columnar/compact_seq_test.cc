/*
 * Checks the small building blocks of the format, meaning zigzag numbers, counted sequences and
 * maps, and little-endian doubles, against exact bytes. It also checks how column errors turn into
 * engine errors, and that tree node tables survive a round trip and reading of every shorter
 * prefix. Sequence helpers take the element writer or reader as a function, so both sides must
 * handle the fields in the same order.
 */
#include "kelp/columnar/compact_seq.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kelp/columnar/columnar_error.h"
#include "kelp/columnar/records.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

struct IdPair {
  uint64_t peer;
  int32_t counter;
};

// Peer first, then counter. The element reader in the sequence test below relies on this order.
void write_id(std::vector<uint8_t>& out, const IdPair& id) {
  write_uleb128(out, id.peer);
  write_zigzag32(out, id.counter);
}

// Zigzag interleaves the signs: -1 becomes 1 and 1 becomes 2. -64 becomes 127, the last value to
// fit one byte, while 64 becomes 128 and needs two. Each case builds its bytes with a lambda that
// is called on the spot.
TEST(CompactRecords, Vectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expected;
  } cases[] = {
      {"counter -1",
       [] {
         std::vector<uint8_t> o;
         write_zigzag32(o, -1);
         return o;
       }(),
       "01"},
      {"counter 1",
       [] {
         std::vector<uint8_t> o;
         write_zigzag32(o, 1);
         return o;
       }(),
       "02"},
      {"counter -64",
       [] {
         std::vector<uint8_t> o;
         write_zigzag32(o, -64);
         return o;
       }(),
       "7F"},
      {"counter 64",
       [] {
         std::vector<uint8_t> o;
         write_zigzag32(o, 64);
         return o;
       }(),
       "80 01"},
      {"id {1, 0}",
       [] {
         std::vector<uint8_t> o;
         write_id(o, {1, 0});
         return o;
       }(),
       "01 00"},
      {"empty frontiers",
       [] {
         std::vector<uint8_t> o;
         // An empty sequence is just its count, 0.
         serialize_varint_seq(o, std::vector<IdPair>{}, write_id);
         return o;
       }(),
       "00"},
      {"version vector {300: 5}",
       [] {
         std::vector<uint8_t> o;
         // One entry: count 01, then 300 as AC 02 (44 plus 2 * 128), then 5 in zigzag as 0A.
         std::map<uint64_t, int32_t> vv = {{300, 5}};
         serialize_varint_map(o, vv, [](std::vector<uint8_t>& b, uint64_t p, int32_t c) {
           write_uleb128(b, p);
           write_zigzag32(b, c);
         });
         return o;
       }(),
       "01 AC 02 0A"},
      {"double 1.0",
       [] {
         std::vector<uint8_t> o;
         // 1.0 has the bit pattern 3FF0000000000000, stored lowest byte first.
         write_f64_le(o, 1.0);
         return o;
       }(),
       "00 00 00 00 00 00 F0 3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.name;
}

TEST(CompactRecords, LyingSequenceCountFailsWithoutReserving) {
  // 10,000,000 elements of 16 bytes announced; the input runs out.
  std::vector<uint8_t> bytes = hex("80 AD E2 04 01 00 02 00");
  // The first four bytes are the count. 01 00 and 02 00 then give two whole elements, and the
  // third finds no input.
  CompactReader r(bytes);
  auto got = deserialize_varint_seq<IdPair>(r, [](CompactReader& c) -> CompactResult<IdPair> {
    auto p = c.read_leb128_u64();
    // Returning the element's error ends the sequence read and passes the same code to the caller.
    if (!p.ok()) return p.error();
    auto k = c.read_zigzag32();
    if (!k.ok()) return k.error();
    return IdPair{*p, *k};
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), CompactError::UnexpectedEnd);
}

TEST(ColumnarErrors, BecomeEngineErrors) {
  // A decoding error keeps its kind and its text is wrapped in a longer message, hence the search
  // for a part of it. Other kinds, such as the IOError below, become Unknown.
  KelpError e = to_kelp_error(ColumnarError::rle_decode("Invalid count"));
  EXPECT_EQ(e.kind(), KelpError::Kind::DecodeError);
  EXPECT_NE(e.to_string().find("Failed to decode Columnar: `Invalid count` during rle decoding"), std::string::npos);
  KelpError u = to_kelp_error(ColumnarError::with_text(ColumnarError::IOError, "gone"));
  EXPECT_EQ(u.kind(), KelpError::Kind::Unknown);
}

TEST(Tables, RandomRowsRoundTripAndTruncationsStayInBounds) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; ++round) {
    // 0 to 11 rows, so empty tables are covered as well.
    std::vector<TreeNodeRow> rows(rng() % 12);
    for (auto& r : rows) {
      r.parent_idx_plus_two = rng() % 4;
      r.last_set_peer_idx = rng() % 3;
      // Any 32-bit pattern is allowed here, so two neighbouring counters can differ by more than
      // int32_t holds.
      r.last_set_counter = static_cast<int32_t>(rng());
      r.last_set_lamport_sub = static_cast<int32_t>(rng() % 7) - 3;
      r.fractional_index_idx = rng() % 1000;
    }
    std::vector<uint8_t> out;
    TreeNodeTable::encode(rows, out);
    ColumnReader r(out);
    auto back = TreeNodeTable::decode(r);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ((*back)[i].last_set_counter, rows[i].last_set_counter);
      EXPECT_EQ((*back)[i].fractional_index_idx, rows[i].fractional_index_idx);
    }
    ::testing::internal::CaptureStderr();
    // The full length is left out, so each input lacks at least one byte. Results are ignored: the
    // point is that both ways of reading return without leaving the prefix.
    for (size_t cut = 0; cut < out.size(); ++cut) {
      // The copy gives the prefix a buffer of its own that ends at the cut, so a memory checker
      // can notice a read beyond it.
      std::vector<uint8_t> prefix(out.begin(), out.begin() + cut);
      ColumnReader pr(prefix);
      (void)TreeNodeTable::decode(pr);
      ColumnReader lr(prefix);
      auto lazy = TreeNodeTable::decode_lazy(lr);
      if (lazy.ok()) {
        // More steps than the 11 rows a table can have here, but still a limit, so a lazy reader
        // that never ended would not hang the test.
        for (int i = 0; i < 20; ++i) {
          auto row = lazy->next();
          if (!row.ok() || !row->has_value()) break;
        }
      }
    }
    (void)::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace kelp
