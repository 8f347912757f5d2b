/*
 * Checks a growing byte buffer and the slices that point into its blocks. Growth moves the buffer
 * to a new block, while slices taken earlier go on reading the old one. Merging therefore depends
 * on block identity as well as on offsets, whereas comparison looks only at content. The last
 * tests cover splitting and counting by characters instead of bytes.
 */
#include "kelp/shared_bytes/append_only_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

TEST(AppendOnlyBytesTest, GrowthRule) {
  struct Case {
    size_t capacity, needed, expected;
  } cases[] = {
      {0, 1, 32},    // first block
      {16, 20, 32},  // twice 16 is below 33
      {20, 41, 80},  // 40 is too small, doubled again
      {32, 32, 32},  // fits: no growth
      {32, 33, 64},
  };
  for (const Case& c : cases) {
    AppendOnlyBytes b = AppendOnlyBytes::with_capacity(c.capacity);
    // The buffer is empty, so the room asked for is also the total size needed. From 20, one
    // doubling gives 40, which is below 41, so the result is 80.
    b.reserve(c.needed);
    EXPECT_EQ(b.capacity(), c.expected) << c.capacity << " -> " << c.needed;
  }
}

TEST(AppendOnlyBytesTest, OldSlicesSurviveGrowth) {
  AppendOnlyBytes b;
  BytesSlice hello = b.push_slice("hello");
  size_t cap = b.capacity();
  // With five bytes already stored, another cap bytes cannot fit, whatever the starting capacity
  // is.
  std::string big(cap, 'x');
  BytesSlice after = b.push_slice(big);  // forces a new block
  EXPECT_GT(b.capacity(), cap);
  EXPECT_EQ(hello.as_bytes(), "hello");
  EXPECT_EQ(after.as_bytes(), big);
  EXPECT_FALSE(hello.same_block(after));
  // The new block holds a copy of the old bytes at the same offsets.
  EXPECT_EQ(b.slice(0, 5).as_bytes(), "hello");
  EXPECT_TRUE(b.slice(0, 5).same_block(after));
}

TEST(BytesSliceTest, SliceBounds) {
  BytesSlice s = BytesSlice::from_bytes("abcdef");
  EXPECT_EQ(s.slice(2, 2).len(), 0u);
  EXPECT_EQ(s.slice(2, 2).as_bytes(), "");
  EXPECT_EQ(s.slice(1, 6).as_bytes(), "bcdef");
  // Offsets count from the slice, not from its block: slice(1, 4) is "bcd", and slice(1, 3) of
  // that is "cd".
  EXPECT_EQ(s.slice(1, 4).slice(1, 3).as_bytes(), "cd");
  EXPECT_EQ(BytesSlice().as_bytes(), "");
  // A slice that ends at the block's capacity reads fine.
  BytesSlice exact = BytesSlice::from_copy("xyz");
  EXPECT_EQ(exact.as_bytes(), "xyz");
  EXPECT_EQ(BytesSlice::from_copy("").len(), 0u);
}

TEST(BytesSliceDeathTest, SliceAssertions) {
  BytesSlice s = BytesSlice::from_bytes("abc");
  EXPECT_DEATH(s.slice(0, 4), "assertion failed: end <= max_len");
  // The end, 1, is within the length, so only the check of start against end can fail here.
  EXPECT_DEATH(s.slice(2, 1), "assertion failed: start <= end");
  AppendOnlyBytes b;
  b.push("ab");
  EXPECT_DEATH(b.slice(0, 3), "assertion failed: end <= max_len");
}

TEST(BytesSliceTest, MergeOnlyWithinOneBlock) {
  AppendOnlyBytes b;
  b.push("abcdef");
  BytesSlice x = b.slice(0, 3);
  BytesSlice y = b.slice(3, 6);
  BytesSlice other = BytesSlice::from_bytes("abcdef").slice(3, 6);  // same bytes, other block
  // Slices merge only when they share a block and the left one ends exactly where the right one
  // starts.
  struct Case {
    BytesSlice left, right;
    bool mergeable;
    const char* name;
  } cases[] = {
      {x, y, true, "adjacent in one block"},
      {y, x, false, "wrong order"},
      {x, other, false, "same offsets, other block"},
      {b.slice(0, 2), y, false, "gap between"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.left.can_merge(c.right), c.mergeable) << c.name;
    // try_merge extends the slice it is called on, so it works on a copy.
    BytesSlice l = c.left;
    EXPECT_EQ(l.try_merge(c.right), c.mergeable) << c.name;
    if (c.mergeable) {
      EXPECT_EQ(l.as_bytes(), "abcdef") << c.name;
    }
  }
  // After growth, a slice of new bytes never merges with one of the old block.
  BytesSlice old_tail = b.slice(4, 6);
  BytesSlice fresh = b.push_slice(std::string(100, 'z'));
  // Both offsets are 6, so the slices look adjacent and only the differing blocks prevent the
  // merge. can_merge reports this as false, while merge ends the process.
  EXPECT_EQ(old_tail.end(), fresh.start());
  EXPECT_FALSE(old_tail.can_merge(fresh));
  EXPECT_DEATH(old_tail.merge(fresh), "MergeFailed");
}

TEST(BytesSliceTest, OrderAndEqualityByContent) {
  BytesSlice ab1 = BytesSlice::from_bytes("ab");
  BytesSlice ab2 = BytesSlice::from_copy("ab");
  EXPECT_EQ(ab1, ab2);
  EXPECT_LT(ab1, BytesSlice::from_bytes("abc"));
  EXPECT_LT(BytesSlice::from_bytes("abc"), BytesSlice::from_bytes("abd"));
  EXPECT_LT(BytesSlice::from_bytes("a\x7f"), BytesSlice::from_bytes("a\x80"));  // unsigned bytes
}

TEST(BytesSliceTest, SplitAtChars) {
  BytesSlice s = BytesSlice::from_bytes("a\xc3\xa9\xf0\x9f\x98\x80z");  // a é 😀 z
  struct Case {
    size_t n;
    const char* head;
  } cases[] = {
      {0, ""}, {1, "a"}, {2, "a\xc3\xa9"}, {3, "a\xc3\xa9\xf0\x9f\x98\x80"}, {9, "a\xc3\xa9\xf0\x9f\x98\x80z"}};
  // n counts characters, so 3 gives a head of 1 + 2 + 4 = 7 bytes, and 9 is beyond the four
  // characters and takes everything. Head and tail stay adjacent in one block even when one of
  // them is empty.
  for (const Case& c : cases) {
    auto [head, tail] = s.split_at_chars(c.n);
    EXPECT_EQ(head.as_bytes(), c.head) << c.n;
    EXPECT_EQ(head.len() + tail.len(), s.len()) << c.n;
    EXPECT_TRUE(head.can_merge(tail)) << c.n;
  }
}

TEST(TextMeasureTest, CharsInPrefix) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";  // 1, 2, 4 bytes; 1, 1, 2 units
  struct Case {
    size_t n, utf8, utf16;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {3, 2, 2}, {4, 2, 3}, {6, 2, 3}, {7, 3, 3}, {100, 3, 3}};
  // A character counts only if it fits whole: two bytes cut into the second character and give 1,
  // and three UTF-16 units cut the surrogate pair and give 2. An n past the end gives the full
  // count.
  for (const Case& c : cases) {
    EXPECT_EQ(chars_in_utf8_prefix(text, c.n), c.utf8) << c.n;
    EXPECT_EQ(chars_in_utf16_prefix(text, c.n), c.utf16) << c.n;
  }
}

}  // namespace
}  // namespace kelp
