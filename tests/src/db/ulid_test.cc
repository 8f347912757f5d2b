/*
 * Checks the ULID type as a 128-bit number in two 64-bit words and as 26 base-32 digits. Known
 * pairs fix the conversion in both directions, then parse_ulid serves as the reference for the
 * quicker is_ulid, read_ulid and is_canonical_ulid, which must accept exactly what it accepts or,
 * for the last, what also prints back unchanged. The final test checks that new_ulid gives rising
 * ids.
 */
#include "src/db/ulid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ko {
namespace {

TEST(UlidTest, TextRoundTrip) {
  struct Case {
    Ulid id;
    const char* text;
    const char* name;
  };
  // Each digit holds 5 bits, so the last 12 cover bits 0 to 59 and the digit at index 13 straddles
  // the words: bit 63, the top of the low word, shows there as 8, and bit 64, the lowest of the
  // high word, as G (16). The first digit has 3 bits to hold, hence 7 as its maximum. The time
  // fills the first ten digits.
  const Case cases[] = {
      {Ulid{0, 0}, "00000000000000000000000000", "zero"},
      {Ulid{~uint64_t{0}, ~uint64_t{0}}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "max"},
      {Ulid{0, 1}, "00000000000000000000000001", "one"},
      {Ulid{0, uint64_t{1} << 63}, "00000000000008000000000000", "top bit of low word"},
      {Ulid{1, 0}, "0000000000000G000000000000", "lowest bit of high word"},
      {make_ulid(1469922850259, 0, 0), "01ARZ3NDEK0000000000000000", "known time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text) << c.name;
    auto parsed = parse_ulid(c.text);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(*parsed, c.id) << c.name;
  }
  EXPECT_EQ(make_ulid(1469922850259, 0, 0).timestamp_ms(), 1469922850259u);
}

TEST(UlidTest, ParseErrors) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
    const char* name;
  };
  // Letters missing from the alphabet are refused, not mapped to similar digits. The NUL row gives
  // its length so that the text has 26 bytes and fails on the character; cut at the NUL it would
  // fail on length. A first digit of 8 needs a fourth bit, and this overflow is reported as an
  // invalid character too.
  const Case cases[] = {
      {"01arz3ndektsv4rrffq69g5fav", nullptr, "lower case"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr, "upper case"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", "invalid length", "25 chars"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", "invalid length", "27 chars"},
      {"", "invalid length", "empty"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "invalid character", "U"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", "invalid character", "I"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", "invalid character", "L"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", "invalid character", "O"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", "invalid character", "punctuation"},
      {std::string("01ARZ3NDEKTSV4RRFFQ69G5FA\0", 26), "invalid character", "nul"},
      {"80000000000000000000000000", "invalid character", "over 128 bits"},
  };
  for (const auto& c : cases) {
    auto r = parse_ulid(c.text);
    EXPECT_EQ(is_ulid(c.text), c.error == nullptr) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Every byte at the first, a middle and the last place of a canonical id:
// the quick checks agree with parsing, and canonical means that printing
// the parsed id gives the text back.
TEST(UlidTest, QuickChecksAgreeWithParsing) {
  const std::string base = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // Index 0 has the narrower range of 0 to 7, index 13 is the digit shared by both words, and
  // index 25 is the end.
  for (size_t at : {size_t{0}, size_t{13}, size_t{25}}) {
    // The counter is an int because an 8-bit type could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
      std::string text = base;
      text[at] = static_cast<char>(b);
      auto parsed = parse_ulid(text);
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
      EXPECT_EQ(is_ulid(text), parsed.ok());
      EXPECT_EQ(read_ulid(text).has_value(), parsed.ok());
      EXPECT_EQ(is_canonical_ulid(text), parsed.ok() && parsed->to_string() == text);
      // The length stays 26 throughout, so a refusal here can have just one cause.
      if (!parsed.ok()) {
        EXPECT_EQ(parsed.error().message(), "invalid character");
      }
    }
  }
  // The longer texts begin with a valid id, so a check that looked at the first 26 characters
  // alone would wrongly pass them.
  for (const char* text : {"", "0", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVV",
                           "01ARZ3NDEKTSV4RRFFQ69G5FAV0000000000000000000000"}) {
    EXPECT_FALSE(is_canonical_ulid(text)) << text;
    EXPECT_FALSE(is_ulid(text)) << text;
  }
  EXPECT_TRUE(is_canonical_ulid("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  EXPECT_FALSE(is_canonical_ulid("7ZZZZZZZZZZZZZZZZZZZZZZZZz"));
  EXPECT_FALSE(is_canonical_ulid("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
}

// read_ulid gives parse_ulid's id, and its lower-case letters spell the
// text again from the canonical one.
TEST(UlidTest, ReadUlidKeepsTheCaseOfEachLetter) {
  struct Case {
    const char* text;
    uint32_t lower_case;
    const char* name;
  };
  // Bit i stands for the character at index i from the left, and digits leave theirs clear. In the
  // all lower-case row the letters at 2 and 3 give the final C of the mask, and those at 4, 6 and
  // 7 give the D before it.
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", 0, "upper case"},
      {"01arz3ndektsv4rrffq69g5fav", 0x3A7DFDC, "lower case"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAv", 1u << 25, "last letter"},
      {"7zZZZZZZZZZZZZZZZZZZZZZZZZ", 1u << 1, "second character"},
      {"0000000000000h000000000000", 1u << 13, "the digit across the words"},
      {"00000000000000000000000000", 0, "digits only"},
  };
  for (const Case& c : cases) {
    // Starts with all bits set, so a read_ulid that left the mask untouched would fail the rows
    // expecting 0.
    uint32_t lower = ~uint32_t{0};
    std::optional<Ulid> id = read_ulid(c.text, &lower);
    ASSERT_TRUE(id.has_value()) << c.name;
    EXPECT_EQ(*id, *parse_ulid(c.text)) << c.name;
    EXPECT_EQ(lower, c.lower_case) << c.name;
    std::string spelled = id->to_string();
    for (size_t i = 0; i < spelled.size(); ++i) {
      if (lower & (1u << i)) spelled[i] = static_cast<char>(spelled[i] - 'A' + 'a');
    }
    EXPECT_EQ(spelled, c.text) << c.name;
  }
}

TEST(UlidTest, NewIdsIncreaseWithinOneProcess) {
  std::vector<Ulid> ids;
  // So many ids made in a row can share a millisecond, so the time alone cannot keep them strictly
  // rising.
  for (int i = 0; i < 2000; ++i) ids.push_back(new_ulid());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    // The text must sort like the number: the length is fixed and the digits stand in ASCII order.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
}

}  // namespace
}  // namespace ko
