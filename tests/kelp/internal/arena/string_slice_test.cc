#include "kelp/internal/arena/string_slice.h"

#include <gtest/gtest.h>

#include "kelp/internal/arena/shared_arena.h"

namespace kelp {
namespace {

TEST(StringSlice, MergeRules) {
  SharedArena arena;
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
    StringSlice head = s.split_at_unicode(2);
    EXPECT_EQ(head.bytes(), "h\xC3\xA9") << c.name;
    EXPECT_EQ(s.bytes(), "llo") << c.name;
    StringSlice t = make();
    StringSlice tail = t.split_off(5);
    EXPECT_TRUE(tail.empty()) << c.name;
    StringSlice zero = t.split_at_unicode(0);
    EXPECT_TRUE(zero.empty()) << c.name;
    EXPECT_EQ(make().slice_unicode(1, 3).bytes(), "\xC3\xA9l") << c.name;
    EXPECT_EQ(make().utf16_len(), 5u);
  }
  StringSlice s(std::string("ab"));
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
  StringSlice eight(std::string("abc"), 8);
  EXPECT_TRUE(eight.try_insert(3, StringSlice(std::string("defgh"))));
  EXPECT_FALSE(eight.try_insert(0, StringSlice(std::string("i"))));
  StringSlice view(BytesSlice::from_copy("xy"));
  EXPECT_FALSE(view.try_insert(0, s));
  view.append("z");
  EXPECT_TRUE(view.is_owned());
  EXPECT_EQ(view.bytes(), "xyz");
}

}  // namespace
}  // namespace kelp
