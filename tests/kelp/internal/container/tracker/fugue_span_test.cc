// Rich-text chunks and Fugue spans: lengths, slicing, merging, statuses.
#include "kelp/internal/container/tracker/fugue_span.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using C = RichtextChunk;

// A Text chunk's length is its end minus its start, so values 10 up to 15 give 5. An Unknown chunk
// is nothing but a length, and an anchor of either kind counts as one element, which is why
// anchors take up a position in a sequence just as a value does.
TEST(RichtextChunkTest, KindsAndLengths) {
  struct Case {
    C chunk;
    RichtextChunkKind kind;
    uint32_t len;
  };
  const Case cases[] = {
      {C::new_text(10, 15), RichtextChunkKind::Text, 5},
      {C::new_unknown(1073741823), RichtextChunkKind::Unknown, 1073741823},
      {C::new_style_anchor(7, AnchorType::Start), RichtextChunkKind::StyleAnchor, 1},
      {C::new_style_anchor(7, AnchorType::End), RichtextChunkKind::StyleAnchor, 1},
      {C::new_move_anchor(), RichtextChunkKind::MoveAnchor, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.chunk.kind(), c.kind) << c.chunk.debug_string();
    EXPECT_EQ(c.chunk.len(), c.len) << c.chunk.debug_string();
  }
  EXPECT_EQ(C::new_style_anchor(7, AnchorType::End).style_id(), 7u);
  EXPECT_EQ(C::new_style_anchor(7, AnchorType::End).anchor_type(), AnchorType::End);
  EXPECT_EQ(C::new_style_anchor(2, AnchorType::Start).debug_string(),
            "RichtextChunk { value: StyleAnchor { id: 2, anchor_type: Start } }");
}

// Slice bounds are offsets into the chunk, not value indexes: 1..3 of Text 10..15 is Text 11..13.
// For Unknown content only the width survives, so 5..9 gives Unknown(4). An anchor can be sliced
// only as a whole.
TEST(RichtextChunkTest, SliceAndMerge) {
  EXPECT_EQ(C::new_text(10, 15).slice(1, 3), C::new_text(11, 13));
  EXPECT_EQ(C::new_unknown(1073741823).slice(5, 9), C::new_unknown(4));
  C anchor = C::new_style_anchor(1, AnchorType::Start);
  EXPECT_EQ(anchor.slice(0, 1), anchor);

  struct Case {
    C left, right;
    bool merge;
  };
  // Text joins only where the left end equals the right start, since the result must still be one
  // range of values. Two Unknown chunks have no such condition. Anchors stay apart even when
  // equal, because a merged one would have to stand for two elements while its length is 1.
  const Case cases[] = {
      {C::new_text(3, 5), C::new_text(5, 9), true},
      {C::new_text(3, 5), C::new_text(6, 9), false},
      {C::new_unknown(3), C::new_unknown(8), true},
      {C::new_style_anchor(1, AnchorType::Start), C::new_style_anchor(1, AnchorType::Start), false},
      {C::new_move_anchor(), C::new_move_anchor(), false},
      {C::new_text(3, 5), C::new_unknown(2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(C::can_merge(c.left, c.right), c.merge) << c.left.debug_string();
  // The argument of merge_left goes before the receiver and that of merge_right after it, so 5..9
  // taking 3..5 on its left becomes 3..9.
  C t = C::new_text(5, 9);
  t.merge_left(C::new_text(3, 5));
  EXPECT_EQ(t, C::new_text(3, 9));
  C u = C::new_unknown(3);
  u.merge_right(C::new_unknown(4));
  EXPECT_EQ(u, C::new_unknown(7));
}

// Checking the width of a slice is not enough for Text: 3..7 is four wide and fits in a length of
// 5, yet it would name values 13 up to 17, beyond the end at 15. The expected messages are regular
// expressions, hence the escaped parentheses below.
TEST(RichtextChunkDeathTest, SlicesOutsideTheChunk) {
  EXPECT_DEATH((void)C::new_text(10, 15).slice(0, 6), "range: 0..6, self: RichtextChunk");
  EXPECT_DEATH((void)C::new_text(10, 15).slice(3, 7), "range: 3..7");  // within the length, past the end
  EXPECT_DEATH((void)C::new_style_anchor(1, AnchorType::Start).slice(0, 2), "anchor");
  EXPECT_DEATH((void)C::new_unknown(3).slice(0, 4), "range.len\\(\\) <= self.len\\(\\)");
  EXPECT_DEATH(C::new_move_anchor().merge_right(C::new_move_anchor()), "unreachable");
}

// Builds a span whose id and real_id agree and whose content starts at value 100. The right origin
// is set so that the slicing test can see it carried over, while origin_left keeps its default so
// that a value found there must come from the slice.
FugueSpan span_of(PeerID peer, Counter counter, Lamport lamport, uint32_t len) {
  FugueSpan s;
  s.id = IdFull{peer, lamport, counter};
  s.real_id = CompactId::new_id(peer, counter);
  s.origin_right = CompactId::new_id(9, 0);
  s.content = C::new_text(100, 100 + len);
  return s;
}

// A cut at offset 2 moves counter, Lamport time, real id and content by the same 2: 10 becomes 12,
// 100 becomes 102. The right part's left origin becomes 11@7, the element just before the cut,
// while the left part keeps the original one. can_merge relies on that link to recognise the two
// halves.
TEST(FugueSpanTest, SliceGivesTheCutItsLeftOrigin) {
  FugueSpan s = span_of(7, 10, 100, 5);
  FugueSpan right = s.slice(2, 5);
  EXPECT_EQ(right.id, (IdFull{7, 102, 12}));
  EXPECT_EQ(right.real_id, CompactId::new_id(7, 12));
  EXPECT_EQ(right.origin_left, CompactId::new_id(7, 11));
  EXPECT_EQ(right.origin_right, s.origin_right);
  EXPECT_EQ(right.content, C::new_text(102, 105));
  FugueSpan left = s.slice(0, 2);
  EXPECT_EQ(left.origin_left, s.origin_left);
  EXPECT_TRUE(FugueSpan::can_merge(left, right));
  left.merge_right(right);
  EXPECT_EQ(left.content, s.content);

  // Merging leftwards must take over the identity of the earlier part: the id, real id and left
  // origin all change from those of the cut back to those of the whole span.
  FugueSpan back = s.slice(2, 5);
  back.merge_left(s.slice(0, 2));
  EXPECT_EQ(back.id, s.id);
  EXPECT_EQ(back.origin_left, s.origin_left);
  EXPECT_EQ(back.real_id, s.real_id);
}

// The left part holds counters 10 and 11, the right one 12 to 14. Each change breaks one condition
// for joining them and must be enough on its own to prevent the merge.
TEST(FugueSpanTest, CanMerge) {
  FugueSpan s = span_of(7, 10, 100, 5);
  FugueSpan l = s.slice(0, 2);
  FugueSpan r = s.slice(2, 5);
  struct Case {
    const char* name;
    void (*change)(FugueSpan& right);
    bool merge;
  };
  // A continuing right part needs counter 12, Lamport time 102, left origin 11@7, real id 12@7 and
  // content from 102. The diff status is compared by presence too: a default Status on one side
  // still differs from having none.
  const Case cases[] = {
      {"untouched parts", [](FugueSpan&) {}, true},
      {"another peer", [](FugueSpan& x) { x.id.peer = 8; }, false},
      {"another status", [](FugueSpan& x) { x.status.delete_times = 1; }, false},
      {"a diff status on one side", [](FugueSpan& x) { x.diff_status = Status{}; }, false},
      {"a counter gap", [](FugueSpan& x) { x.id.counter += 1; }, false},
      {"a lamport gap", [](FugueSpan& x) { x.id.lamport += 1; }, false},
      {"another left origin", [](FugueSpan& x) { x.origin_left = CompactId::new_id(7, 3); }, false},
      {"another right origin", [](FugueSpan& x) { x.origin_right.reset(); }, false},
      {"content that does not meet", [](FugueSpan& x) { x.content = C::new_text(200, 203); }, false},
      {"real ids that do not continue", [](FugueSpan& x) { x.real_id = CompactId::new_id(7, 40); }, false},
  };
  for (const Case& c : cases) {
    // A copy per case keeps one change from leaking into the next.
    FugueSpan right = r;
    c.change(right);
    EXPECT_EQ(FugueSpan::can_merge(l, right), c.merge) << c.name;
  }
}

// The count is clamped at both ends of its 16 bits instead of wrapping: 65534 + 5 stays at 65535,
// and 3 - 7 stops at 0. At the upper limit it therefore no longer tells how many deletions there
// were.
TEST(StatusTest, DeleteTimesSaturate) {
  struct Case {
    uint16_t from;
    int32_t delta;
    uint16_t to;
  };
  const Case cases[] = {{0, 1, 1}, {1, -1, 0}, {0, -1, 0}, {65535, 1, 65535}, {65534, 5, 65535}, {3, -7, 0}};
  for (const Case& c : cases) {
    Status s{false, c.from};
    s.add_delete_times(c.delta);
    EXPECT_EQ(s.delete_times, c.to) << c.from << " + " << c.delta;
  }
  // A span is activated only when the first field is false and no deletion counts against it;
  // either one alone hides it.
  EXPECT_TRUE((Status{}).is_activated());
  EXPECT_FALSE((Status{true, 0}).is_activated());
  EXPECT_FALSE((Status{false, 2}).is_activated());
}

}  // namespace
}  // namespace kelp
