/*
 * Checks how positions in UTF-8 text are counted and validated. One sample string with characters
 * of one, two and four bytes serves the prefix counts, the boundary test and the byte-range
 * slicing.
 */
#include "kelp/shared_bytes/utf8_slice.h"

#include <gtest/gtest.h>

#include <string>

#include "kelp/common/error.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {
namespace {

// "aé b" and a character outside the basic plane: bytes 1, 2, 1, 1, 4;
// UTF-16 units 1, 1, 1, 1, 2.
const std::string kText = "a\xc3\xa9 b\xf0\x9f\x98\x80";

TEST(Utf8SliceTest, PositionsInEveryUnit) {
  // Characters that fit in the first n units of each kind.
  const struct {
    const char* unit;
    size_t (*count)(std::string_view, size_t);
    std::vector<size_t> chars_by_n;  // n = 0, 1, ...
  } cases[] = {
      {"bytes", chars_in_utf8_prefix, {0, 1, 1, 2, 3, 4, 4, 4, 4, 5, 5}},
      {"utf-16", chars_in_utf16_prefix, {0, 1, 2, 3, 4, 4, 5, 5}},
  };
  for (const auto& c : cases) {
    for (size_t n = 0; n < c.chars_by_n.size(); ++n) EXPECT_EQ(c.count(kText, n), c.chars_by_n[n]) << c.unit << n;
  }
  std::string boundaries;
  // Runs one step past the end: offset 9 is the text's end and counts as a boundary, while 10 does
  // not. The dots at 2 and at 6 to 8 are the inner bytes of the longer characters.
  for (size_t at = 0; at <= kText.size() + 1; ++at) boundaries += is_utf8_char_boundary(kText, at) ? 'y' : '.';
  EXPECT_EQ(boundaries, "yy.yyy...y.");
}

TEST(Utf8SliceTest, ByteRangesNeverCutACharacter) {
  const struct {
    const char* name;
    size_t from, to;
    std::string want;  // empty with `error` set for a refusal
    std::string error;
  } cases[] = {
      {"the two-byte character", 1, 3, "\xc3\xa9", ""},
      {"everything", 0, 9, kText, ""},
      {"empty at the end", 9, 9, "", ""},
      {"the four-byte character", 5, 9, "\xf0\x9f\x98\x80", ""},
      {"a start inside a character", 2, 3, "", "UTF8InUnicodeCodePoint { pos: 2 }"},
      {"an end inside a character", 5, 7, "", "UTF8InUnicodeCodePoint { pos: 7 }"},
      {"an end past the text", 0, 10, "", "OutOfBound { pos: 10, len: 9, info: \"Position: slice_utf8_bytes\" }"},
      {"an end before the start", 3, 1, "", "EndIndexLessThanStartIndex { start: 3, end: 1 }"},
  };
  for (const auto& c : cases) {
    Result<std::string_view> r = slice_utf8_bytes(kText, c.from, c.to);
    // The error text decides which outcome is expected, because an empty want is also the right
    // result for the empty range at the end. Refusals name the offending position, as with 7 for
    // the range 5 to 7.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().debug_string(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelp
