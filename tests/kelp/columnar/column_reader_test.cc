/*
 * Checks the reading and writing of variable-length integers, length-prefixed sections and plain
 * byte runs, along with the texts of the errors. Values are written, compared with known bytes and
 * read back, and the reader's position is checked as well as the result. Malformed input comes
 * back as an error value and does not end the process, so each result is tested with ok() before
 * its value is used.
 */
#include "kelp/columnar/column_reader.h"

#include <gtest/gtest.h>

#include "kelp/columnar/column_writer.h"
#include "kelp/columnar/columnar_error.h"
#include "kelp/columnar/rle.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

// Each byte holds seven bits, lowest group first, with the high bit set on all but the last. 300
// is 2 * 128 + 44, so 44 with the high bit gives AC, and 02 follows. The largest 64-bit value
// fills nine bytes with 63 bits and needs a tenth for the last one.
TEST(ColumnVarint, WritesUnsignedLeb128) {
  struct Case {
    uint64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {4294967295u, "FF FF FF FF 0F"},
      {18446744073709551615u, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    ColumnWriter w;
    write_uleb128(w, c.v);
    EXPECT_EQ(to_hex(w), c.bytes) << c.v;
    auto bytes = hex(c.bytes);
    ColumnReader r(bytes);
    auto got = read_varint_u64(r);
    ASSERT_TRUE(got.ok()) << c.v;
    EXPECT_EQ(*got, c.v);
    EXPECT_EQ(r.pos, bytes.size());
  }
}

// A section written in place behind its length reads as one whose bytes
// were written first and copied behind write_len_bytes's length; lengths
// of more than one byte move the section.
TEST(ColumnVarint, SectionsWrittenInPlaceMatchCopiedOnes) {
  // The lengths lie on both sides of each change in prefix size: 127 takes one byte, 128 and 16383
  // take two, 16384 takes three.
  for (size_t len : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{300}, size_t{16383}, size_t{16384}}) {
    std::vector<uint8_t> section(len);
    // Neighbouring bytes differ, so a section moved by the wrong distance does not compare equal.
    for (size_t i = 0; i < len; ++i) section[i] = static_cast<uint8_t>(i * 7 + 3);
    // Both writers already hold a byte, so the section does not start at offset 0 and that byte
    // must survive the move.
    ColumnWriter copied = {0xEE}, in_place = {0xEE};
    write_len_bytes(copied, section);
    write_len_prefixed(in_place, [&](ColumnWriter& w) { w.insert(w.end(), section.begin(), section.end()); });
    EXPECT_EQ(in_place, copied) << len;
  }
}

// The limits follow from seven bits a byte. Nine bytes give 63 bits, so a tenth may add only 01.
// Four give 28, so a fifth byte for 32 bits ends at 0F. Eighteen give 126, so a nineteenth for 128
// bits ends at 03.
TEST(ColumnVarint, RefusesMalformed) {
  struct Case {
    const char* name;
    const char* bytes;
    int width;  // 32, 64 or 128
    CompactError err;
    // The reader is not put back after a refusal: it stands behind the last byte it took, the
    // offending one included.
    uint64_t pos_after;
  } cases[] = {
      {"empty u64", "", 64, CompactError::UnexpectedEnd, 0},
      {"tenth byte 02", "FF FF FF FF FF FF FF FF FF 02", 64, CompactError::BadVarint, 10},
      {"eleven bytes", "FF FF FF FF FF FF FF FF FF FF 01", 64, CompactError::BadVarint, 10},
      {"cut inside", "80 80", 64, CompactError::UnexpectedEnd, 2},
      {"u32 fifth byte 10", "FF FF FF FF 10", 32, CompactError::BadVarint, 5},
      {"i128 19th byte 04", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 04", 128, CompactError::BadVarint,
       19},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    ColumnReader r(bytes);
    CompactError err;
    if (c.width == 32) {
      auto v = read_varint_u32(r);
      ASSERT_FALSE(v.ok()) << c.name;
      err = v.error();
    } else if (c.width == 64) {
      auto v = read_varint_u64(r);
      ASSERT_FALSE(v.ok()) << c.name;
      err = v.error();
    } else {
      auto v = read_varint_i128(r);
      ASSERT_FALSE(v.ok()) << c.name;
      err = v.error();
    }
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(r.pos, c.pos_after) << c.name;
  }
}

// Zigzag maps 0, -1, 1 to 0, 1, 2, so small values of either sign stay short. The two extremes
// become the two largest 128-bit numbers; both need 19 bytes, and the last byte holds the top two
// bits, 03.
TEST(ColumnVarint, ZigzagOver128Bits) {
  struct Case {
    i128 v;
    size_t len;
    uint8_t last;
  } cases[] = {
      {-1, 1, 0x01},
      {0, 1, 0x00},
      {i128_max(), 19, 0x03},
      {i128_min(), 19, 0x03},
  };
  for (const auto& c : cases) {
    ColumnWriter w;
    write_zigzag_i128(w, c.v);
    EXPECT_EQ(w.size(), c.len);
    EXPECT_EQ(w.back(), c.last);
    ColumnReader r(w);
    auto back = read_varint_i128(r);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == c.v);
  }
  // The largest 32-bit value has 0F as its fifth byte, just below the 10 that is refused above.
  auto u32 = hex("FF FF FF FF 0F");
  ColumnReader r(u32);
  EXPECT_EQ(*read_varint_u32(r), 4294967295u);
}

TEST(ColumnReaderTake, BoundsChecked) {
  auto bytes = hex("01 02 03");
  ColumnReader r(bytes);
  auto none = column_reader_take(r, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  EXPECT_EQ(r.pos, 0u);
  auto two = column_reader_take(r, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(r.pos, 2u);
  // Two bytes are asked for and one is left. Unlike a failed varint read, a failed take leaves the
  // position where it was.
  auto past = column_reader_take(r, 2);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), CompactError::UnexpectedEnd);
  EXPECT_EQ(r.pos, 2u);
  // Added to the position 2, this count would wrap around to 1 and look in range, so the bounds
  // check must not depend on that sum.
  auto huge = column_reader_take(r, ~uint64_t{0});
  EXPECT_FALSE(huge.ok());
  EXPECT_EQ(column_reader_rest(r).size(), 1u);
}

// Each error has a text for users and one for diagnostics. Whether it counts as a decode error
// does not follow from its name: the rle encode and overflow errors do, the columnar encode and io
// errors do not.
TEST(ColumnarErrorText, DisplayAndDiagnosticForms) {
  struct Case {
    ColumnarError e;
    const char* display;
    const char* debug;
    bool decode;
  } cases[] = {
      {ColumnarError::rle_decode("Invalid count"), "`Invalid count` during rle decoding",
       "RleDecodeError(\"Invalid count\")", true},
      {ColumnarError::rle_encode("x"), "`x` during rle encoding", "RleEncodeError(\"x\")", true},
      {ColumnarError::with_text(ColumnarError::ColumnarEncodeError, "e"), "`e` during columnar encoding",
       "ColumnarEncodeError(\"e\")", false},
      {ColumnarError::with_text(ColumnarError::ColumnarDecodeError, "d"), "`d` during columnar decoding",
       "ColumnarDecodeError(\"d\")", true},
      {ColumnarError::with_text(ColumnarError::IOError, "gone"), "io error: gone", "IOError(\"gone\")", false},
      {ColumnarError::with_text(ColumnarError::OverflowError, ""), "overflow error", "OverflowError", true},
      {ColumnarError::with_text(ColumnarError::Unknown, ""), "unknown data store error", "Unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    EXPECT_EQ(c.e.is_decode_error(), c.decode) << c.debug;
  }
  // The wrapped reader error appears by name in the diagnostic form, but even an unexpected end
  // does not make this a decode error.
  ColumnarError s = ColumnarError::serialize(CompactError::UnexpectedEnd);
  EXPECT_EQ(s.debug_string(), "SerializeError(UnexpectedEnd)");
  EXPECT_FALSE(s.is_decode_error());
  ColumnarError st;
  // This kind carries a number and no text, so it is filled in field by field.
  st.kind = ColumnarError::InvalidStrategy;
  st.strategy = 7;
  EXPECT_EQ(st.to_string(), "invalid strategy code `7`");
}

}  // namespace
}  // namespace kelp
