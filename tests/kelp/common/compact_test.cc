/*
 * Checks the byte-level reading and writing under the record formats: varints, zigzag numbers,
 * length-prefixed text, fixed-width numbers and bools. The usual pattern is to build bytes by hand
 * or with a writer, walk over them with a CompactReader, and compare the value or error kind and
 * often the reader's position as well. The remaining tests cover limits on reserving memory, the
 * reporting of column errors, the ID record form, two text and byte helpers, and the numbering of
 * the error kinds.
 */
#include "kelp/common/compact.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/common/column_report.h"

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;
using E = CompactError;

TEST(CompactVarint, Readers) {
  // When err is set, want is a placeholder and is not compared.
  struct Case {
    const char* name;
    Bytes in;
    bool is64;
    uint64_t want;
    std::optional<E> err;
  };
  // The last byte has little room left. Four bytes give a u32 28 bits, so the fifth may add 4 more
  // and 0x0F is its largest value; nine bytes give a u64 63 bits, so the tenth can be at most
  // 0x01. Over-long forms within these lengths are accepted.
  const Case cases[] = {
      {"u32 max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 4294967295u, std::nullopt},
      {"u32 fifth byte too big", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 0, E::BadVarint},
      {"u32 fifth byte continues", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, false, 0, E::BadVarint},
      {"u32 overlong accepted", {0x80, 0x00}, false, 0, std::nullopt},
      {"u32 truncated", {0x80}, false, 0, E::UnexpectedEnd},
      {"u32 empty", {}, false, 0, E::UnexpectedEnd},
      {"u64 max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, UINT64_MAX, std::nullopt},
      {"u64 tenth byte 2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, true, 0, E::BadVarint},
      {"u64 tenth byte continues", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, true, 0, E::BadVarint},
      {"u64 300", {0xAC, 0x02}, true, 300, std::nullopt},
      {"u64 truncated", {0xFF, 0xFF}, true, 0, E::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    CompactReader r(c.in);
    uint64_t got = 0;
    std::optional<E> err;
    if (c.is64) {
      auto v = r.read_leb128_u64();
      // Both arms are cast to void so that the conditional expression has a single type. Either
      // got or err is set, depending on the result.
      v.ok() ? void(got = *v) : void(err = v.error());
    } else {
      auto v = r.read_leb128_u32();
      v.ok() ? void(got = *v) : void(err = v.error());
    }
    EXPECT_EQ(err, c.err) << c.name;
    if (!c.err) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(CompactVarint, BoundedSectionEndsInsideVarint) {
  // The section holds 05 80, and the 01 that would complete the second varint lies just outside
  // it. A reader that looked past its section would return 128 instead of an error. Taking the
  // section moves the parent on by two bytes, so one is left and a second take(2) fails.
  Bytes in{0x05, 0x80, 0x01};
  CompactReader r(in);
  auto sub = r.take(2);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub->read_leb128_u64(), 5u);
  EXPECT_EQ(sub->read_leb128_u64().error(), E::UnexpectedEnd);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.take(2).error(), E::UnexpectedEnd);
}

TEST(CompactVarint, Writers) {
  // One signed field serves both writers: for the unsigned rows it is cast to uint64_t, so -1
  // stands for 2^64 - 1.
  struct Case {
    const char* name;
    int64_t v;
    bool is_signed;
    Bytes want;
  };
  // In the signed form, bit 6 of the last byte is the sign. 63 fits in 3F, but 64 in one byte
  // would be 40, which reads as -64, so it needs a second byte: C0 00. In the same way -64 takes
  // one byte and -65 takes two.
  const Case cases[] = {
      {"unsigned 0", 0, false, {0x00}},
      {"unsigned 300", 300, false, {0xAC, 0x02}},
      {"unsigned max", -1, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"signed -1", -1, true, {0x7F}},
      {"signed 64", 64, true, {0xC0, 0x00}},
      {"signed 63", 63, true, {0x3F}},
      {"signed -64", -64, true, {0x40}},
      {"signed -65", -65, true, {0xBF, 0x7F}},
      {"signed min", INT64_MIN, true, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
      {"signed max", INT64_MAX, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes out;
    size_t n = c.is_signed ? leb128_write_signed(c.v, out) : leb128_write_unsigned(static_cast<uint64_t>(c.v), out);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(n, c.want.size()) << c.name;
    CompactReader r(out);
    if (c.is_signed) {
      EXPECT_EQ(*r.read_leb128_i64(), c.v) << c.name;
    } else {
      EXPECT_EQ(*r.read_leb128_u64(), static_cast<uint64_t>(c.v)) << c.name;
    }
  }
  std::string s;
  write_uleb128(s, 300);  // the same bytes into a std::string
  EXPECT_EQ(s, "\xAC\x02");
}

TEST(CompactVarint, ZigzagRoundTrips) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  }
  for (int32_t v : {0, -1, 1, INT32_MIN, INT32_MAX}) EXPECT_EQ(zigzag_decode32(zigzag_encode32(v)), v);
  // Zigzag puts numbers close to zero first, whatever their sign: 0, -1, 1 become 0, 1, 2.
  // INT32_MIN becomes 2^32 - 1, which is why it takes the full five bytes below.
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  Bytes out;
  write_zigzag32(out, INT32_MIN);
  EXPECT_EQ(out.size(), 5u);
  CompactReader r(out);
  EXPECT_EQ(*r.read_zigzag32(), INT32_MIN);
}

TEST(CompactText, LengthPrefix) {
  Bytes out;
  write_str(out, "abc");
  EXPECT_EQ(out, (Bytes{0x03, 'a', 'b', 'c'}));
  // The prefix counts bytes. Five are declared and four are present, so reading stops with
  // UnexpectedEnd, whereas the single byte FF below is complete but not valid UTF-8.
  Bytes short_text{0x05, 'a', 'b', 'c', 'd'};
  CompactReader r1(short_text);
  EXPECT_EQ(r1.read_str().error(), E::UnexpectedEnd);
  Bytes bad{0x01, 0xFF};
  CompactReader r2(bad);
  EXPECT_EQ(r2.read_str().error(), E::BadUtf8);
  Bytes empty{0x00};
  CompactReader r3(empty);
  EXPECT_EQ(*r3.read_str(), "");
}

// Bytes that follow a value in the input: none, one, and enough that ten or
// more remain at the start of any varint (the readers take other paths).
const Bytes kTails[] = {{}, {0x7E}, Bytes(12, 0xAB)};

// The first argument is taken by value, so the caller's bytes stay as they are and can be joined
// with the next tail.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every varint length, shortest and over-long, read with nothing, a little
// and a lot after it: the value, and the reader right after the varint.
TEST(CompactVarint, EveryLengthStopsRightAfterTheVarint) {
  struct Case {
    std::string name;
    Bytes in;
    uint64_t want;
  };
  std::vector<Case> cases;
  for (int n = 1; n <= 10; ++n) {
    // The smallest and largest values that need n bytes: for n = 2 these are 128 and 16383. One
    // byte starts at 0, not at 1 << 0. Ten bytes need their own upper limit, because a shift by 70
    // is undefined for a 64-bit type.
    const uint64_t lowest = n == 1 ? 0 : uint64_t{1} << (7 * (n - 1));
    const uint64_t highest = n == 10 ? UINT64_MAX : (uint64_t{1} << (7 * n)) - 1;
    // Every 7-bit group different, so a group read into the wrong place shows.
    const uint64_t mixed = (0x8D3A6F1C5B2E4907ull & highest) | lowest;
    for (uint64_t v : {lowest, highest, mixed}) {
      Bytes in;
      ASSERT_EQ(write_uleb128(in, v), static_cast<size_t>(n));
      cases.push_back({std::to_string(n) + " bytes, " + std::to_string(v), in, v});
    }
    // Over-long zero, and over-long one, of n bytes.
    Bytes zero(n, 0x80), one(n, 0x80);
    zero.back() = 0x00;
    one.front() = n == 1 ? 0x01 : 0x81;
    if (n > 1) one.back() = 0x00;
    cases.push_back({std::to_string(n) + " bytes, over-long 0", zero, 0});
    cases.push_back({std::to_string(n) + " bytes, over-long 1", one, 1});
  }
  Bytes top_bit(9, 0x80);
  top_bit.push_back(0x01);
  cases.push_back({"tenth byte 0x01 alone", top_bit, uint64_t{1} << 63});

  for (const Case& c : cases) {
    for (const Bytes& tail : kTails) {
      SCOPED_TRACE(c.name + ", " + std::to_string(tail.size()) + " bytes after");
      const Bytes in = concat(c.in, tail);
      CompactReader r(in);
      auto v = r.read_leb128_u64();
      ASSERT_TRUE(v.ok()) << compact_error_name(v.error());
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(r.position(), c.in.size());
      EXPECT_EQ(r.remaining(), tail.size());
      if (!tail.empty()) {
        // Reading on confirms the position by content: the next byte has to be the first one of
        // the tail.
        EXPECT_EQ(*r.read_u8(), tail[0]);
      }

      // The u32 reader takes at most five bytes and 32 bits. The largest five-byte value, 2^35 -
      // 1, is skipped because of its size, while an over-long 1 in five bytes is still read.
      if (c.in.size() > 5 || c.want > UINT32_MAX) continue;
      CompactReader r32(in);
      auto v32 = r32.read_leb128_u32();
      ASSERT_TRUE(v32.ok()) << compact_error_name(v32.error());
      EXPECT_EQ(*v32, c.want);
      EXPECT_EQ(r32.position(), c.in.size());
    }
  }
}

TEST(CompactVarint, BadAndCutOffVarints) {
  // Builds n bytes of FF, which all ask for another byte, followed by the given ending.
  auto ff = [](size_t n, std::initializer_list<uint8_t> last) {
    Bytes b(n, 0xFF);
    b.insert(b.end(), last);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    bool is64;
    E err;
    bool cut_off;  // only an error with nothing after it
  };
  // A bad last byte is judged by itself. FF nine times and then 81 is BadVarint even when the
  // input ends there, although 81 asks for a further byte; UnexpectedEnd is kept for inputs that
  // stop before the last possible byte.
  const Case cases[] = {
      {"u64 tenth byte 0x02", ff(9, {0x02}), true, E::BadVarint, false},
      {"u64 tenth byte 0x7F", ff(9, {0x7F}), true, E::BadVarint, false},
      {"u64 tenth byte continues", ff(9, {0x81}), true, E::BadVarint, false},
      {"u64 over-long tenth byte 0x02", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, true,
       E::BadVarint, false},
      {"u64 nine continuation bytes", ff(9, {}), true, E::UnexpectedEnd, true},
      {"u64 one continuation byte", ff(1, {}), true, E::UnexpectedEnd, true},
      {"u64 nothing", Bytes{}, true, E::UnexpectedEnd, true},
      {"u32 fifth byte 0x10", ff(4, {0x10}), false, E::BadVarint, false},
      {"u32 fifth byte continues", ff(4, {0x80}), false, E::BadVarint, false},
      {"u32 four continuation bytes", ff(4, {}), false, E::UnexpectedEnd, true},
      {"u32 nothing", Bytes{}, false, E::UnexpectedEnd, true},
  };
  for (const Case& c : cases) {
    for (const Bytes& tail : kTails) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(tail.size()) + " bytes after");
      // Bytes after a cut varint would simply continue it: FF followed by 7E is the valid number
      // 16255. Such rows therefore make sense with the empty tail alone.
      if (c.cut_off && !tail.empty()) continue;
      const Bytes in = concat(c.in, tail);
      CompactReader r(in);
      std::optional<E> err;
      if (c.is64) {
        auto v = r.read_leb128_u64();
        if (!v.ok()) err = v.error();
      } else {
        auto v = r.read_leb128_u32();
        if (!v.ok()) err = v.error();
      }
      EXPECT_EQ(err, c.err);
    }
  }
  // The largest values of each width, with bytes after them.
  for (const Bytes& tail : kTails) {
    Bytes u32max = concat(ff(4, {0x0F}), tail);
    CompactReader r32(u32max);
    EXPECT_EQ(*r32.read_leb128_u32(), UINT32_MAX);
    EXPECT_EQ(r32.remaining(), tail.size());
    Bytes u64max = concat(ff(9, {0x01}), tail);
    CompactReader r64(u64max);
    EXPECT_EQ(*r64.read_leb128_u64(), UINT64_MAX);
    EXPECT_EQ(r64.remaining(), tail.size());
  }
}

// Text around the 16 bytes checked inline: ASCII, well-formed sequences of
// every width and ill-formed ones at the start, the middle, the end and
// across bytes 15 and 16 (in short text, at every place), with
// continuation bytes after the text in the
// input (they must not complete a sequence cut off by the length).
TEST(CompactText, ReadStrAroundTheShortTextCheck) {
  // An empty insert leaves the text as plain letters. The other rows replace as many letters as
  // they have bytes, so the text length does not change.
  struct Insert {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Insert inserts[] = {
      {"ascii", "", true},
      {"2-byte", "\xC3\xA9", true},
      {"3-byte", "\xE2\x82\xAC", true},
      {"4-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"byte 0xFF", "\xFF", false},
      {"truncated 3-byte", "\xE2\x82", false},
      {"truncated 4-byte", "\xF0\x9F\x98", false},
      {"overlong 2-byte", "\xC0\xAF", false},
      {"overlong 3-byte", "\xE0\x80\xAF", false},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  // E2 82 at the end of the text followed by AC would form a valid three-byte character. A check
  // that reads past the declared length would thus accept text that has to be refused.
  const std::string after_text = "\xAC\x80\x80";
  for (const Insert& p : inserts) {
    const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 40};
    for (size_t len : lens) {
      // Inserts longer than the text are skipped. The unsigned subtraction below depends on this,
      // as it would wrap around otherwise.
      if (len < p.bytes.size()) continue;
      // Some of the chosen places coincide, and the set removes the repeats. For a three-byte
      // insert in 17 bytes, the places that fit are 0, 8, 13 and 14; at 14 the sequence covers
      // bytes 14 to 16 and crosses the 16-byte mark.
      std::set<size_t> at;
      for (size_t q : {size_t{0}, len / 2, len - p.bytes.size(), size_t{13}, size_t{14}, size_t{15}, size_t{16}}) {
        if (q + p.bytes.size() <= len) at.insert(q);
      }
      // Text of up to 16 bytes is short enough to try the insert at each place where it fits.
      for (size_t q = 0; len <= 16 && q + p.bytes.size() <= len; ++q) at.insert(q);
      for (size_t pos : at) {
        std::string text(len, 'a');
        text.replace(pos, p.bytes.size(), p.bytes);
        for (bool more : {false, true}) {
          SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(pos) + " of " + std::to_string(len) +
                       (more ? ", more input" : ""));
          Bytes in;
          write_str(in, text);
          if (more) in.insert(in.end(), after_text.begin(), after_text.end());
          CompactReader r(in);
          auto s = r.read_str();
          if (p.valid) {
            ASSERT_TRUE(s.ok()) << compact_error_name(s.error());
            EXPECT_EQ(*s, text);
            // The longest text is 40 bytes, so the length prefix is a single byte.
            EXPECT_EQ(r.position(), 1 + len);
          } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), E::BadUtf8);
          }
        }
      }
    }
  }
}

TEST(CompactText, LengthBeyondTheInput) {
  struct Case {
    const char* name;
    Bytes in;
    E err;
  };
  // The braces create one byte with the value 17, the length prefix. Resizing to 17 bytes then
  // adds sixteen letters, one fewer than declared.
  Bytes sixteen_left{17};
  sixteen_left.resize(17, 'a');
  // Taken as a signed 64-bit size, this length would be negative and could slip through a
  // comparison with the bytes left.
  Bytes huge{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 'a'};  // 2^63
  // A length that is itself malformed gives BadVarint, whatever follows it. A readable length that
  // is larger than the remaining input gives UnexpectedEnd.
  const Case cases[] = {
      {"one byte short", {0x05, 'a', 'b', 'c', 'd'}, E::UnexpectedEnd},
      {"17 declared, 16 left", sixteen_left, E::UnexpectedEnd},
      {"2^63 declared", huge, E::UnexpectedEnd},
      {"length cut off", {0x80}, E::UnexpectedEnd},
      {"length too long", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 'a'}, E::BadVarint},
      {"nothing", {}, E::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    CompactReader r(c.in);
    auto s = r.read_str();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.err) << c.name;
  }
}

TEST(CompactFixed, LittleAndBigEndian) {
  Bytes out;
  write_f64_le(out, 1.0);
  write_u32_be(out, 0x01020304);
  // 1.0 is 3FF0000000000000 in hex, so in little-endian order F0 3F comes last. The big-endian
  // integer keeps its digits in reading order.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 2, 3, 4}));
  CompactReader r(out);
  EXPECT_EQ(*r.read_f64_le(), 1.0);
  EXPECT_EQ(*r.read_u32_be(), 0x01020304u);
  EXPECT_EQ(r.read_u8().error(), E::UnexpectedEnd);
  // A bool must be exactly 0 or 1. Other bytes are refused and not treated as true.
  Bytes bools{0, 1, 2};
  CompactReader b(bools);
  EXPECT_FALSE(*b.read_bool());
  EXPECT_TRUE(*b.read_bool());
  EXPECT_EQ(b.read_bool().error(), E::BadBool);
}

TEST(CompactReserve, FalseCountsReserveLittle) {
  Bytes ten(10, 0);
  CompactReader r(ten);
  EXPECT_EQ(r.reserve_hint(4000000000u, 16), 0u);  // more elements than bytes
  // The count is compared with the ten bytes left: five elements could be there, so the full count
  // is granted.
  EXPECT_EQ(r.reserve_hint(5, 16), 5u);
  // Here the count is no larger than the input, yet the hint still stops at kReserveValues. A
  // large input therefore cannot cause a large reservation up front.
  Bytes big(2 << 20, 0);
  CompactReader rb(big);
  EXPECT_EQ(rb.reserve_hint(2 << 20, 16), kReserveValues);
}

// Stands in for a column error. debug_string() is the one method that the report needs from its
// error type.
struct FakeColumnError {
  std::string debug_string() const { return "RleDecodeError(\"bad run\")"; }
};

TEST(ColumnReport, ReportsOnceAndFailsWithoutText) {
  testing::internal::CaptureStderr();
  // A success passes through with its value and prints nothing. A failure prints its text once and
  // returns just ReaderCustom, so the text does not travel with the result.
  CompactResult<int> ok = decode_columnar_or_report(Result<int, FakeColumnError>(5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*ok, 5);

  testing::internal::CaptureStderr();
  CompactResult<int> bad = decode_columnar_or_report(Result<int, FakeColumnError>(FakeColumnError{}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Column Deserialize Error: RleDecodeError(\"bad run\")\n");
  EXPECT_EQ(bad.error(), E::ReaderCustom);
}

}  // namespace
}  // namespace kelp

#include "kelp/common/id.h"
#include "kelp/common/text_util.h"

namespace kelp {
namespace {

// Bytes and E come from the first unnamed namespace above; reopening it in the same translation
// unit continues the same namespace. Records follow one another without a separator, so each read
// has to stop exactly at the end of its record, and a third read finds no input.
TEST(CompactIdForm, IdRecordForm) {
  Bytes out;
  (ID{7, 3}).serialize(out);
  (ID{UINT64_MAX, -1}).serialize(out);
  CompactReader r(out);
  EXPECT_EQ(*ID::deserialize(r), (ID{7, 3}));
  EXPECT_EQ(*ID::deserialize(r), (ID{UINT64_MAX, -1}));
  EXPECT_EQ(ID::deserialize(r).error(), E::UnexpectedEnd);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 6);  // zigzag(3)
}

TEST(TextUtil, TakePrefixAndAppendBytes) {
  std::string s = "h\xC3\xA9llo";
  // The count is in bytes: three cover the letter h and the two-byte character after it. The
  // prefix is returned and also removed from s, so the second call starts at the rest and empties
  // it.
  EXPECT_EQ(take_prefix(s, 3), "h\xC3\xA9");
  EXPECT_EQ(s, "llo");
  EXPECT_EQ(take_prefix(s, 3), "llo");
  EXPECT_EQ(s, "");
  std::string t = "\xC3\xA9";
  // A cut after one byte would split the two-byte character. This ends the process instead of
  // returning an error, so callers must pass a character boundary.
  EXPECT_DEATH(take_prefix(t, 1), "char_boundary");
  Bytes a{1}, b{2, 3};
  append_bytes(a, std::move(b));
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
}

TEST(CompactError, KindsKeepTheirFixedNumbers) {
  // Callers report a kind by its number: the order is part of the format.
  const char* const names[] = {"Unsupported", "Unimplemented", "BufferFull",  "UnknownLength", "UnexpectedEnd",
                               "BadVarint",   "BadBool",       "BadChar",     "BadUtf8",       "BadOptionTag",
                               "BadVariant",  "BadEncoding",   "BadChecksum", "WriterCustom",  "ReaderCustom",
                               "TextCollect", "TooDeep"};
  // The index in the list is the number of the kind. Inserting, removing or reordering a kind
  // would shift the names after it and fail here.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_STREQ(compact_error_name(static_cast<E>(i)), names[i]) << i;
  }
  // The loop goes from numbers to names and does not touch the enumerators themselves. These lines
  // tie two of them to their numbers directly.
  EXPECT_EQ(static_cast<int>(E::UnexpectedEnd), 4);
  EXPECT_EQ(static_cast<int>(E::ReaderCustom), 14);
}

}  // namespace
}  // namespace kelp
