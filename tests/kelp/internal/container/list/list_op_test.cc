/*
 * Checks how list operations join and split: deletes as bare spans, with op ids, and as stored and
 * input operations, beside inserts, moves and style ends. Tables give two operations and their
 * join, or one operation and a range to cut. A join has a precondition, since merge aborts on
 * delete spans that do not meet, so positions_continue or is_mergeable has to be asked first. A
 * random run ties both halves together by folding pieces and cutting them out again.
 */
#include "kelp/internal/container/list/list_op.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelp {

// googletest finds PrintTo by argument-dependent lookup, which would not see it in the unnamed
// namespace below.
inline void PrintTo(const DeleteSpan& d, std::ostream* os) { *os << d.debug_string(); }
inline void PrintTo(const DeleteSpanWithId& d, std::ostream* os) { *os << d.debug_string(); }

namespace {

constexpr PeerID P = 1;

// The id is the lowest counter of the run, whichever way it goes. A negative len deletes from pos
// downwards, and pos then has the highest counter: del(10, 7, -3) is counter 12 at 7, 11 at 6 and
// 10 at 5.
DeleteSpanWithId del(Counter id, int64_t pos, int64_t len, PeerID peer = P) {
  return DeleteSpanWithId{ID{peer, id}, DeleteSpan{pos, len}};
}

// A forward run stays at one position, since later elements close up after each deletion: {5, 1}
// and {5, 1} give {5, 2}. A backward run steps down: {5, 1} and {4, 1} give {5, -2}. The sign of a
// single yields to the direction of the join, so {5, 1} and {4, -3} give {5, -4}.
TEST(DeleteSpanTest, Merge) {
  struct Case {
    DeleteSpan a, b, merged;
  } cases[] = {
      {{5, 1}, {5, 1}, {5, 2}},   {{5, 1}, {4, 1}, {5, -2}}, {{5, 2}, {5, 1}, {5, 3}}, {{5, -2}, {3, 1}, {5, -3}},
      {{5, 1}, {4, -3}, {5, -4}}, {{5, 1}, {5, 3}, {5, 4}},  {{5, 2}, {5, 2}, {5, 4}}, {{5, -2}, {3, -2}, {5, -4}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.a.positions_continue(c.b)) << c.a.debug_string() << " + " << c.b.debug_string();
    DeleteSpan m = c.a;
    m.merge(c.b);
    EXPECT_EQ(m, c.merged) << c.a.debug_string() << " + " << c.b.debug_string();
  }
}

// Which check aborts depends on the lengths. Two singles must share a position or step down by
// one; a single must sit at the prev_pos() of a following run; a run must end where the next span
// starts, and {5, 2} goes on at 5, not 6.
TEST(DeleteSpanDeathTest, MergeOfSpansThatDoNotMeet) {
  struct Case {
    DeleteSpan a, b;
    const char* message;
  } cases[] = {
      {{5, 1}, {7, 1}, "internal error: entered unreachable code"},
      {{5, 1}, {7, 3}, "assertion failed: self.pos == other.prev_pos\\(\\)"},
      {{5, 2}, {6, 1}, "assertion failed: self.next_pos\\(\\) == other.pos"},
      {{5, 2}, {5, -2}, "self.direction\\(\\) == other.direction\\(\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.a.positions_continue(c.b));
    DeleteSpan m = c.a;
    EXPECT_DEATH(m.merge(c.b), c.message);
  }
}

// Ids and positions have to continue in the same direction: del(10, 5, 1) and del(9, 5, 1) stay
// apart because the position asks for a forward run while the id steps back. A backward join takes
// the lower id and keeps the first pos, so del(10, 5, 1) and del(7, 4, -3) give del(7, 5, -4).
TEST(DeleteSpanWithIdTest, IsMergeableAndMerge) {
  struct Case {
    DeleteSpanWithId a, b;
    bool mergeable;
    DeleteSpanWithId merged;
    const char* name;
  } cases[] = {
      {del(10, 5, 2), del(12, 5, 1), true, del(10, 5, 3), "forward run continues"},
      {del(10, 5, 2), del(13, 5, 1), false, {}, "forward id gap"},
      {del(10, 5, -1), del(9, 4, 1), true, del(9, 5, -2), "two singles backward"},
      {del(10, 5, 1), del(11, 5, 1), true, del(10, 5, 2), "two singles forward"},
      {del(10, 5, 1), del(9, 5, 1), false, {}, "same pos, ids backward"},
      {del(10, 5, 1), del(11, 5, 3), true, del(10, 5, 4), "single then forward run"},
      {del(10, 5, 1), del(7, 4, -3), true, del(7, 5, -4), "single then backward run"},
      {del(10, 5, -2), del(9, 3, 1), true, del(9, 5, -3), "backward run then single"},
      {del(10, 5, -2), del(8, 3, -2), true, del(8, 5, -4), "backward runs"},
      {del(10, 5, -2), del(7, 3, -2), false, {}, "backward runs, id gap"},
      {del(10, 5, 2), del(12, 5, 1, 2), false, {}, "other peer"},
      {del(10, 5, 2), del(12, 5, -2), false, {}, "directions differ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_mergeable(c.b), c.mergeable) << c.name;
    if (!c.mergeable) continue;
    DeleteSpanWithId m = c.a;
    m.merge(c.b);
    EXPECT_EQ(m, c.merged) << c.name;
  }
}

// Offsets count atoms in deletion order, so a backward run is cut from its highest counter: 1 to 3
// of del(10, 7, -3) is counters 11 and 10 at positions 6 and 5, written del(10, 6, -2). A forward
// cut moves the counter and keeps pos.
TEST(DeleteSpanWithIdTest, Slice) {
  struct Case {
    DeleteSpanWithId d;
    uint64_t from, to;
    DeleteSpanWithId expected;
  } cases[] = {
      {del(10, 7, -3), 0, 1, del(12, 7, -1)},
      {del(10, 7, -3), 1, 3, del(10, 6, -2)},
      {del(10, 7, -3), 0, 3, del(10, 7, -3)},
      {del(10, 7, 3), 1, 3, del(11, 7, 2)},
      {del(10, 7, 3), 0, 1, del(10, 7, 1)},
      {del(INT32_MAX - 1, 7, 3), 2, 3, del(INT32_MAX, 7, 1)},  // counter saturates
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.slice(c.from, c.to), c.expected) << c.d.debug_string();
}

// A run of deletions cut into random pieces: folding the pieces back one by
// one and slicing the result at the piece boundaries gives the pieces again.
TEST(DeleteSpanWithIdTest, MergeThenSliceGivesBackThePieces) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 500; ++iter) {
    bool forward = rng() % 2;
    // Starting at 50 or more, and the counter at 100 or more, keeps a backward run of up to 12
    // atoms above zero.
    int64_t pos = 50 + rng() % 50;
    Counter id = 100 + static_cast<Counter>(rng() % 100);
    int total = 1 + static_cast<int>(rng() % 12);
    std::vector<DeleteSpanWithId> pieces;
    for (int k = 0; k < total;) {
      int m = std::min(total - k, 1 + static_cast<int>(rng() % 4));
      // Here k atoms are already handed out. A backward piece is named by its lowest counter: with
      // id 100, k 2 and m 3 it covers 98 down to 96, so its id is 96 and its span starts at pos -
      // 2.
      DeleteSpanWithId p = forward ? del(id + k, pos, m) : del(id - k - m + 1, pos - k, -m);
      if (m == 1 && rng() % 2) p.span.signed_len = -p.span.signed_len;  // a single goes either way
      pieces.push_back(p);
      k += m;
    }
    DeleteSpanWithId run = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
      ASSERT_TRUE(run.is_mergeable(pieces[i])) << run.debug_string() << " + " << pieces[i].debug_string();
      run.merge(pieces[i]);
    }
    ASSERT_EQ(run.atom_len(), static_cast<uint64_t>(total));
    uint64_t at = 0;
    for (const DeleteSpanWithId& p : pieces) {
      DeleteSpanWithId s = run.slice(at, at + p.atom_len());
      at += p.atom_len();
      EXPECT_EQ(s.id_start, p.id_start);
      EXPECT_EQ(s.span.pos, p.span.pos);
      EXPECT_EQ(s.span.atom_len(), p.span.atom_len());
      // A single got its sign at random above, so the sign that comes back from the run need not
      // match it.
      if (p.atom_len() > 1) {
        EXPECT_EQ(s.span.signed_len, p.span.signed_len);
      }
    }
  }
}

// A range that ends before it starts counts as empty, not as a negative length. The smallest
// int64_t has no positive counterpart in its own type, so its length of 2^63 needs uint64_t.
TEST(StoredListOpTest, AtomLen) {
  struct Case {
    StoredListOp op;
    uint64_t len;
  } cases[] = {
      {StoredListOp::Insert{SliceRange{3, 8}, 0}, 5},
      {StoredListOp::Insert{SliceRange{8, 3}, 0}, 0},
      {StoredListOp::InsertText{BytesSlice::from_bytes("ab"), 0, 2, 0}, 2},
      {StoredListOp::new_del(ID{P, 0}, 4, -3), 3},
      {StoredListOp::new_del(ID{P, 0}, 0, std::numeric_limits<int64_t>::min()), uint64_t{1} << 63},
      {StoredListOp::Move{0, IdLp{P, 1}, 2}, 1},
      {StoredListOp::StyleEnd{}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op.atom_len(), c.len) << c.op.debug_string();
}

TEST(StoredListOpTest, SliceInsertText) {
  // The literal is split because a hex escape takes in all hex digits after it, and b is one.
  BytesSlice text = BytesSlice::from_bytes(
      "a\xc3\xb1"
      "b");  // a ñ b: 4 bytes, 3 characters
  StoredListOp op(StoredListOp::InsertText{text, 10, 3, 20});
  // The cut is given in characters. Character 1 fills bytes 1 to 3, while unicode_start and pos
  // move by the one character skipped, 10 to 11 and 20 to 21.
  StoredListOp s = op.slice(1, 2);
  const auto* t = s.get<StoredListOp::InsertText>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slice.start(), 1u);
  EXPECT_EQ(t->slice.end(), 3u);
  EXPECT_EQ(t->slice.as_bytes(), "\xc3\xb1");
  EXPECT_EQ(t->unicode_start, 11u);
  EXPECT_EQ(t->unicode_len, 1u);
  EXPECT_EQ(t->pos, 21u);
  EXPECT_EQ(op.slice(2, 3).get<StoredListOp::InsertText>()->slice.as_bytes(), "b");
}

// The counted form reads from either end or not at all; every offset of
// ASCII, mixed-width and empty text equals the plain forward count.
TEST(Utf8CharOffsetTest, CountedAgreesWithForwardScan) {
  const std::string texts[] = {"", "abcdef",
                               "a\xc3\xb1"
                               "b\xe2\x82\xac"
                               "c\xf0\x9f\x98\x80",
                               "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                               "xyz"};
  for (const std::string& text : texts) {
    const uint32_t count = utf8_char_count(text);
    // Going two past the character count compares offsets beyond the end as well.
    for (uint64_t n = 0; n <= count + 2; ++n) {
      EXPECT_EQ(utf8_char_offset(text, count, n), utf8_char_offset(text, n)) << text << " at " << n;
    }
  }
}

// A placeholder has no real start to move, so a cut keeps kUnknownStart and carries only the
// length, 3 for 2 to 5. A real range moves both ends: 1 to 3 of {3, 8} is {4, 6}.
TEST(StoredListOpTest, SliceInsert) {
  StoredListOp placeholder(StoredListOp::Insert{SliceRange::placeholder(10), 4});
  StoredListOp sliced = placeholder.slice(2, 5);
  const auto* p = sliced.get<StoredListOp::Insert>();
  EXPECT_EQ(p->slice, (SliceRange{SliceRange::kUnknownStart, SliceRange::kUnknownStart + 3}));
  EXPECT_EQ(p->pos, 6u);
  StoredListOp real(StoredListOp::Insert{SliceRange{3, 8}, 4});
  EXPECT_EQ(real.slice(1, 3), StoredListOp(StoredListOp::Insert{SliceRange{4, 6}, 5}));
}

TEST(StoredListOpDeathTest, SingleAtomOpsSliceOnlyWhole) {
  StoredListOp op(StoredListOp::Move{0, IdLp{P, 1}, 2});
  EXPECT_EQ(op.slice(0, 1), op);
  EXPECT_DEATH(op.slice(0, 2), "assertion failed: from == 0 && to == 1");
}

TEST(StoredListOpTest, Folding) {
  AppendOnlyBytes buf;
  BytesSlice ab = buf.push_slice("ab");
  BytesSlice cd = buf.push_slice("cd");
  // Holds "cd" at bytes 2 to 4, as cd does in buf, so its row differs from the joining one by the
  // buffer alone.
  BytesSlice other = BytesSlice::from_bytes(
                         "ab"
                         "cd")
                         .slice(2, 4);
  using I = StoredListOp::Insert;
  using T = StoredListOp::InsertText;
  struct Case {
    StoredListOp a, b;
    bool mergeable;
    const char* name;
  } cases[] = {
      {I{{3, 5}, 0}, I{{5, 8}, 2}, true, "adjacent values and positions"},
      {I{{3, 5}, 0}, I{{5, 8}, 3}, false, "position gap"},
      {I{{3, 5}, 0}, I{{6, 8}, 2}, false, "value gap"},
      {I{SliceRange::placeholder(2), 0}, I{SliceRange::placeholder(3), 2}, true, "two placeholders"},
      {T{ab, 0, 2, 7}, T{cd, 2, 2, 9}, true, "text in one buffer"},
      {T{ab, 0, 2, 7}, T{other, 2, 2, 9}, false, "text of another buffer"},
      {T{ab, 0, 2, 7}, T{cd, 3, 2, 9}, false, "unicode gap"},
      {I{{3, 5}, 0}, T{cd, 2, 2, 2}, false, "different variants"},
      {StoredListOp::new_del({P, 10}, 5, 2), StoredListOp::new_del({P, 12}, 5, 1), true, "deletes"},
      {StoredListOp::StyleEnd{}, StoredListOp::StyleEnd{}, false, "style ends"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_mergeable(c.b), c.mergeable) << c.name;
    if (!c.mergeable) continue;
    StoredListOp m = c.a;
    m.merge(c.b);
    EXPECT_EQ(m.atom_len(), c.a.atom_len() + c.b.atom_len()) << c.name;
  }
  StoredListOp text(T{ab, 0, 2, 7});
  text.merge(T{cd, 2, 2, 9});
  EXPECT_EQ(text.get<T>()->slice.as_bytes(), "abcd");
  StoredListOp ph(I{SliceRange::placeholder(2), 0});
  ph.merge(I{SliceRange::placeholder(3), 2});
  EXPECT_EQ(ph.get<I>()->slice, SliceRange::placeholder(5));
}

TEST(ListSliceTest, Slice) {
  std::vector<KelpValue> vals = {KelpValue::from_i64(1), KelpValue::from_i64(2), KelpValue::from_i64(3)};
  // Slicing keeps the kind of storage. A borrowed slice still points into vals, which therefore
  // has to outlive it.
  ListSlice b = ListSlice::borrowed(vals);
  ListSlice sb = b.slice(1, 3);
  EXPECT_TRUE(sb.is_borrowed());
  EXPECT_EQ(sb.values().data(), vals.data() + 1);
  ListSlice o = ListSlice::owned(vals).slice(0, 2);
  EXPECT_FALSE(o.is_borrowed());
  EXPECT_EQ(o.values().size(), 2u);
  EXPECT_EQ(o.values()[1], KelpValue::from_i64(2));
  ListSlice t = ListSlice::raw_str(
                    "a\xc3\xb1"
                    "bc")
                    .slice(1, 3);
  ASSERT_TRUE(t.is_text());
  EXPECT_EQ(t.text()->text,
            "\xc3\xb1"
            "b");
  EXPECT_EQ(t.text()->unicode_len, 2u);
}

// The two inserts are neighbours in value and position and still stay apart, while stored inserts
// with adjacent ranges join.
TEST(ListOpTest, OnlyDeletesFoldInInputForm) {
  std::vector<KelpValue> vals = {KelpValue::from_i64(1), KelpValue::from_i64(2)};
  ListOp a(ListOp::Insert{ListSlice::borrowed(std::span(vals).subspan(0, 1)), 0});
  ListOp b(ListOp::Insert{ListSlice::borrowed(std::span(vals).subspan(1, 1)), 1});
  EXPECT_FALSE(a.is_mergeable(b));
  ListOp d = ListOp::new_del({P, 10}, 5, 1);
  ASSERT_TRUE(d.is_mergeable(ListOp::new_del({P, 11}, 5, 1)));
  d.merge(ListOp::new_del({P, 11}, 5, 1));
  EXPECT_EQ(*d.get<ListOp::Delete>(), del(10, 5, 2));
  EXPECT_DEATH(ListOp::new_del({P, 0}, 1, 0), "assertion failed: len != 0");
}

}  // namespace
}  // namespace kelp
