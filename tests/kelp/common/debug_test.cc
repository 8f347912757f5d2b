/*
 * Exercises helpers that rewrite one-line debug text, either spreading it over indented lines or
 * turning its integers into hex. They work on the finished string rather than on the value, so
 * they have to recognise quoted text and ids and leave them whole. Because both take and return
 * text, they can be chained, and the debug_string variants start from a value instead.
 */
#include "kelp/common/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "kelp/common/id.h"

namespace kelp {
namespace {

TEST(DebugExpandedTest, Layout) {
  struct Case {
    const char* one_line;
    const char* want;
    const char* name;
  };
  // Each level indents by four spaces and each item gets a trailing comma, while empty brackets
  // stay on one line as [] or {}. Commas and brackets inside quotes do not split, and container
  // ids such as Normal(Map 5@7) count as a single item.
  const Case cases[] = {
      {"IdFull { peer: 7, lamport: 2, counter: 5 }", "IdFull {\n    peer: 7,\n    lamport: 2,\n    counter: 5,\n}",
       "record"},
      {"Bool(true)", "Bool(\n    true,\n)", "tuple"},
      {"Null", "Null", "unit"},
      {"List(KelpListValue([]))", "List(\n    KelpListValue(\n        [],\n    ),\n)", "empty list nests"},
      {"Map(KelpMapValue({}))", "Map(\n    KelpMapValue(\n        {},\n    ),\n)", "empty map"},
      {"{\"a\": I64(1), \"b\": Null}", "{\n    \"a\": I64(\n        1,\n    ),\n    \"b\": Null,\n}", "map entries"},
      {"[1, 2]", "[\n    1,\n    2,\n]", "list items"},
      {"Container(Normal(Map 5@7))", "Container(\n    Normal(Map 5@7),\n)", "container id kept as its text"},
      {"Some(Root(\"a, b\" Text))", "Some(\n    Root(\"a, b\" Text),\n)", "root id with comma in name"},
      {"ContainerIdx(Unknown(2) 1)", "ContainerIdx(Unknown(2) 1)", "own text with nested parens"},
      {"Some(IdFull { peer: 1, lamport: 0, counter: 2 })",
       "Some(\n    IdFull {\n        peer: 1,\n        lamport: 0,\n        counter: 2,\n    },\n)",
       "record inside tuple"},
      {"String(KelpStringValue(\"x, (y) [z] { w }\\\"\"))",
       "String(\n    KelpStringValue(\n        \"x, (y) [z] { w }\\\"\",\n    ),\n)", "quoted text untouched"},
      {"(L1@2, 3@4)", "(\n    L1@2,\n    3@4,\n)", "pair"},
      {"", "", "empty text"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_expanded(c.one_line), c.want) << c.name;
}

TEST(DebugExpandedTest, EngineValuesAndDeepNesting) {
  EXPECT_EQ(debug_string_expanded(IdFull{7, 2, 5}), "IdFull {\n    peer: 7,\n    lamport: 2,\n    counter: 5,\n}");
  // Deep nesting is handled without recursion.
  std::string deep(1000, '[');
  deep += "1";
  deep += std::string(1000, ']');
  std::string out = debug_expanded(deep);
  // The full output holds about four million spaces of indentation, so just its two ends are
  // compared.
  EXPECT_EQ(out.substr(0, 6), "[\n    ");
  EXPECT_EQ(out.back(), ']');
}

TEST(DebugHexTest, Integers) {
  struct Case {
    const char* one_line;
    const char* want;
    const char* name;
  };
  // A sign stays in front of the digits, so -26 becomes -1a. The largest 64-bit value converts,
  // but a longer number is left in decimal. The same text can go either way: Unknown(20) alone
  // becomes Unknown(14), yet inside ContainerIdx it is part of an id and stays.
  const Case cases[] = {
      {"IdFull { peer: 255, lamport: 16, counter: -26 }", "IdFull { peer: ff, lamport: 10, counter: -1a }", "fields"},
      {"[0, 10, 255]", "[0, a, ff]", "list items"},
      {"{1: I64(4096)}", "{1: I64(1000)}", "map key and payload"},
      {"18446744073709551615", "ffffffffffffffff", "u64 max alone"},
      {"I64(99999999999999999999)", "I64(99999999999999999999)", "too wide stays"},
      {"Double(1.5), Double(1e+20), Double(-0.0), Double(NaN)", "Double(1.5), Double(1e+20), Double(-0.0), Double(NaN)",
       "doubles stay"},
      {"Container(Normal(Map 26@10))", "Container(Normal(Map 26@10))", "own text stays"},
      {"(L12@3, 12@3)", "(L12@3, 12@3)", "ids stay"},
      {"ContainerIdx(Unknown(20) 11)", "ContainerIdx(Unknown(20) 11)", "own text with nested group"},
      {"String(KelpStringValue(\"12, 34\"))", "String(KelpStringValue(\"12, 34\"))", "quoted text stays"},
      {"Unknown(20)", "Unknown(14)", "variant payload"},
      {"", "", "empty text"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_hex(c.one_line), c.want) << c.name;
  EXPECT_EQ(debug_string_hex(IdFull{7, 2, 31}), "IdFull { peer: 7, lamport: 2, counter: 1f }");
  // Hex comes first here; the layout step then treats 1f as an ordinary item.
  EXPECT_EQ(debug_expanded(debug_string_hex(IdFull{7, 2, 31})),
            "IdFull {\n    peer: 7,\n    lamport: 2,\n    counter: 1f,\n}");
}

TEST(DebugBytesTest, Forms) {
  std::string out;
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // 0xff must print as 255, so bytes are read as unsigned.
  append_debug_bytes(out, std::string_view("\x00\x7f\xff", 3));
  EXPECT_EQ(out, "[0, 127, 255]");
  // The helper appends, so the earlier text has to go first.
  out.clear();
  append_debug_bytes(out, "");
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace kelp
