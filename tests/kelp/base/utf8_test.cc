/*
 * Table-driven checks of the UTF-8 helpers in both directions. The first table feeds each byte
 * string to the validity check and to the lossy repair, so a well-formed row must come back
 * unchanged and an ill-formed one with replacement characters. The second decodes bytes to scalar
 * values and encodes those values again, which means its rows must be well formed. Input cut short
 * is decoded outside that table, because it could not survive the round trip.
 */
#include "kelp/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelp {
namespace {

TEST(Utf8Test, ValidityAndRepair) {
  // The repair counts follow what a lead byte allows next: E2 82 could still become a character,
  // so it gets one replacement, while E0 forbids 80 after it, so E0 80 AF gets three.
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;  // each maximal ill-formed subsequence one U+FFFD
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"ascii past the eight-byte stride", "abcdefghij", true, "abcdefghij"},
      {"two byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"three byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four byte", "\xF0\x9F\x8C\xBF", true, "\xF0\x9F\x8C\xBF"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80", false, "\xEF\xBF\xBD"},
      {"overlong two byte", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three byte", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above max", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at the end", "a\xE2\x82", false, "a\xEF\xBF\xBD"},
      {"truncated before ascii", "\xE2\x82z", false, "\xEF\xBF\xBDz"},
      {"bad byte after eight ascii", "abcdefgh\xFF", false, "abcdefgh\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(Utf8Test, ScalarValues) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<uint32_t> scalars;
  } cases[] = {
      {"empty", "", {}},
      {"one of each width", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"the widths' edges",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_scalars(c.bytes), c.scalars) << c.name;
    std::string back;
    for (uint32_t s : c.scalars) append_utf8(back, s);
    EXPECT_EQ(back, c.bytes) << c.name;
  }
  // Cut short at the end: what the sequence holds.
  EXPECT_EQ(utf8_scalars("a\xE2\x82"), (std::vector<uint32_t>{'a', 0x82}));
}

}  // namespace
}  // namespace kelp
