/*
 * Checks text attribute maps through equality, merging, printing and conversion to and from JSON.
 * A small helper builds the maps, and the merge and parse tests judge their results with the same
 * equality function that the first test covers. When that first test fails, failures in the others
 * say little on their own.
 */
#include "kelp/internal/diff/text_meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelp {
namespace {

TextAttributes attrs(std::initializer_list<std::pair<const char*, KelpValue>> entries) {
  TextAttributes m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

TEST(TextMetaTest, EqualityIgnoresOrderButNotValues) {
  const KelpValue t = KelpValue::from_bool(true), f = KelpValue::from_bool(false);
  const KelpValue link = KelpValue::from_text("https://x");
  const struct {
    const char* name;
    TextAttributes a, b;
    bool equal;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"one empty", attrs({{"bold", t}}), {}, false},
      {"same entries", attrs({{"bold", t}, {"link", link}}), attrs({{"link", link}, {"bold", t}}), true},
      {"one value differs", attrs({{"bold", t}, {"link", link}}), attrs({{"bold", f}, {"link", link}}), false},
      {"a key differs", attrs({{"bold", t}}), attrs({{"italic", t}}), false},
      {"integer and double", attrs({{"size", KelpValue::from_i64(1)}}), attrs({{"size", KelpValue::from_double(1)}}),
       false},
  };
  // Both argument orders are tried because a comparison that only looked up the first map's keys
  // in the second would call an empty map equal to one holding "bold".
  for (const auto& c : cases) {
    EXPECT_EQ(text_attributes_eq(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(text_attributes_eq(c.b, c.a), c.equal) << c.name;
  }
}

TEST(TextMetaTest, ExtendReplacesSharedKeys) {
  TextAttributes target = attrs({{"bold", KelpValue::from_bool(false)}, {"link", KelpValue::from_text("a")}});
  // "bold" is in both maps and takes the incoming true, while "link" is only in the target and
  // must survive.
  merge_attributes(target, attrs({{"bold", KelpValue::from_bool(true)}}));
  EXPECT_TRUE(
      text_attributes_eq(target, attrs({{"bold", KelpValue::from_bool(true)}, {"link", KelpValue::from_text("a")}})));
  TextMeta meta{target};
  EXPECT_EQ(meta.debug_string(), "TextMeta({\"bold\": Bool(true), \"link\": String(KelpStringValue(\"a\"))})");
}

TEST(TextMetaTest, JsonForms) {
  EXPECT_EQ(text_attributes_to_json({}).dump(), "{}");
  EXPECT_EQ(text_attributes_to_json(attrs({{"b", KelpValue::from_bytes(std::vector<uint8_t>{1, 2})}})).dump(),
            "{\"b\":[1,2]}");
  // Surrounding spaces are accepted, and 3 must come back as an integer, since equality tells i64
  // 1 from double 1.
  Result<TextAttributes> read = json_text_to_text_attributes(" {\"bold\": true, \"size\": 3} ");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(text_attributes_eq(read.value(),
                                 attrs({{"bold", KelpValue::from_bool(true)}, {"size", KelpValue::from_i64(3)}})));
  // The first two are valid JSON but no object, the third has text after a complete object, and
  // the last two end too early.
  for (const char* bad : {"[1]", "true", "{\"a\": 1} x", "{", ""}) {
    Result<TextAttributes> r = json_text_to_text_attributes(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << bad;
  }
}

}  // namespace
}  // namespace kelp
