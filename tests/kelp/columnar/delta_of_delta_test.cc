/*
 * Checks a codec that stores the first value whole and after it only the change between successive
 * differences, packed as bits. A stream is an optional head, a byte with the number of bits used
 * in the last byte, and the bits themselves. It does not hold the number of values: the caller
 * passes that to decode_n, which returns the values together with the bytes after the stream.
 * Malformed streams, overflow and cut input are covered as well.
 */
#include "kelp/columnar/delta_of_delta.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

// For 1, 2, 3, 5 the head is 01 02 and the changes are 1, 0, 1. A zero is the single bit 0; a
// small change is 10 followed by seven bits holding the change plus 63. That makes 9 + 1 + 9 = 19
// bits, two full bytes and 3 bits, hence the count 03.
TEST(DeltaOfDelta, EncodesAndDecodesVectors) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    const char* bytes;
  } cases[] = {
      {"empty", {}, "00 00"},
      {"one", {42}, "01 54 00"},
      {"small steps", {1, 2, 3, 5}, "01 02 03 A0 28 00"},
      {"steady", {100, 110, 120, 130, 140, 150, 160, 170, 180}, "01 C8 01 08 A4 80"},
      {"constant", {5, 5, 5, 5}, "01 0A 03 00"},
      {"64 uses 7 bits", {0, 64, 128}, "01 00 02 BF 80"},
      {"-64 uses 9 bits", {0, -64, -128}, "01 00 05 CB F0"},
      {"down", {10, 5}, "01 14 01 9D 00"},
      {"wide", {0, 1099511627776}, "01 00 05 F8 00 00 08 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    DeltaOfDeltaEncoder e;
    for (int64_t v : c.values) ASSERT_TRUE(e.append(v).ok()) << c.name;
    EXPECT_EQ(to_hex(e.finish()), c.bytes) << c.name;
    // Appended to bytes already there, the column is the same.
    DeltaOfDeltaEncoder again;
    for (int64_t v : c.values) ASSERT_TRUE(again.append(v).ok()) << c.name;
    // The byte already present shows that finish_into appends and places its bit count relative to
    // its own start, not to the start of the buffer.
    ColumnWriter after = {0xAB};
    again.finish_into(after);
    EXPECT_EQ(to_hex(after), "AB " + std::string(c.bytes)) << c.name;
    // Decoding with trailing bytes hands exactly those back.
    auto stream = hex(std::string(c.bytes) + " EE FF");
    auto d = DeltaOfDeltaDecoder<int64_t>::create(stream);
    ASSERT_TRUE(d.ok()) << c.name;
    auto got = d->decode_n(c.values.size());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->first, c.values) << c.name;
    EXPECT_EQ(to_hex(std::vector<uint8_t>(got->second.begin(), got->second.end())), "EE FF") << c.name;
  }
}

// A head tag is 00 or 01, so 02 is refused. In the cut code, the two valid bits 10 announce seven
// more that are not there.
TEST(DeltaOfDelta, RefusesMalformedStreams) {
  struct Case {
    const char* name;
    const char* bytes;
    uint64_t n;
    const char* debug;
  } cases[] = {
      {"one value too many", "01 02 03 A0 28 00", 5, "RleDecodeError(\"The elements of decoder is less than n (5)\")"},
      {"no bit count", "01 02", 1, "RleDecodeError(\"Invalid DeltaOfDelta input\")"},
      {"bad head tag", "02", 1, "SerializeError(BadVariant)"},
      {"empty", "", 1, "SerializeError(UnexpectedEnd)"},
      {"cut head", "01 80", 1, "SerializeError(UnexpectedEnd)"},
      {"cut inside a code", "01 00 02 80", 2, "RleDecodeError(\"Invalid DeltaOfDelta input\")"},
      // A last byte holds at most 8 bits: a larger count would let the
      // reader take bits past the stream.
      {"bit count 9", "01 00 09 FF", 2, "RleDecodeError(\"Invalid DeltaOfDelta input\")"},
      {"bit count 255", "00 FF 80", 1, "RleDecodeError(\"Invalid DeltaOfDelta input\")"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto d = DeltaOfDeltaDecoder<int64_t>::create(bytes);
    // Some faults already show when the decoder is created and others only when values are read;
    // either place counts, as long as the text is right.
    std::string debug;
    if (!d.ok()) {
      debug = d.error().debug_string();
    } else {
      auto got = d->decode_n(c.n);
      ASSERT_FALSE(got.ok()) << c.name;
      debug = got.error().debug_string();
    }
    EXPECT_EQ(debug, c.debug) << c.name;
  }
}

TEST(DeltaOfDelta, BitReaderStaysInsideItsBytes) {
  const uint8_t one[] = {0xA5};
  // A count the decoder would refuse still cannot make a read leave the span.
  BitReader r(ByteView(one, 1), 200);
  // Bits are taken from the top of a byte: A5 is 1010 0101, so the first four give A and the next
  // four give 5. The ninth is refused although the count claims 200.
  EXPECT_EQ(r.read(4), 0xAu);
  EXPECT_EQ(r.read(4), 0x5u);
  EXPECT_FALSE(r.read(1));
  BitReader full(ByteView(one, 1), 200);
  // A read wider than what is left fails as a whole and gives no partial value.
  EXPECT_FALSE(full.read(64));
}

TEST(DeltaOfDelta, EncoderRefusesOverflow) {
  DeltaOfDeltaEncoder a;
  ASSERT_TRUE(a.append(INT64_MAX).ok());
  // The difference would be -(2^64 - 1), far below what int64_t holds.
  auto r = a.append(INT64_MIN);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "delta overflow 64 bits");
  DeltaOfDeltaEncoder b;
  ASSERT_TRUE(b.append(0).ok());
  ASSERT_TRUE(b.append(int64_t{1} << 62).ok());
  // The differences are 2^62 and then -2^63, which both fit; the change between them, -2^63 -
  // 2^62, does not. This is the second of two separate overflow checks.
  auto r2 = b.append(-(int64_t{1} << 62));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text, "delta of delta overflow 64 bits");
}

TEST(DeltaOfDelta, UnsignedReaderChecksRange) {
  DeltaOfDeltaEncoder e;
  // The largest uint32_t value, followed by one more. Encoding works on int64_t and accepts both;
  // the target type is checked only when values are read.
  ASSERT_TRUE(e.append(4294967295).ok());
  ASSERT_TRUE(e.append(4294967296).ok());
  auto bytes = e.finish();
  auto d = DeltaOfDeltaDecoder<uint32_t>::create(bytes);
  ASSERT_TRUE(d.ok());
  auto got = d->decode_n(2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "4294967296 cannot be safely converted from i128");
}

TEST(DeltaOfDelta, RandomRoundTrip) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 120; ++round) {
    std::vector<int64_t> values;
    // Starts between -2^61 and 2^61, which leaves room for up to 50 steps of less than 2^56.
    int64_t v = static_cast<int64_t>(rng() >> 2) - (int64_t{1} << 61);
    size_t n = rng() % 50;
    for (size_t i = 0; i < n; ++i) {
      int kind = rng() % 4;
      // Four step sizes, from a constant 1, whose repeats cost one bit each, to nearly 2^56, so
      // that both short and long codes are used.
      int64_t step = kind == 0   ? 1
                     : kind == 1 ? static_cast<int64_t>(rng() % 5000) - 2500
                     : kind == 2 ? static_cast<int64_t>(rng() % 3000000)
                                 : static_cast<int64_t>(rng() >> 8);
      // Added as unsigned numbers, where wrapping is defined, unlike signed overflow.
      v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(step));
      values.push_back(v);
    }
    DeltaOfDeltaEncoder e;
    bool ok = true;
    for (int64_t x : values) ok = ok && e.append(x).ok();
    // A round the encoder refuses has no stream to compare and is skipped.
    if (!ok) continue;
    auto bytes = e.finish();
    auto d = DeltaOfDeltaDecoder<int64_t>::create(bytes);
    ASSERT_TRUE(d.ok());
    auto got = d->decode_n(values.size());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, values);
    EXPECT_TRUE(got->second.empty());
    // Truncated streams fail or stop without reading past their view.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
      auto pd = DeltaOfDeltaDecoder<int64_t>::create(prefix);
      if (pd.ok()) (void)pd->decode_n(values.size());
    }
  }
}

}  // namespace
}  // namespace kelp
