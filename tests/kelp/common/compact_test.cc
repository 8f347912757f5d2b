#include "kelp/common/compact.h"

#include <gtest/gtest.h>

#include "kelp/common/column_report.h"

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;
using E = CompactError;

TEST(CompactVarint, Readers) {
  struct Case {
    const char* name;
    Bytes in;
    bool is64;
    uint64_t want;
    std::optional<E> err;
  };
  const Case cases[] = {
      {"u32 max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 4294967295u, std::nullopt},
      {"u32 fifth byte too big", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 0, E::BadVarint},
      {"u32 fifth byte continues", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, false, 0, E::BadVarint},
      {"u32 overlong accepted", {0x80, 0x00}, false, 0, std::nullopt},
      {"u32 truncated", {0x80}, false, 0, E::UnexpectedEnd},
      {"u32 empty", {}, false, 0, E::UnexpectedEnd},
      {"u64 max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, UINT64_MAX, std::nullopt},
      {"u64 tenth byte 2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, true, 0, E::BadVarint},
      {"u64 tenth byte continues", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, true, 0,
       E::BadVarint},
      {"u64 300", {0xAC, 0x02}, true, 300, std::nullopt},
      {"u64 truncated", {0xFF, 0xFF}, true, 0, E::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    CompactReader r(c.in);
    uint64_t got = 0;
    std::optional<E> err;
    if (c.is64) {
      auto v = r.read_leb128_u64();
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
  struct Case {
    const char* name;
    int64_t v;
    bool is_signed;
    Bytes want;
  };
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
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  Bytes out;
  write_zigzag32(out, INT32_MIN);
  EXPECT_EQ(out.size(), 5u);
  CompactReader r(out);
  EXPECT_EQ(*r.read_zigzag32(), INT32_MIN);
}

TEST(CompactText, Utf8AndLengthPrefix) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two byte", "\xC3\xA9", true},
      {"four byte", "\xF0\x9F\x8C\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above max", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;

  Bytes out;
  write_str(out, "abc");
  EXPECT_EQ(out, (Bytes{0x03, 'a', 'b', 'c'}));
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

TEST(CompactFixed, LittleAndBigEndian) {
  Bytes out;
  write_f64_le(out, 1.0);
  write_u32_be(out, 0x01020304);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 2, 3, 4}));
  CompactReader r(out);
  EXPECT_EQ(*r.read_f64_le(), 1.0);
  EXPECT_EQ(*r.read_u32_be(), 0x01020304u);
  EXPECT_EQ(r.read_u8().error(), E::UnexpectedEnd);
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
  EXPECT_EQ(r.reserve_hint(5, 16), 5u);
  Bytes big(2 << 20, 0);
  CompactReader rb(big);
  EXPECT_EQ(rb.reserve_hint(2 << 20, 16), kReserveValues);
}

struct FakeColumnError {
  std::string debug_string() const { return "RleDecodeError(\"bad run\")"; }
};

TEST(ColumnReport, ReportsOnceAndFailsWithoutText) {
  testing::internal::CaptureStderr();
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
  EXPECT_EQ(take_prefix(s, 3), "h\xC3\xA9");
  EXPECT_EQ(s, "llo");
  EXPECT_EQ(take_prefix(s, 3), "llo");
  EXPECT_EQ(s, "");
  std::string t = "\xC3\xA9";
  EXPECT_DEATH(take_prefix(t, 1), "char_boundary");
  Bytes a{1}, b{2, 3};
  append_bytes(a, std::move(b));
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace kelp
