// The JSON reader under the change schema: its syntax errors with their
// positions, escapes and numbers, and the nesting budget, which skipped
// values share.
#include "kelp/internal/json_schema/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelp/internal/json_schema/json_schema.h"

namespace kelp {
namespace {

// The error of reading `text` as one JSON value, "" when it reads.
std::string tree_error(std::string_view text) {
  // The reader must outlive both steps: expect_end() goes on from where read_tree() stopped, and
  // to_kelp_error() is asked of the same reader. For "[1] x" the tree reads without error and the
  // second step reports the trailing characters at column 5.
  JsonReader r(text);
  JsonResult<JsonTree> t = r.read_tree();
  if (!t.ok()) return r.to_kelp_error(t.error()).text();
  JsonResult<void> end = r.expect_end();
  return end.ok() ? "" : r.to_kelp_error(end.error()).text();
}

TEST(JsonReaderTest, SyntaxErrorsNameWhereTheyWereFound) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Columns count from 1 within a line, and text that ends too early reports the column of its
  // last character, or 0 when empty. An error is placed where the reader noticed it: in "[1 2]"
  // that is the 2 at column 4, but a bad hex escape is reported at its fourth digit, column 7. In
  // the two-line case the count starts again after the line break, which puts the 1 at column 7.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", "  ", "EOF while parsing a value at line 1 column 2"},
      {"list cut off", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"object cut off", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"object cut off after a key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"no comma in a list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma in a list", "[1,]", "trailing comma at line 1 column 4"},
      {"comma first in a list", "[,1]", "expected value at line 1 column 2"},
      {"no colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"trailing comma in an object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"no comma in an object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"word cut off", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelt word", "trux", "expected ident at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"point without digits", "1.x", "invalid number at line 1 column 3"},
      {"point at the end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
      {"exponent at the end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"too large a double", "1e400", "number out of range at line 1 column 5"},
      {"string cut off", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"unknown escape", "\"\\q\"", "invalid escape at line 1 column 3"},
      {"hex escape cut off", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"hex escape not hex", "\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
      {"trailing surrogate alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate and no trailing one", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"control character", std::string("\"a\x01\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bytes that are not UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"no value", "x", "expected value at line 1 column 1"},
      {"something after the value", "[1] x", "trailing characters at line 1 column 5"},
      {"on the second line", "{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      {"white space after the value", "[1] \n\t\r ", ""},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(tree_error(c.text), c.error) << c.name;
}

TEST(JsonReaderTest, StringsAndNumbersAsWritten) {
  // A raw string, so the backslashes reach the reader and it is the reader that resolves the
  // escapes.
  JsonReader r(R"(["a\n\u00e9\ud83d\ude00\"\\\/", 0, 18446744073709551615, -9223372036854775808,
                  -9223372036854775809, -0, 1.5, 2e3, 123456789012345678901234567890])");
  JsonResult<JsonTree> t = r.read_tree();
  ASSERT_TRUE(t.ok()) << t.error().message;
  const std::vector<JsonTree>& v = t->items;
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0].text, "a\n\xC3\xA9\xF0\x9F\x98\x80\"\\/");
  // Integers without a minus sign are Unsigned, zero included, which gives them the full range up
  // to UINT64_MAX.
  EXPECT_EQ(v[1].kind, JsonTree::Kind::Unsigned);
  EXPECT_EQ(v[2].unsigned_value, UINT64_MAX);
  EXPECT_EQ(v[3].kind, JsonTree::Kind::Signed);
  EXPECT_EQ(v[3].signed_value, INT64_MIN);
  // What int64 cannot hold, and -0, read as doubles.
  EXPECT_EQ(v[4].kind, JsonTree::Kind::Float);
  EXPECT_EQ(v[5].kind, JsonTree::Kind::Float);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would miss a lost
  // sign.
  EXPECT_TRUE(std::signbit(v[5].float_value));
  EXPECT_EQ(v[6].float_value, 1.5);
  EXPECT_EQ(v[7].float_value, 2000.0);
  EXPECT_EQ(v[8].kind, JsonTree::Kind::Float);
  // Thirty digits are more than a double can hold, so the nearest value is expected, within the
  // few units in the last place that this macro allows.
  EXPECT_DOUBLE_EQ(v[8].float_value, 1.2345678901234568e29);
}

// nested(2) is "[[]]": balanced lists with nothing in them, so depth is the one thing that varies.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, NestingStopsAtTheBudget) {
  EXPECT_EQ(tree_error(nested(127)), "");
  // 127 open levels are allowed and the 128th bracket is refused as it is met, hence column 128.
  EXPECT_EQ(tree_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count as arrays do.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // One level is the five characters {"a": so the 128th brace stands at 127 * 5 + 1 = 636.
  EXPECT_EQ(tree_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReaderTest, SkippedValuesShareTheBudget) {
  // A value under an unknown key is read and dropped, within the same
  // budget: deep nesting there is refused, not a stack overflow.
  std::string doc = "{\"unknown\":" + std::string(100000, '[');
  auto r = JsonSchema::from_json_text(doc);
  ASSERT_FALSE(r.ok());
  // The outer object uses one level and leaves 126 for the lists. Its opening {"unknown": is 11
  // characters long, so the 127th bracket, at 11 + 127 = 138, is the one refused.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 138");
  // Within the budget a skipped value of any shape is only read.
  auto ok = JsonSchema::from_json_text("{\"x\":" + nested(100) +
                                       ",\"schema_version\":1,\"start_version\":{},\"peers\":null,\"changes\":[],"
                                       "\"y\":{\"a\":[1,\"b\",null,true,{\"c\":-1.5e3}]}}");
  // Unknown keys stand both before and after the known ones, so the reader must resume correctly
  // after a skip. The deepest point is 101 levels, the object and its 100 lists.
  EXPECT_TRUE(ok.ok()) << ok.error().to_string();
  // Skipped values are still checked: bad syntax there fails the read.
  auto bad = JsonSchema::from_json_text("{\"x\":[1,]}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 9");
}

}  // namespace
}  // namespace kelp
