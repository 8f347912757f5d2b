/*
 * Edits a 128-byte buffer whose free space is a single gap, and compares the joined text with the
 * expected string after each kind of edit. Insertions that lack room return false and leave the
 * text as it was, while oversized joins and bad positions end the process. Those fatal calls run
 * in a death test's child process, so the buffers they name are unchanged for the lines that
 * follow.
 */
#include "kelp/btree/gap_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

TEST(GapBufferTest, NewAndFromStr) {
  GapBuffer b;
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(b.gap_start(), 0u);
  EXPECT_EQ(b.gap_len(), 128u);
  GapBuffer h = GapBuffer::from_str("hello");
  EXPECT_EQ(h.to_bytes(), "hello");
  EXPECT_EQ(h.gap_start(), 5u);
  // Text and gap together always make up the 128 bytes, here 5 + 123.
  EXPECT_EQ(h.gap_len(), 123u);
  EXPECT_EQ(GapBuffer::from_str(std::string(128, 'x')).len(), 128u);
  EXPECT_DEATH(GapBuffer::from_str(std::string(129, 'x')), "do not fit in 128");
}

TEST(GapBufferTest, MoveGapKeepsTheContent) {
  GapBuffer b = GapBuffer::from_str("abcdefgh");
  // The positions move the gap left, right, to both ends and to where it already is. Position 8
  // equals the length and is allowed, 9 is not. The last stop, 1, decides the two slices checked
  // after the loop.
  for (size_t pos : {3u, 0u, 8u, 5u, 5u, 1u}) {
    b.move_gap(pos);
    EXPECT_EQ(b.gap_start(), pos);
    EXPECT_EQ(b.to_bytes(), "abcdefgh");
    EXPECT_EQ(b.len(), 8u);
  }
  auto [front, back] = b.as_slices();
  EXPECT_EQ(front, "a");
  EXPECT_EQ(back, "bcdefgh");
  EXPECT_DEATH(b.move_gap(9), "index 9 out of range len=8");
}

TEST(GapBufferTest, Insertions) {
  GapBuffer b = GapBuffer::from_str("ace");
  EXPECT_TRUE(b.insert_bytes(1, "b"));
  // Position 3 in "abce" lies before the "e". The second piece may be empty.
  EXPECT_TRUE(b.insert_two_slices(3, "d", ""));
  EXPECT_EQ(b.to_bytes(), "abcde");
  EXPECT_TRUE(b.insert_bytes(5, "fg"));
  EXPECT_TRUE(b.insert_bytes(0, "_"));
  EXPECT_EQ(b.to_bytes(), "_abcdefg");
  // Without room nothing changes.
  GapBuffer full = GapBuffer::from_str(std::string(127, 'x'));
  // One byte is free. The two-slice form must weigh both pieces together, since "y" alone would
  // fit.
  EXPECT_FALSE(full.insert_bytes(3, "yz"));
  EXPECT_FALSE(full.insert_two_slices(3, "y", "z"));
  EXPECT_EQ(full.to_bytes(), std::string(127, 'x'));
  EXPECT_TRUE(full.insert_bytes(127, "y"));
  EXPECT_EQ(full.gap_len(), 0u);
}

TEST(GapBufferTest, InsertBufferAndJoins) {
  GapBuffer forty = GapBuffer::from_str(std::string(40, 'a'));
  GapBuffer hundred = GapBuffer::from_str(std::string(100, 'b'));
  // 40 + 100 = 140 bytes do not fit in 128. The 88 bytes used next fill the buffer exactly.
  EXPECT_FALSE(forty.insert_buffer(10, hundred));
  EXPECT_EQ(hundred.len(), 100u);  // handed back unchanged
  EXPECT_EQ(forty.len(), 40u);
  GapBuffer eighty_eight = GapBuffer::from_str(std::string(88, 'c'));
  EXPECT_TRUE(forty.insert_buffer(10, eighty_eight));
  EXPECT_EQ(forty.to_bytes(), std::string(10, 'a') + std::string(88, 'c') + std::string(30, 'a'));

  GapBuffer left = GapBuffer::from_str("left");
  // With the gap inside the word, a join that wrote at the gap and not at the end of the text
  // would give "lerightft".
  left.move_gap(2);
  left.append(GapBuffer::from_str("right"));
  left.prepend(GapBuffer::from_str(">"));
  EXPECT_EQ(left.to_bytes(), ">leftright");
  // 100 + 29 = 129, one byte too many.
  EXPECT_DEATH(hundred.append(GapBuffer::from_str(std::string(29, 'd'))), "more than 128 bytes");
  EXPECT_DEATH(hundred.prepend(GapBuffer::from_str(std::string(29, 'd'))), "more than 128 bytes");
}

TEST(GapBufferTest, SplitSliceRemove) {
  GapBuffer b = GapBuffer::from_str("0123456789");
  // With the gap at 4, the slices below cover a range across it, one behind it, one before it and
  // an empty one at it.
  b.move_gap(4);
  EXPECT_EQ(b.slice(2, 7).to_bytes(), "23456");
  EXPECT_EQ(b.slice(5, 10).to_bytes(), "56789");
  EXPECT_EQ(b.slice(0, 3).to_bytes(), "012");
  EXPECT_EQ(b.slice(4, 4).len(), 0u);
  EXPECT_EQ(b.to_bytes(), "0123456789");
  EXPECT_DEATH(b.slice(6, 5), "starts at 6 but ends at 5");
  EXPECT_DEATH(b.slice(2, 11), "index 11 out of range len=10");

  // Splitting changes the buffer it is called on, so each split works on a copy and b stays whole
  // for the removals below.
  GapBuffer all = b;
  GapBuffer moved = all.split_off(0);
  EXPECT_EQ(all.len(), 0u);
  EXPECT_EQ(moved.to_bytes(), "0123456789");
  GapBuffer none = b;
  EXPECT_EQ(none.split_off(10).len(), 0u);
  EXPECT_EQ(none.to_bytes(), "0123456789");
  GapBuffer mid = b;
  GapBuffer right = mid.split_off(7);
  EXPECT_EQ(mid.to_bytes(), "0123456");
  EXPECT_EQ(right.to_bytes(), "789");

  // The second argument is a count, unlike the end position that slice takes: five bytes from
  // index 2 are "23456". The five bytes left then go in one call.
  b.remove(2, 5);
  EXPECT_EQ(b.to_bytes(), "01789");
  b.remove(0, 5);
  EXPECT_EQ(b.len(), 0u);
  EXPECT_DEATH(b.remove(0, 1), "out of range");
}

TEST(GapBufferTest, DebugForm) {
  GapBuffer b = GapBuffer::from_str("hi");
  std::string d = b.debug_string();
  // 104 and 105 are the bytes of "hi". The tail compared next shows that the zero bytes in the gap
  // are printed too.
  EXPECT_EQ(d.substr(0, 30), "GapBuffer { buffer: [104, 105,");
  EXPECT_TRUE(d.ends_with(", 0, 0], gap_start: 2, gap_len: 126 }")) << d;
}

}  // namespace
}  // namespace kelp
