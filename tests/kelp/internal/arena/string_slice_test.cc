/*
 * Exercises StringSlice in its two forms, a view into a shared buffer and an owned string, and
 * checks that merging, splitting, slicing and inserting give the same text while each form keeps
 * its own rules. Many texts hold multi-byte characters, so byte, UTF-16 and character counts
 * differ and a mix-up of units shows. The last test turns to StrArena and its running totals.
 */
#include "kelp/internal/arena/string_slice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelp/common/error.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/arena/str_arena.h"

namespace kelp {
namespace {

TEST(StringSlice, MergeRules) {
  SharedArena arena;
  // The order matters: b has to follow a directly in the arena buffer for a view of a to grow over
  // it.
  auto a = arena.alloc_str("ab");
  auto b = arena.alloc_str("c\xC3\xA9");
  StringSlice view(a.slice);
  EXPECT_TRUE(view.try_merge(StringSlice(b.slice)));
  EXPECT_EQ(view.bytes(), "abc\xC3\xA9");
  EXPECT_EQ(view.unicode_len(), 4u);
  // A view never absorbs owned text; owned text absorbs anything.
  EXPECT_FALSE(view.try_merge(StringSlice(std::string("x"))));
  StringSlice owned(std::string("y"));
  EXPECT_TRUE(owned.try_merge(view));
  EXPECT_EQ(owned.bytes(), "yabc\xC3\xA9");
  // Slices of another buffer with touching offsets do not merge.
  BytesSlice other = BytesSlice::from_copy("zz");
  StringSlice first(other.slice(0, 1));
  EXPECT_FALSE(first.try_merge(StringSlice(a.slice.slice(0, 1))));
  StringSlice x(std::string("a"));
  x.merge(StringSlice(std::string("bc")));
  EXPECT_EQ(x.bytes(), "abc");
}

TEST(StringSlice, SplitsAndSlices) {
  struct Case {
    const char* name;
    bool owned;
  } cases[] = {{"owned", true}, {"view", false}};
  for (const auto& c : cases) {
    BytesSlice buf = BytesSlice::from_copy("h\xC3\xA9llo");
    auto make = [&] { return c.owned ? StringSlice(std::string("h\xC3\xA9llo")) : StringSlice(buf); };
    StringSlice s = make();
    // The index counts characters and the front is returned, while s keeps the rest: two
    // characters are three bytes here.
    StringSlice head = s.split_at_unicode(2);
    EXPECT_EQ(head.bytes(), "h\xC3\xA9") << c.name;
    EXPECT_EQ(s.bytes(), "llo") << c.name;
    StringSlice t = make();
    // split_off returns the part after the index instead. 5 is the character count of this
    // six-byte text, so the tail is empty; a byte index of 5 would have left the o.
    StringSlice tail = t.split_off(5);
    EXPECT_TRUE(tail.empty()) << c.name;
    StringSlice zero = t.split_at_unicode(0);
    EXPECT_TRUE(zero.empty()) << c.name;
    EXPECT_EQ(make().slice_unicode(1, 3).bytes(), "\xC3\xA9l") << c.name;
    EXPECT_EQ(make().utf16_len(), 5u);
  }
  StringSlice s(std::string("ab"));
  // An index equal to the length is accepted, as above, but one beyond it aborts instead of
  // clamping.
  EXPECT_DEATH(s.split_off(3), "beyond the slice");
}

TEST(StringSlice, InsertAndAppend) {
  StringSlice s(std::string("ac"), 3);
  EXPECT_TRUE(s.try_insert(1, StringSlice(std::string("b"))));
  EXPECT_EQ(s.bytes(), "abc");
  // The capacity is the slice's own: a string's spare allocation does not
  // count, so a full slice takes nothing more on any platform.
  EXPECT_FALSE(s.try_insert(0, StringSlice(std::string("z"))));
  std::string roomy = "ab";
  roomy.reserve(64);
  StringSlice tight(std::move(roomy));
  EXPECT_EQ(tight.capacity(), 2u);
  EXPECT_FALSE(tight.try_insert(1, StringSlice(std::string("x"))));
  // Three bytes plus five fill the capacity of 8 exactly, which still fits; a ninth byte is
  // refused.
  StringSlice eight(std::string("abc"), 8);
  EXPECT_TRUE(eight.try_insert(3, StringSlice(std::string("defgh"))));
  EXPECT_FALSE(eight.try_insert(0, StringSlice(std::string("i"))));
  StringSlice view(BytesSlice::from_copy("xy"));
  EXPECT_FALSE(view.try_insert(0, s));
  view.append("z");
  EXPECT_TRUE(view.is_owned());
  EXPECT_EQ(view.bytes(), "xyz");
}

// "aé b" and a character outside the basic plane.
const std::string kMixed = "a\xc3\xa9 b\xf0\x9f\x98\x80";

TEST(StringSlice, CharacterRangesToByteRanges) {
  const struct {
    size_t start, end;
    std::pair<size_t, size_t> bytes;
  } cases[] = {
      {0, 1, {0, 1}},
      {1, 2, {1, 3}},
      {2, 5, {3, 9}},
      {5, 5, {9, 9}},
      // Past the text, both ends clamp to its byte length.
      {4, 9, {5, 9}},
      {7, 8, {9, 9}},
      {6, 6, {9, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_range_to_byte_range(kMixed, c.start, c.end), c.bytes) << c.start << ".." << c.end;
  }
}

TEST(StringSlice, ByteSlicesKeepTheirFormAndWholeCharacters) {
  SharedArena arena;
  StringSlice view(arena.alloc_str(kMixed).slice);
  StringSlice owned{std::string(kMixed), 64};
  for (const StringSlice* s : {&view, &owned}) {
    Result<StringSlice> mid = s->slice_bytes(1, 5);
    ASSERT_TRUE(mid.ok());
    EXPECT_EQ(mid.value().bytes(), "\xc3\xa9 b");
    EXPECT_EQ(mid.value().is_owned(), s->is_owned());
    // The last character fills bytes 5..9, so ending at 8 would cut it; the call fails rather than
    // round to a boundary.
    Result<StringSlice> cut = s->slice_bytes(5, 8);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind(), KelpError::Kind::UTF8InUnicodeCodePoint);
  }
  EXPECT_EQ(view.to_json().dump(), owned.to_json().dump());
}

TEST(StringSlice, MergeLeft) {
  SharedArena arena;
  StringSlice a(arena.alloc_str("ab").slice);
  StringSlice b(arena.alloc_str("c").slice);
  ASSERT_TRUE(a.can_merge(b));
  b.merge_left(a);
  EXPECT_EQ(b.bytes(), "abc");
  StringSlice tail{std::string("z")};
  // The merged text takes over the capacity of the left part, 8.
  tail.merge_left(StringSlice(std::string("xy"), 8));
  EXPECT_EQ(tail.bytes(), "xyz");
  EXPECT_EQ(tail.capacity(), 8u);
}

TEST(StrArena, TotalsRefuseAnOverflowingAppend) {
  const struct {
    const char* name;
    uint32_t bytes, utf16, unicode;
  } cases[] = {
      {"UTF-16 units", 1, UINT32_MAX - 1, 1},
      {"characters", 1, 1, UINT32_MAX - 1},
  };
  for (const auto& c : cases) {
    StrArena s;
    ASSERT_TRUE(s.push_chunk(std::string(c.bytes, 'a'), c.utf16, c.unicode)) << c.name;
    // Adding 2 to UINT32_MAX - 1 would wrap. A refusal must leave all three totals as they were,
    // including those that had room.
    EXPECT_FALSE(s.push_chunk("bc", 2, 2)) << c.name;
    EXPECT_EQ(s.len_bytes(), c.bytes) << c.name;
    EXPECT_EQ(s.len_utf16(), c.utf16) << c.name;
    EXPECT_EQ(s.len_unicode(), c.unicode) << c.name;
    // In the first case this brings the UTF-16 total to UINT32_MAX exactly, so the limit itself is
    // allowed.
    EXPECT_TRUE(s.push_chunk("b", 1, 0)) << c.name;
  }
}

}  // namespace
}  // namespace kelp
