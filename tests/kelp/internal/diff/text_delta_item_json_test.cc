/*
 * Takes text delta items to JSON and back: writing gives one or two objects per item, while
 * reading takes one object and yields either an item or an error that quotes the input.
 * TextDelta's own JSON readers and its owned form are tested last, with the same limit on counts.
 */
#include "kelp/internal/diff/text_delta_item_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelp/common/text_delta.h"

namespace kelp {

namespace {

TextAttributes json_bold() { return TextAttributes{{"bold", KelpValue::from_bool(true)}}; }

// Keys come out in alphabetical order, since nlohmann::json stores them sorted, so attributes
// stands before insert and retain in the expected text.
std::string dump_all(const std::vector<nlohmann::json>& objects) {
  std::string out;
  for (const nlohmann::json& o : objects) out += (out.empty() ? "" : " ") + o.dump();
  return out;
}

TEST(TextDeltaItemJsonTest, WritesOneOrTwoObjects) {
  struct Case {
    const char* name;
    TextDeltaItem item;
    std::string want;
  };
  // An item holding both an insert and a delete becomes two objects, insert first. One with
  // neither still writes an object, a retain of 0.
  const Case cases[] = {
      {"insert then delete", TextDeltaItem::replace(StringSlice(std::string("ab")), TextMeta{}, 3),
       R"({"insert":"ab"} {"delete":3})"},
      {"nothing at all", TextDeltaItem::replace(StringSlice(std::string()), TextMeta{}, 0), R"({"retain":0})"},
      {"pure deletion", TextDeltaItem::deletion(4), R"({"delete":4})"},
      {"retain without styles", TextDeltaItem::retain(4), R"({"retain":4})"},
      {"retain with a style", TextDeltaItem::retain(2, TextMeta{json_bold()}),
       R"({"attributes":{"bold":true},"retain":2})"},
      {"styled insert", TextDeltaItem::insert(StringSlice(std::string("\xc3\xa9")), TextMeta{json_bold()}),
       R"({"attributes":{"bold":true},"insert":"é"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_all(text_delta_item_to_json(c.item)), c.want) << c.name;
}

TEST(TextDeltaItemJsonTest, ReadsTheFirstKeyPresent) {
  struct Case {
    const char* json;
    std::string want;  // the item's debug form, or the error's text
  };
  // Counts stop at 2147483647, the greatest signed 32-bit value; one more is refused rather than
  // wrapped.
  const std::string too_big = "Invalid delta item: {\"retain\":2147483648}";
  // Retain is looked at before delete. Counts must be written as non-negative integers, so 2.0
  // fails although its value is whole.
  const Case cases[] = {
      {R"({"delete":4})", TextDeltaItem::deletion(4).debug_string()},
      {R"({"retain":1,"delete":1})", TextDeltaItem::retain(1).debug_string()},
      {R"({"retain":2147483647})", TextDeltaItem::retain(2147483647).debug_string()},
      {R"({"insert":"ab","attributes":{"bold":true}})",
       TextDeltaItem::insert(StringSlice(std::string("ab")), TextMeta{json_bold()}).debug_string()},
      {R"({"retain":2147483648})", too_big},
      {R"({"delete":4294967296})", "Invalid delta item: {\"delete\":4294967296}"},
      {R"({"retain":-1})", "Invalid delta item: {\"retain\":-1}"},
      {R"({"retain":2.0})", "Invalid delta item: {\"retain\":2.0}"},
      {R"({"insert":3})", "Invalid delta item: {\"insert\":3}"},
      {R"({"other":1})", "Invalid delta item: {\"other\":1}"},
      {"{}", "Invalid delta item: {}"},
      {"[1]", "Invalid delta item: [1]"},
  };
  for (const Case& c : cases) {
    Result<TextDeltaItem> got = text_delta_item_from_json_str(c.json);
    EXPECT_EQ(got.ok() ? got.value().debug_string() : got.error().text(), c.want) << c.json;
  }
  // Text after the object makes the whole input invalid.
  EXPECT_FALSE(text_delta_item_from_json_str(R"({"retain":1} x)").ok());
}

TEST(TextDeltaItemJsonTest, WrittenItemsReadBack) {
  // Each item is purely a retain, an insert or a deletion and so writes a single object, which the
  // one-object reader can take back.
  const TextDeltaItem items[] = {
      TextDeltaItem::retain(7, TextMeta{json_bold()}),
      TextDeltaItem::insert(StringSlice(std::string("x\ny")), TextMeta{json_bold()}),
      TextDeltaItem::deletion(2),
  };
  for (const TextDeltaItem& item : items) {
    std::vector<nlohmann::json> objects = text_delta_item_to_json(item);
    ASSERT_EQ(objects.size(), 1u);
    Result<TextDeltaItem> back = text_delta_item_from_json_str(objects[0].dump());
    ASSERT_TRUE(back.ok()) << objects[0].dump();
    EXPECT_EQ(back.value().debug_string(), item.debug_string());
  }
}

TEST(TextDeltaOwnedTest, FromJsonStrAndOwnedForm) {
  Result<TextDelta> del = TextDelta::from_json_str(R"({"delete":4})");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.value(), TextDelta::del(4));
  // The error repeats the input as given, the spaces around [] included.
  for (const char* bad : {"{}", " [] ", "3"}) {
    Result<TextDelta> r = TextDelta::from_json_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("Invalid delta item: ") + bad);
  }
  // The array reader holds counts to the same bound.
  EXPECT_FALSE(text_deltas_from_json(R"([{"retain":3000000000}])").ok());
  EXPECT_TRUE(text_deltas_from_json(R"([{"retain":2147483647}])").ok());

  struct Case {
    TextDelta item, want;
  };
  // An empty attribute map comes out as no attributes; a filled one is carried over.
  const Case cases[] = {
      {TextDelta::retain(3, TextAttributes{}), TextDelta::retain(3)},
      {TextDelta::insert("ab", json_bold()), TextDelta::insert("ab", json_bold())},
      {TextDelta::insert("ab", TextAttributes{}), TextDelta::insert("ab")},
      {TextDelta::del(2), TextDelta::del(2)},
  };
  for (const Case& c : cases) {
    OwnedTextDelta owned = c.item.to_owned_delta();
    EXPECT_EQ(owned, c.want) << c.item.debug_string();
    EXPECT_EQ(owned.debug_string(), c.want.debug_string());
  }
}

}  // namespace
}  // namespace kelp
