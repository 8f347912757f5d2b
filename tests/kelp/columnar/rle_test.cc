/*
 * Fixes the byte form of the run-length, delta and boolean column codecs, and what their decoders
 * do with damaged or oversized input. Values are encoded, compared as hex and decoded again, while
 * hand-written bytes cover error texts, count limits and partial reads. The general decoders serve
 * as the reference for the step readers, which may refuse a column but must agree on what they
 * read whole. The last tests work on length-prefixed columns, where one reader moves through a
 * shared buffer and so must read columns in the order they were written.
 */
#include "kelp/columnar/rle.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "kelp/columnar/columnar_table.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

// The column's bytes as finish() hands them over; finish_into must append
// the same bytes after what its output already holds.
template <typename Encoder, typename T>
std::string column_hex(const std::vector<T>& values) {
  // Two encoders receive the same values because each is finished in a different way. Whatever hex
  // a test expects is thereby checked for both exits.
  Encoder e, again;
  for (const T& v : values) e.append(v), again.append(v);
  ColumnWriter bytes = e.finish();
  // The output starts with one byte already in it, so an encoder that cleared or overwrote its
  // output would fail below. The comparison then skips that byte.
  ColumnWriter appended = {0xAB};
  again.finish_into(appended);
  EXPECT_EQ(ColumnWriter(appended.begin() + 1, appended.end()), bytes);
  EXPECT_EQ(appended.front(), 0xAB);
  return to_hex(bytes);
}

template <typename T>
std::string rle_hex(const std::vector<T>& values) {
  return column_hex<AnyRleEncoder<T>>(values);
}

template <typename T>
std::string delta_hex(const std::vector<T>& values) {
  return column_hex<DeltaRleEncoder<T>>(values);
}

std::string bool_hex(const std::vector<bool>& values) { return column_hex<BoolRleEncoder>(values); }

TEST(Rle, EncodesAndDecodesVectors) {
  // A group starts with a zigzag varint count: positive for a run, with one value after it,
  // negative for a literal, with that many values. "06 05" has header 6, count 3, so 5 5 5; "05 01
  // 02 03" has header 5, count -3, so three separate values. An empty column has no bytes at all.
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    const char* bytes;
  } cases[] = {
      {"run then literal", {5, 5, 5, 1, 2, 3}, "06 05 05 01 02 03"},
      {"single", {7}, "01 07"},
      {"literal then run", {1, 2, 2}, "01 01 04 02"},
      {"empty", {}, ""},
      {"literal ending in run", {1, 2, 3, 3}, "03 01 02 04 03"},
      {"wide values", {300, 300}, "04 AC 02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rle_hex(c.values), c.bytes) << c.name;
    auto back = AnyRleDecoder<uint32_t>::decode(hex(c.bytes));
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.values) << c.name;
  }
  // An 8-bit value is written as one raw byte, not as a varint: 200 is C8 here, while a varint
  // would need C8 01.
  EXPECT_EQ(rle_hex<uint8_t>({0, 0, 0, 0}), "08 00");
  EXPECT_EQ(rle_hex<uint8_t>({200}), "01 C8");
}

TEST(DeltaRle, EncodesAndDecodesVectors) {
  // The differences, counted from a start of 0, are 10, 1, 1, 1, 7, and these go through the
  // run-length form as zigzag values. That gives literal 10 (01 14), a run of three +1 (06 02) and
  // literal 7 (01 0E).
  EXPECT_EQ(delta_hex<uint64_t>({10, 11, 12, 13, 20}), "01 14 06 02 01 0E");
  // Starting from 0, the three differences are all -1, so the column is a single run whose value
  // is zigzag 1.
  EXPECT_EQ(delta_hex<int32_t>({-1, -2, -3}), "06 01");
  auto u = DeltaRleDecoder<uint64_t>::decode(hex("01 14 06 02 01 0E"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (std::vector<uint64_t>{10, 11, 12, 13, 20}));
  auto s = DeltaRleDecoder<int32_t>::decode(hex("06 01"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (std::vector<int32_t>{-1, -2, -3}));
  // Extremes of 64-bit values survive: differences need the 128-bit range.
  std::vector<int64_t> wide = {INT64_MIN, INT64_MAX, INT64_MIN, 0};
  // The step from INT64_MIN to INT64_MAX is 2^64 - 1 and the step back is its negative, so neither
  // fits in an int64_t.
  DeltaRleEncoder<int64_t> e;
  for (auto v : wide) e.append(v);
  auto back = DeltaRleDecoder<int64_t>::decode(e.finish());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, wide);
}

TEST(BoolRle, EncodesAndDecodesVectors) {
  // A boolean column stores plain run lengths that alternate between false and true, beginning
  // with false. "02 03 01" is two false, three true, one false. A column that begins with true
  // therefore needs a leading run of 0.
  struct Case {
    std::vector<bool> values;
    const char* bytes;
  } cases[] = {
      {{false, false, true, true, true, false}, "02 03 01"},
      {{true, false}, "00 01 01"},
      {{}, ""},
      {{true}, "00 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool_hex(c.values), c.bytes);
    auto back = BoolRleDecoder::decode(hex(c.bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.values) << c.bytes;
  }
  // A zero length in mid-column adds no values and just switches the value: no false, no true,
  // then two false. The decoder takes this although it is not the shortest form.
  auto zero_runs = BoolRleDecoder::decode(hex("00 00 02"));
  ASSERT_TRUE(zero_runs.ok());
  EXPECT_EQ(*zero_runs, (std::vector<bool>{false, false}));
}

TEST(Rle, RefusesBadHeaders) {
  // The long headers sit around the limit of 1000000000 per group. 80 A8 D6 B9 07 is 2000000000, a
  // run of exactly the limit; starting with 82 it is 2000000002, a run of 1000000001; starting
  // with 81 it is a literal of 1000000001. The error text shows the count without its sign.
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"zero count", "00", "`Invalid count` during rle decoding"},
      {"largest run", "80 A8 D6 B9 07 05", nullptr},
      {"run too large", "82 A8 D6 B9 07 05", "`decode Rle count is too large : 1000000001` during rle decoding"},
      {"literal too large", "81 A8 D6 B9 07", "`decode Rle count is too large : 1000000001` during rle decoding"},
      {"cut inside run value", "04 80", "compact record encoding error: hit the end of the input unexpectedly"},
      {"cut inside literal", "05 01", "compact record encoding error: hit the end of the input unexpectedly"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    // The decoder is stepped with next() so that the limit on a single header is seen by itself.
    // Decoding the whole column would refuse the "largest run" row too, since a lower cap applies
    // there.
    AnyRleDecoder<uint32_t> d(bytes);
    auto first = d.next();
    if (c.error == nullptr) {
      EXPECT_TRUE(first.ok()) << c.name;
      continue;
    }
    // A literal group fails only when its value is read.
    if (first.ok()) first = d.next();
    ASSERT_FALSE(first.ok()) << c.name;
    EXPECT_EQ(first.error().to_string(), c.error) << c.name;
  }
}

TEST(Rle, ValueWidthsAtTheirLimits) {
  // A literal of one value ("01", then the value) read by each decoder, and
  // the same value in a table column (measured, then filled).
  struct Case {
    // The same varint is read three ways. FF FF FF FF 1F is 2^33 - 1: too wide for 32 bits, fine
    // for 64, and -2^32 when taken as zigzag. The i128 reader goes one bit further than u64, so
    // 2^64 decodes to 2^63.
    const char* name;
    const char* value;
    std::optional<uint64_t> u32, u64;  // none: refused
    std::optional<i128> i128v;         // zigzag
  } cases[] = {
      {"one byte", "05", 5, 5, -3},
      {"over-long zero", "80 00", 0, 0, 0},
      {"u32 max", "FF FF FF FF 0F", 0xFFFFFFFF, 0xFFFFFFFF, -2147483648},
      {"u32 past 32 bits", "FF FF FF FF 1F", std::nullopt, 0x1FFFFFFFF, -4294967296},
      {"nine bytes", "FF FF FF FF FF FF FF FF 7F", std::nullopt, 0x7FFFFFFFFFFFFFFF, -(i128{1} << 62)},
      {"ten bytes", "80 80 80 80 80 80 80 80 80 01", std::nullopt, 0x8000000000000000, i128{1} << 62},
      {"u64 past 64 bits", "80 80 80 80 80 80 80 80 80 02", std::nullopt, std::nullopt, i128{1} << 63},
      {"cut", "FF FF", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> col = hex(std::string("01 ") + c.value);
    auto u32 = AnyRleDecoder<uint32_t>::decode(col);
    // An error and a column without exactly one value both count as refused here, so a decoder
    // cannot pass by quietly dropping the value.
    ASSERT_EQ(u32.ok() && u32->size() == 1, c.u32.has_value()) << c.name;
    if (c.u32) EXPECT_EQ((*u32)[0], *c.u32) << c.name;
    auto u64 = AnyRleDecoder<uint64_t>::decode(col);
    ASSERT_EQ(u64.ok() && u64->size() == 1, c.u64.has_value()) << c.name;
    if (c.u64) EXPECT_EQ((*u64)[0], *c.u64) << c.name;
    auto i = AnyRleDecoder<i128>::decode(col);
    ASSERT_EQ(i.ok() && i->size() == 1, c.i128v.has_value()) << c.name;
    if (c.i128v) EXPECT_TRUE((*i)[0] == *c.i128v) << c.name;
    struct Row {
      uint32_t v = 0;
    };
    using Table = ColumnarTable<Row, RleColumn<&Row::v>>;
    std::vector<uint8_t> table = {0x01};
    // The column gets its byte length in front, as a table expects, so a cut value has to fail at
    // the end of the column. The 32-bit expectation applies, because the row field is a uint32_t.
    write_len_bytes(table, col.data(), col.size());
    ColumnReader r(table);
    ::testing::internal::CaptureStderr();
    auto rows = Table::decode(r);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.ok() && rows->size() == 1, c.u32.has_value()) << c.name;
    if (c.u32) EXPECT_EQ((*rows)[0].v, *c.u32) << c.name;
  }
}

TEST(Rle, DecodeNStopsInsideGroups) {
  // decode_n returns the first n values together with the bytes it did not use. The run of three
  // is consumed in full, so AA is left although it would not be a readable header.
  auto in11 = hex("06 05 AA");
  auto three = AnyRleDecoder<uint32_t>::decode_n(in11, 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->first, (std::vector<uint32_t>{5, 5, 5}));
  EXPECT_EQ(to_hex(std::vector<uint8_t>(three->second.begin(), three->second.end())), "AA");
  // The column holds three values and four are asked for. Running out is an error that names n;
  // the values found so far are not returned.
  auto in12 = hex("06 05");
  auto short_stream = AnyRleDecoder<uint32_t>::decode_n(in12, 4);
  ASSERT_FALSE(short_stream.ok());
  EXPECT_EQ(short_stream.error().text, "The elements of decoder is less than n(4)");
  // Middle of a literal group: its unread values start the rest.
  auto in13 = hex("05 01 02 03 09");
  auto lit = AnyRleDecoder<uint32_t>::decode_n(in13, 1);
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->second.size(), 3u);
  // A dangling header byte ends a whole-column decode.
  auto dangling = AnyRleDecoder<uint32_t>::decode(hex("06 05 80"));
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(*dangling, (std::vector<uint32_t>{5, 5, 5}));
  // Two false and one true make up the three values, and FF stays behind unread. With "02" alone
  // there are two values for a request of three.
  auto in1 = hex("02 01 FF");
  auto bools = BoolRleDecoder::decode_n(in1, 3);
  ASSERT_TRUE(bools.ok());
  EXPECT_EQ(bools->first, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(bools->second.size(), 1u);
  auto in2 = hex("02");
  auto few = BoolRleDecoder::decode_n(in2, 3);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().text, "The elements of decoder is less than n(3)");
}

TEST(Rle, DecodeNWithHugeCountReservesLittle) {
  // n comes from a block header; a lie must fail quickly, not allocate.
  auto in14 = hex("02 05");
  auto r = AnyRleDecoder<uint64_t>::decode_n(in14, 4000000000u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "The elements of decoder is less than n(4000000000)");
}

TEST(Rle, HugeRunsAreRefusedNotExpanded) {
  // One run group of a billion values in six bytes.
  auto run = hex("80 A8 D6 B9 07 05");
  auto whole = AnyRleDecoder<uint64_t>::decode(run);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text, "decode Rle count is too large : 1000000000");
  auto delta = DeltaRleDecoder<uint64_t>::decode(run);
  EXPECT_FALSE(delta.ok());
  // Boolean run lengths are plain varints, so these bytes are 1000000000 itself and not twice that
  // number as in the run header above.
  auto bools = BoolRleDecoder::decode(hex("80 94 EB DC 03"));
  EXPECT_FALSE(bools.ok());
  // Here the run does hold as many values as requested, so the refusal comes from the cap and not
  // from a lack of input.
  EXPECT_FALSE(AnyRleDecoder<uint64_t>::decode_n(run, 1000000000).ok());
}

TEST(DeltaRle, RefusesValuesOutsideTheType) {
  // Differences adding up to 2^31 do not fit a signed 32-bit column.
  DeltaRleEncoder<int64_t> e;
  e.append(2147483647);
  e.append(2147483648);
  auto i32 = DeltaRleDecoder<int32_t>::decode(e.finish());
  ASSERT_FALSE(i32.ok());
  EXPECT_EQ(i32.error().text, "2147483648 cannot be safely converted from i128");
  auto neg = DeltaRleDecoder<uint64_t>::decode(hex("01 01"));  // first difference -1
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text, "-1 cannot be safely converted from i128");
}

// A whole column through a common-form step reader: its values, or nullopt
// when the reader refuses the column.
template <typename T, typename Steps>
std::optional<std::vector<T>> read_by_steps(ByteView bytes) {
  // next() returns false both at the end of the column and when the reader gives up, and done()
  // tells the two apart. Without that check a refused column would look like a shorter one; the
  // values read before a refusal are dropped.
  Steps steps(bytes);
  std::vector<T> out;
  for (T v{}; steps.next(v);) out.push_back(v);
  if (!steps.done()) return std::nullopt;
  return out;
}

// The values, or their number when there are many.
template <typename T>
std::string joined(const std::vector<T>& values) {
  // Long columns are reduced to their size, so the expected text for a run of 129 values stays
  // short. Casting to i128 lets one function print signed, unsigned and boolean values, the last
  // as 0 and 1.
  if (values.size() > 8) return std::to_string(values.size()) + " values";
  std::string s;
  for (const T& v : values) s += (s.empty() ? "" : " ") + i128_to_string(static_cast<i128>(v));
  return s;
}

// What a general decoder makes of a column: its values joined, or its error.
template <typename R>
std::string outcome(const R& r) {
  return r.ok() ? joined(*r) : r.error().to_string();
}

// The steps read what the encoders write and nothing else: each column they
// read whole, the general decoder reads alike; each they refuse, the general
// decoder decodes or reports as it always did.
TEST(RleSteps, ReadTheCommonFormAsTheGeneralDecoder) {
  enum Kind { I32, U64 };
  // Where common is false, the general decoder may still succeed: the steps stop at varints of ten
  // bytes, at values past 63 bits and at an unreadable trailing byte. In "past 63 bits" a run adds
  // 2^62 - 1 three times; the second sum, 2^63 - 2, still fits in 63 bits and the third does not.
  // The cap counts the whole column: 16777216 values and then one more are refused as 16777217.
  struct Case {
    const char* name;
    Kind kind;
    const char* bytes;
    bool common;          // the steps read it whole
    const char* general;  // the general decoder's values or error
  } cases[] = {
      {"empty", I32, "", true, ""},
      {"run", I32, "06 02", true, "1 2 3"},
      {"literal", I32, "05 02 04 01", true, "1 3 2"},
      {"run then literal", U64, "04 0A 03 01 00", true, "5 10 9 9"},
      {"negative values", I32, "06 01", true, "-1 -2 -3"},
      {"nine-byte header", I32, "86 80 80 80 80 80 80 80 00 02", true, "1 2 3"},
      {"ten-byte header", I32, "86 80 80 80 80 80 80 80 80 00 02", false, "1 2 3"},
      {"ten-byte value", I32, "01 82 80 80 80 80 80 80 80 80 00", false, "1"},
      {"i32 max", I32, "01 FE FF FF FF 0F", true, "2147483647"},
      {"past i32 max", I32, "03 FE FF FF FF 0F 02", false,
       "`2147483648 cannot be safely converted from i128` during rle decoding"},
      {"below zero unsigned", U64, "01 01", false, "`-1 cannot be safely converted from i128` during rle decoding"},
      {"past 63 bits", U64, "06 FE FF FF FF FF FF FF FF 7F", false,
       "4611686018427387903 9223372036854775806 13835058055282163709"},
      {"unreadable trailing byte", I32, "02 02 80", false, "1"},
      {"zero header after values", I32, "02 02 00", false, "`Invalid count` during rle decoding"},
      {"cut literal", I32, "03 02", false, "compact record encoding error: hit the end of the input unexpectedly"},
      {"run past the decode cap", U64, "82 80 80 10 00", false,
       "`decode Rle count is too large : 16777217` during rle decoding"},
      {"over-long run", U64, "80 A8 D6 B9 07 02", false,
       "`decode Rle count is too large : 1000000000` during rle decoding"},
      {"runs past the cap together", U64, "80 80 80 10 00 02 00", false,
       "`decode Rle count is too large : 16777217` during rle decoding"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = hex(c.bytes);
    std::optional<std::string> steps;
    std::string general;
    if (c.kind == I32) {
      if (auto s = read_by_steps<int32_t, DeltaRleSteps<int32_t>>(bytes)) steps = joined(*s);
      general = outcome(DeltaRleDecoder<int32_t>::decode(bytes));
    } else {
      if (auto s = read_by_steps<uint64_t, DeltaRleSteps<uint64_t>>(bytes)) steps = joined(*s);
      general = outcome(DeltaRleDecoder<uint64_t>::decode(bytes));
    }
    // The general result is compared with the table first, so the reference itself is fixed even
    // for columns that the steps refuse.
    EXPECT_EQ(general, c.general) << c.name;
    EXPECT_EQ(steps.has_value(), c.common) << c.name;
    if (steps) EXPECT_EQ(*steps, general) << c.name;
  }
}

TEST(RleSteps, BoolReadTheCommonFormAsTheGeneralDecoder) {
  // Lengths are plain counts here: 81 01 is 1 + 128 = 129 false values, and 81 80 80 08 is
  // 16777217, one past the cap. In "zero run inside" the empty true run joins two false runs,
  // which gives three zeros.
  struct Case {
    const char* name;
    const char* bytes;
    bool common;
    const char* general;
  } cases[] = {
      {"empty", "", true, ""},
      {"false then true", "02 03", true, "0 0 1 1 1"},
      {"starts with true", "00 02", true, "1 1"},
      {"zero run inside", "02 00 01", true, "0 0 0"},
      {"two-byte run", "81 01", true, "129 values"},
      {"zero run at the end", "02 00", true, "0 0"},
      {"unreadable trailing byte", "02 80", false, "0 0"},
      {"ten-byte run", "82 80 80 80 80 80 80 80 80 00", false, "0 0"},
      {"run past the decode cap", "81 80 80 08", false,
       "`decode Rle count is too large : 16777217` during rle decoding"},
      {"over-long run", "80 94 EB DC 03", false, "`decode Rle count is too large : 1000000000` during rle decoding"},
      {"runs past the cap together", "80 80 80 08 01", false,
       "`decode Rle count is too large : 16777217` during rle decoding"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = hex(c.bytes);
    auto steps = read_by_steps<bool, BoolRleSteps>(bytes);
    auto general = BoolRleDecoder::decode(bytes);
    EXPECT_EQ(outcome(general), c.general) << c.name;
    EXPECT_EQ(steps.has_value(), c.common) << c.name;
    if (steps) EXPECT_EQ(joined(*steps), outcome(general)) << c.name;
  }
}

// Every column the encoders write (values within 63 bits) is read whole by
// the steps: the fast road is the one a well-formed file takes.
TEST(RleSteps, ReadEveryColumnTheEncodersWrite) {
  // A fixed seed makes the columns the same on each run, so the round number in a failure message
  // is enough to reproduce it. A length of 0 can occur too.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 300;
    std::vector<int32_t> s;
    std::vector<uint64_t> u;
    std::vector<bool> b;
    for (size_t i = 0; i < n; ++i) {
      // Runs of equal differences, small steps and jumps across the range.
      const uint64_t r = rng();
      s.push_back(r % 4 == 0 ? static_cast<int32_t>(r >> 32) : static_cast<int32_t>(i * (r % 3)));
      // The shift keeps values below 2^62, so a difference in zigzag form stays below 2^63, within
      // what the steps accept. Full 64-bit values could make them refuse a correct column.
      u.push_back(r % 5 == 0 ? r >> 2 : i * 7);
      // The share of true values depends on the round, from none when round % 7 is 0 up to six in
      // seven, which varies the run lengths.
      b.push_back(r % 7 < static_cast<uint64_t>(round % 7));
    }
    DeltaRleEncoder<int32_t> es;
    DeltaRleEncoder<uint64_t> eu;
    BoolRleEncoder eb;
    for (size_t i = 0; i < n; ++i) es.append(s[i]), eu.append(u[i]), eb.append(b[i]);
    // The extra parentheses are needed because the comma between the template arguments would
    // otherwise split the macro's arguments.
    EXPECT_EQ((read_by_steps<int32_t, DeltaRleSteps<int32_t>>(es.finish())), s) << round;
    EXPECT_EQ((read_by_steps<uint64_t, DeltaRleSteps<uint64_t>>(eu.finish())), u) << round;
    EXPECT_EQ((read_by_steps<bool, BoolRleSteps>(eb.finish())), b) << round;
  }
}

TEST(RleColumns, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    size_t n = rng() % 40;
    std::vector<uint64_t> u;
    std::vector<int32_t> s;
    std::vector<bool> b;
    for (size_t i = 0; i < n; ++i) {
      // Few distinct values so that runs occur.
      u.push_back(rng() % 4 == 0 ? rng() : rng() % 3);
      // Small values from -2 to 2 are mixed with some moved down by 2^30. The lowest possible
      // result is -2^30 - 2, so the sum cannot overflow.
      s.push_back(static_cast<int32_t>(rng() % 5) - 2 + (rng() % 8 == 0 ? INT32_MIN / 2 : 0));
      b.push_back(rng() % 3 == 0);
    }
    // Four columns share one buffer and are read back in the same order. If one of them consumed
    // too much or too little, the next would start at the wrong byte, and the final position check
    // covers the last one.
    ColumnWriter rec;
    encode_rle_column(u, rec);
    encode_delta_rle_column(s, rec);
    encode_bool_rle_column(b, rec);
    encode_delta_rle_column(u, rec);
    ColumnReader r(rec);
    auto u2 = decode_rle_column<uint64_t>(r);
    auto s2 = decode_delta_rle_column<int32_t>(r);
    auto b2 = decode_bool_rle_column(r);
    auto u3 = decode_delta_rle_column<uint64_t>(r);
    ASSERT_TRUE(u2.ok() && s2.ok() && b2.ok() && u3.ok());
    EXPECT_EQ(*u2, u);
    EXPECT_EQ(*s2, s);
    EXPECT_EQ(*b2, b);
    EXPECT_EQ(*u3, u);
    EXPECT_EQ(r.pos, rec.size());
    // Every strict prefix of a column's bytes decodes without reading past
    // its view (the sanitizer catches any overread).
    for (size_t cut = 0; cut < rec.size(); ++cut) {
      // The prefix is copied into a vector of its own, so an overread leaves that allocation
      // instead of landing in the remaining bytes of rec. Results are ignored because a cut column
      // may either fail or decode to fewer values.
      std::vector<uint8_t> prefix(rec.begin(), rec.begin() + cut);
      ColumnReader pr(prefix);
      (void)decode_rle_column<uint64_t>(pr);
      (void)AnyRleDecoder<uint64_t>::decode(prefix);
      (void)DeltaRleDecoder<int32_t>::decode(prefix);
      (void)BoolRleDecoder::decode(prefix);
    }
  }
}

TEST(ReadColumn, ReportsStrategyFailureOnce) {
  ColumnWriter rec;
  auto bad = hex("00");  // an Rle header 0
  write_len_bytes(rec, bad.data(), bad.size());
  ColumnReader r(rec);
  ::testing::internal::CaptureStderr();
  // The caller gets just the general ReaderCustom kind, while the detailed reason goes to stderr.
  // Comparing the whole captured text shows that it is printed exactly once.
  auto col = decode_rle_column<uint32_t>(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(col.ok());
  EXPECT_EQ(col.error(), CompactError::ReaderCustom);
  EXPECT_EQ(err, "Column Deserialize Error: RleDecodeError(\"Invalid count\")\n");

  auto overlong = hex("05 01");  // length 5, one byte present
  ColumnReader r2(overlong);
  ::testing::internal::CaptureStderr();
  // The length prefix already reaches past the input, so this fails as a plain read error before
  // column decoding starts, and nothing is reported on stderr.
  auto col2 = decode_rle_column<uint32_t>(r2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(col2.ok());
  EXPECT_EQ(col2.error(), CompactError::UnexpectedEnd);
}

TEST(WriteColumn, PrefixesLengthOrFails) {
  ColumnWriter out;
  // 300 needs a two-byte varint, AC 02, so the output is 302 bytes long.
  ASSERT_TRUE(write_column(out, ColumnWriter(300, 0xAB)).ok());
  EXPECT_EQ(out.size(), 302u);
  EXPECT_EQ(out[0], 0xAC);
  EXPECT_EQ(out[1], 0x02);
  ColumnWriter none;
  // An encoding error can be passed in place of the bytes. It must come back unchanged with
  // nothing written, not even a length prefix.
  auto failed = write_column(none, ColumnarError::rle_encode("delta overflow 64 bits"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "delta overflow 64 bits");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kelp
