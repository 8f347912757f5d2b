// Whole text deltas in their JSON form: written item by item, read back
// with items that continue each other merged, and malformed text refused.
#include "kelp/internal/json_schema/text_delta_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelp {
namespace {

TextMeta bold() {
  TextMeta m;
  m.map.emplace("bold", KelpValue::from_bool(true));
  return m;
}

TEST(TextDeltaJsonTest, WritesEachItem) {
  struct Case {
    const char* name;
    std::vector<TextDeltaItem> items;
    std::string json;
  };
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"a retain without attributes", {TextDeltaItem::retain(5)}, R"([{"retain":5}])"},
      {"an insert that deletes",
       {TextDeltaItem::insert(StringSlice(std::string("ab"))), TextDeltaItem::deletion(2)},
       R"([{"insert":"ab"},{"delete":2}])"},
      {"attributes",
       {TextDeltaItem::retain(1, bold()), TextDeltaItem::insert(StringSlice(std::string("é")), bold())},
       R"([{"attributes":{"bold":true},"retain":1},{"attributes":{"bold":true},"insert":"é"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextDeltaRope delta = TextDeltaRope::from_items(c.items);
    nlohmann::json j = text_delta_to_json(delta);
    EXPECT_EQ(j.dump(), c.json);
    // And back: an insert then a delete read back as one replacing run,
    // which writes the same.
    auto back = text_delta_from_json_text(j.dump());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(text_delta_to_json(*back).dump(), c.json);
  }
  // A replacing run that inserts and deletes gives both objects, in order.
  TextDeltaRope both;
  both.push_insert(StringSlice(std::string("ab")), TextMeta{});
  both.push_delete(2);
  EXPECT_EQ(text_delta_to_json(both).dump(), R"([{"insert":"ab"},{"delete":2}])");
}

TEST(TextDeltaJsonTest, ReadsAndMerges) {
  auto merged = text_delta_from_json_text(R"([{"retain":1},{"retain":2},{"delete":1},{"delete":1}])");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, TextDeltaRope::from_items({TextDeltaItem::retain(3), TextDeltaItem::deletion(2)}));
  auto empty = text_delta_from_json_text(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_empty());
}

TEST(TextDeltaJsonTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"an object", R"({"retain":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"not JSON", "[", "EOF while parsing a list at line 1 column 1"},
      {"no item", R"([{"retain":1},5])", "Invalid delta item: 5"},
      {"an item of no kind", R"([{"keep":1}])", R"(Invalid delta item: {"keep":1})"},
      {"an insert of no text", R"([{"insert":3}])", R"(Invalid delta item: {"insert":3})"},
      {"after the array", "[] x", "trailing characters at line 1 column 4"},
      // Nesting inside attributes is bounded like any other.
      {"deep attributes", R"([{"retain":1,"attributes":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}]",
       "recursion limit exceeded at line 1 column 156"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = text_delta_from_json_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kelp
