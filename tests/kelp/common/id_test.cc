/*
 * Pins how ids are written as text, as key bytes and in packed form, and how counters and spans
 * behave at their limits. Most tests are tables of inputs with the expected result, and failures
 * print the input. Text puts the counter or lamport before the peer, while the braces that build
 * an ID or IdLp put the peer first. Calls that break a precondition are expected to end the
 * process and are checked with death tests.
 */
#include "kelp/common/id.h"

#include <gtest/gtest.h>

#include "kelp/common/error.h"

namespace kelp {
namespace {

// The text "+5@+7" is counter 5 of peer 7, hence {7, 5}. The counter must fit a signed 32-bit
// integer and the peer an unsigned 64-bit one, so the table holds the last accepted value and the
// first refused one for both. Signs without digits, spaces and empty halves are refused.
TEST(IdText, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    ID want;
  };
  const Case cases[] = {
      {"0@0", true, {0, 0}},
      {"+5@+7", true, {7, 5}},
      {"-1@3", true, {3, -1}},
      {"-2147483648@18446744073709551615", true, {UINT64_MAX, INT32_MIN}},
      {"2147483647@1", true, {1, INT32_MAX}},
      {"1@-3", false, {}},
      {"1@2@3", false, {}},
      {"@5", false, {}},
      {"5@", false, {}},
      {"+@5", false, {}},
      {"-@5", false, {}},
      {"2147483648@1", false, {}},
      {"1@18446744073709551616", false, {}},
      {"1 @2", false, {}},
      {"L3@9", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto r = ID::try_from_str(c.text);
    // Stops at a mismatch, because the lines below read either the value or the error according to
    // c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().to_string(), "Decode error: (Invalid ID format)") << c.text;
    }
  }
}

// The leading L is required, and the lamport is unsigned: 4294967295 fits, 4294967296 and a minus
// sign do not, while a plus sign is accepted.
TEST(IdText, IdLpParseTable) {
  struct Case {
    const char* text;
    bool ok;
    IdLp want;
  };
  const Case cases[] = {
      {"L3@9", true, {9, 3}},       {"L+3@+9", true, {9, 3}}, {"L4294967295@1", true, {1, UINT32_MAX}},
      {"3@9", false, {}},           {"L-3@9", false, {}},     {"L@9", false, {}},
      {"L4294967296@1", false, {}}, {"L1@2@3", false, {}},
  };
  for (const Case& c : cases) {
    auto r = IdLp::try_from_str(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(IdText, Formats) {
  EXPECT_EQ((ID{7, 0}).to_string(), "0@7");
  EXPECT_EQ((ID{3, -1}).to_string(), "-1@3");
  EXPECT_EQ((IdLp{7, 12}).to_string(), "L12@7");
  EXPECT_EQ((IdFull{7, 2, 5}).debug_string(), "IdFull { peer: 7, lamport: 2, counter: 5 }");
  EXPECT_EQ((TreeID{1, 0}).debug_string(), "TreeID { peer: 1, counter: 0 }");
  EXPECT_EQ(IdSpan(1, 0, 5).debug_string(), "IdSpan { peer: 1, counter: 0~5 }");
  // The second member here is the stored form, not the counter: 0x7FFFFFFF - 0x7FFFFFFA = 5.
  EXPECT_EQ((CompactId{1, 0x7FFFFFFA}).debug_string(), "CompactId { peer: 1, counter: 5 }");
  // A packed lamport is stored as its bitwise complement, so 0xFFFFFFFE stands for 1.
  EXPECT_EQ((CompactIdLp{1, 0xFFFFFFFE}).debug_string(), "CompactIdLp { peer: 1, lamport: 1 }");
}

// The key is the peer in eight big-endian bytes followed by the counter in four. Counter -1
// becomes four 0xFF bytes, which is why negative counters sort after the others and the order
// below is claimed for non-negative ones.
TEST(IdBytes, KeyForm) {
  struct Case {
    ID id;
    std::array<uint8_t, 12> bytes;
  };
  const Case cases[] = {
      {{1, 2}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}},
      {{0x0102030405060708, -1}, {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.to_bytes(), c.bytes);
    auto back = ID::from_bytes(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.id);
  }
  // Keys of non-negative counters sort by peer, then counter.
  EXPECT_LT((ID{1, 5}).to_bytes(), (ID{2, 0}).to_bytes());
  EXPECT_LT((ID{1, 5}).to_bytes(), (ID{1, 6}).to_bytes());
}

TEST(IdBytes, WrongLengthIsDecodeError) {
  // Empty input, and one byte less and one more than the 12 that are needed.
  for (size_t n : {0, 11, 13}) {
    std::vector<uint8_t> b(n, 0);
    auto r = ID::from_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
    EXPECT_EQ(r.error().text(), "Invalid ID bytes. Expected 12 bytes but got " + std::to_string(n) + " bytes");
  }
}

TEST(CompactIdTest, PackAndUnpack) {
  auto max = CompactId::try_from_id(ID{1, INT32_MAX});
  ASSERT_FALSE(max.ok());
  // The error is the refused id itself, so the caller gets it back.
  EXPECT_EQ(max.error(), (ID{1, INT32_MAX}));
  auto ok = CompactId::try_from_id(ID{1, INT32_MAX - 1});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->to_id(), (ID{1, INT32_MAX - 1}));
  // One step further would reach INT32_MAX, which has no packed form. The death test runs the call
  // in a child process, so `ok` is unchanged here.
  EXPECT_DEATH(ok->advance(1), "");
  EXPECT_EQ(CompactId::new_id(3, -7).counter(), -7);

  EXPECT_FALSE(CompactIdLp::try_from_id_lp(IdLp{1, UINT32_MAX}).ok());
  EXPECT_EQ((IdLp{2, 9}).to_packed().to_id_lp(), (IdLp{2, 9}));
  EXPECT_EQ((IdLp{2, 9}).to_packed().stored, ~9u);
  auto lp = CompactIdLp::new_id(4, 0);
  // Lamport 0 is a real value; its complement has all bits set and is not taken for none.
  EXPECT_FALSE(lp.is_none());
  EXPECT_EQ(lp.to_id_lp(), (IdLp{4, 0}));
  EXPECT_DEATH(CompactIdLp::new_id(1, UINT32_MAX), "");
}

// Counters stop at the end of their range: INT32_MAX - 1 plus 3 gives INT32_MAX instead of
// overflowing.
TEST(IdArithmetic, CountersSaturate) {
  EXPECT_EQ((ID{1, INT32_MAX - 1}).inc(3).counter, INT32_MAX);
  EXPECT_EQ((ID{1, INT32_MIN + 1}).inc(-5).counter, INT32_MIN);
  EXPECT_EQ((IdFull{1, UINT32_MAX, 0}).inc(1).lamport, 0u);  // lamport wraps
  // 2^31 is one more than a 32-bit counter can hold.
  EXPECT_DEATH(atom_count(uint64_t{1} << 31), "");
}

TEST(IdSpanTest, SliceOverlapIntersect) {
  // Offsets count from the span's start: 10 + 2 = 12 and 10 + 5 = 15. The backward span below
  // subtracts them: 20 - 2 = 18 and 20 - 5 = 15.
  EXPECT_EQ(IdSpan(1, 10, 20).slice(2, 5), IdSpan(1, 12, 15));
  EXPECT_EQ(IdSpan(1, 20, 10).slice(2, 5), IdSpan(1, 18, 15));
  EXPECT_DEATH(IdSpan(1, 0, 3).slice(2, 1), "from <= to");
  EXPECT_DEATH(IdSpan(1, 0, 3).slice(0, 4), "len <= self.content_len");
  // A short slice that ends past the span names ids the span lacks.
  EXPECT_DEATH(IdSpan(1, 0, 10).slice(8, 12), "len <= self.content_len");
  EXPECT_DEATH(IdSpan(1, 10, 0).slice(8, 12), "len <= self.content_len");
  EXPECT_EQ(IdSpan(1, 0, 10).slice(8, 10), IdSpan(1, 8, 10));

  struct Case {
    IdSpan a, b;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  };
  // The offsets count from the start of the argument b, with the end excluded. In the first row
  // the spans share ids 5 to 7, which are offsets 0 to 3 from b's start at 5.
  const Case overlaps[] = {
      {IdSpan(1, 3, 8), IdSpan(1, 5, 12), std::make_pair(0u, 3u)},
      {IdSpan(1, 3, 5), IdSpan(1, 5, 12), std::nullopt},
      {IdSpan(1, 3, 8), IdSpan(2, 5, 12), std::nullopt},
      {IdSpan(1, 6, 9), IdSpan(1, 5, 12), std::make_pair(1u, 4u)},
  };
  for (const Case& c : overlaps) EXPECT_EQ(c.a.overlap_offsets(c.b), c.want) << c.a.debug_string();

  EXPECT_EQ(IdSpan(1, 0, 10).intersect(IdSpan(1, 5, 20)), IdSpan(1, 5, 10));
  // The end is excluded, so spans that only touch at 5 share nothing.
  EXPECT_EQ(IdSpan(1, 0, 5).intersect(IdSpan(1, 5, 20)), std::nullopt);
  EXPECT_EQ(IdSpan(1, 0, 5).intersect(IdSpan(2, 0, 5)), std::nullopt);
}

TEST(IdSpanTest, MergeRules) {
  struct Case {
    IdSpan a, b;
    bool mergable;
    IdSpan merged;
  };
  const Case cases[] = {
      {IdSpan(1, 0, 3), IdSpan(1, 3, 5), true, IdSpan(1, 0, 5)},
      {IdSpan(1, 0, 3), IdSpan(1, 4, 5), false, {}},
      {IdSpan(1, 0, 3), IdSpan(2, 3, 5), false, {}},
      {IdSpan(1, 5, 2), IdSpan(1, 2, 0), true, IdSpan(1, 5, 0)},  // backward runs
      {IdSpan(1, 0, 3), IdSpan(1, 3, 1), false, {}},              // direction change
      {IdSpan(1, 5, 6), IdSpan(1, 6, 9), true, IdSpan(1, 5, 9)},  // unit then forward
      {IdSpan(1, 5, 6), IdSpan(1, 4, 3), true, IdSpan(1, 5, 3)},  // unit then backward
      {IdSpan(1, 5, 6), IdSpan(1, 4, 1), true, IdSpan(1, 5, 1)},
      {IdSpan(1, 0, 3), IdSpan(1, 3, 4), true, IdSpan(1, 0, 4)},  // long then unit
      {IdSpan(1, 5, 2), IdSpan(1, 2, 3), true, IdSpan(1, 5, 1)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.a.is_mergable(c.b), c.mergable) << c.a.debug_string() << " + " << c.b.debug_string();
    if (!c.mergable) continue;
    // merge changes its object, so it works on a copy of the table's span.
    IdSpan m = c.a;
    m.merge(c.b);
    EXPECT_EQ(m, c.merged) << c.a.debug_string() << " + " << c.b.debug_string();
  }
}

// A start or end moved past the other one stops there and leaves an empty range: {2, 8} with start
// 10 becomes {8, 8}, and the backward {8, 2} with start 1 becomes {2, 2}.
TEST(CounterRangeTest, SetStartAndEndClamp) {
  CounterRange f{2, 8};
  f.set_start(10);
  EXPECT_EQ(f, (CounterRange{8, 8}));
  CounterRange r{8, 2};
  r.set_start(1);
  EXPECT_EQ(r, (CounterRange{2, 2}));
  CounterRange e{2, 8};
  e.set_end(0);
  EXPECT_EQ(e, (CounterRange{2, 2}));
  EXPECT_TRUE(IdSpan(1, 5, 2).contains(ID{1, 5}));  // a backward run covers start..end+1
  EXPECT_FALSE(IdSpan(1, 5, 2).contains(ID{1, 2}));
}

}  // namespace
}  // namespace kelp
