/*
 * Checks the JSON form of text deltas in both directions and the debug text of the three kinds of
 * item. Reading decides an item's kind by which key is present, and malformed input must come back
 * as a decode error rather than a partial list.
 */
#include "kelp/common/text_delta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelp/common/error.h"

namespace kelp {
namespace {

TextAttributes delta_bold(bool on) { return TextAttributes{{"bold", KelpValue::from_bool(on)}}; }

TEST(TextDeltaTest, JsonRoundTripAndForms) {
  const std::vector<TextDelta> items = {TextDelta::retain(5), TextDelta::insert("x\xc3\xa9", delta_bold(true)),
                                        TextDelta::del(2), TextDelta::retain(1, delta_bold(false))};
  // Keys come out in alphabetical order, so "attributes" precedes "insert" and "retain"; items
  // without attributes omit that key.
  const std::string json =
      "[{\"retain\":5},{\"attributes\":{\"bold\":true},\"insert\":\"x\xc3\xa9\"},{\"delete\":2},"
      "{\"attributes\":{\"bold\":false},\"retain\":1}]";
  EXPECT_EQ(text_deltas_to_json(items).dump(), json);
  Result<std::vector<TextDelta>> back = text_deltas_from_json(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), items);
  EXPECT_EQ(items[0].debug_string(), "Retain { retain: 5, attributes: None }");
  EXPECT_EQ(items[1].debug_string(), "Insert { insert: \"x\xc3\xa9\", attributes: Some({\"bold\": Bool(true)}) }");
  EXPECT_EQ(items[2].debug_string(), "Delete { delete: 2 }");
}

TEST(TextDeltaTest, ReadsByKeyPresenceAndRefusesMalformedItems) {
  // "retain" wins over "insert", which wins over "delete".
  Result<std::vector<TextDelta>> mixed =
      text_deltas_from_json("[{\"insert\":\"a\",\"retain\":2},{\"delete\":1,\"insert\":\"b\"}]");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed.value(), (std::vector<TextDelta>{TextDelta::retain(2), TextDelta::insert("b")}));
  EXPECT_TRUE(text_deltas_from_json("[]").ok());
  // Covers a wrong outer type, an item with no known key, negative, fractional and quoted lengths,
  // attributes that are not an object, and text that ends early.
  for (const char* bad : {"{}", "[{}]", "[{\"retain\":-1}]", "[{\"retain\":1.5}]", "[{\"delete\":\"2\"}]",
                          "[{\"insert\":3}]", "[{\"insert\":\"a\",\"attributes\":[1]}]", "[1]", "[", "[[[[]]]]"}) {
    Result<std::vector<TextDelta>> r = text_deltas_from_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << bad;
  }
  // Nesting this deep must return an error instead of using up the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(text_deltas_from_json(deep).ok());
}

}  // namespace
}  // namespace kelp
