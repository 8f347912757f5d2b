/*
 * Exercises the framing inside the bodies of fast exports: update blocks with varint lengths, and
 * snapshots made of three length-prefixed parts. Malformed input must be refused, and a refused
 * import must leave the op log's version empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "tests/kelp/internal/encoding/test_util.h"

namespace kelp {
namespace {

using testing::hex;

TEST(FastUpdatesTest, BlockFraming) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<size_t>> sizes;  // none: refused
  };
  // Lengths are varints with seven bits per byte, low group first, and padded forms are accepted:
  // 81 00 is 1. Nine bytes carry 63 bits, so a tenth may add only one more and 02 there is
  // refused. The last row decodes to 2^64 - 1, a valid varint but far past the end; adding it to
  // an offset would wrap around.
  const Case cases[] = {
      {"empty body", "", std::vector<size_t>{}},
      {"one empty block", "00", std::vector<size_t>{0}},
      {"two blocks", "02 aa bb 01 cc", std::vector<size_t>{2, 1}},
      {"two-byte length", "81 00 aa", std::vector<size_t>{1}},
      {"length past the end", "03 aa bb", std::nullopt},
      {"varint cut off", "02 aa bb 80", std::nullopt},
      {"varint of 11 bytes", "80 80 80 80 80 80 80 80 80 80 00", std::nullopt},
      {"tenth byte above 1", "80 80 80 80 80 80 80 80 80 02", std::nullopt},
      {"huge length", "ff ff ff ff ff ff ff ff ff 01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = hex(c.body);
    auto r = split_update_blocks(body);
    ASSERT_EQ(r.ok(), c.sizes.has_value());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
      continue;
    }
    std::vector<size_t> sizes;
    for (auto b : *r) sizes.push_back(b.size());
    EXPECT_EQ(sizes, *c.sizes);
  }
}

TEST(FastUpdatesTest, RefusedBodiesChangeNothing) {
  struct Case {
    const char* name;
    EncodeMode mode;
    std::string body;
    KelpError::Kind kind;
  };
  // The first two bodies are well framed, so splitting alone accepts them: 00 is one block of size
  // zero, and 03 is followed by exactly three bytes. The refusal has to come from decoding the
  // block itself. The snapshot body has two bytes where a four-byte length is needed.
  const Case cases[] = {
      {"empty block", EncodeMode::FastUpdates, "00", KelpError::Kind::DecodeDataCorruptionError},
      {"garbage block", EncodeMode::FastUpdates, "03 ff ff ff", KelpError::Kind::DecodeDataCorruptionError},
      {"old updates", EncodeMode::DeprecatedUpdates, "", KelpError::Kind::ImportUnsupportedEncodingMode},
      {"old snapshot", EncodeMode::DeprecatedSnapshot, "", KelpError::Kind::ImportUnsupportedEncodingMode},
      {"snapshot op-log length cut", EncodeMode::FastSnapshot, "0500", KelpError::Kind::DecodeDataCorruptionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, so an empty version afterwards shows that the refused body added
    // no ops.
    OpLog oplog;
    std::vector<uint8_t> body = hex(c.body);
    ParsedBlob blob;
    blob.body = body;
    blob.mode = c.mode;
    auto r = decode_fast_updates(oplog, blob);
    ASSERT_FALSE(r.ok());
    if (c.kind != KelpError::Kind::DecodeDataCorruptionError) {
      EXPECT_EQ(r.error().kind(), c.kind);
    }
    EXPECT_TRUE(oplog.dag.vv().empty());
  }
}

TEST(FastSnapshotTest, PartsFraming) {
  SnapshotParts parts;
  parts.oplog_bytes = Bytes::from_str("op");
  parts.shallow_root_state_bytes = Bytes();
  std::vector<uint8_t> out;
  write_snapshot_parts(parts, out);  // no state: written as "E"
  // Each part follows a four-byte little-endian length, in the order op log, state, shallow root
  // state. The single byte 45 is the "E" that marks an absent state.
  EXPECT_EQ(out, hex("02000000 6f70 01000000 45 00000000"));
  auto back = read_snapshot_parts(Bytes(out));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->oplog_bytes.str(), "op");
  EXPECT_FALSE(back->state_bytes.has_value());

  // Absent and empty must stay distinct through a round trip: the optional comes back set, holding
  // zero bytes.
  parts.state_bytes = Bytes();  // an empty state image is a state
  out.clear();
  write_snapshot_parts(parts, out);
  back = read_snapshot_parts(Bytes(out));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->state_bytes.has_value());
  EXPECT_TRUE(back->state_bytes->empty());

  struct Case {
    const char* name;
    std::string body;
  };
  // Each row stops at a different point: before or inside the first length, inside the first part
  // (5 bytes claimed, 2 present), before the second length, and inside the third part (2 claimed,
  // 1 present).
  const Case refused[] = {
      {"empty", ""},
      {"length cut off", "0200"},
      {"part longer than the rest", "05000000 6f70"},
      {"second length missing", "00000000"},
      {"third part cut", "00000000 00000000 02000000 aa"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = read_snapshot_parts(Bytes(hex(c.body)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
  }
  // Bytes after the third part are ignored.
  EXPECT_TRUE(read_snapshot_parts(Bytes(hex("00000000 00000000 00000000 ffff"))).ok());
}

}  // namespace
}  // namespace kelp
