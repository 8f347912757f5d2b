#include "src/output/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/output/escape.h"

namespace ko {
namespace {

TableCell plain(std::string text) { return TableCell{std::move(text)}; }

struct TableCase {
  const char* name;
  std::vector<std::string> header;  // empty: no header row
  std::vector<std::vector<TableCell>> rows;
  std::string expected;
};

TEST(TableTest, Renders) {
  const TableCase cases[] = {
      {"no rows", {}, {}, ""},
      {"header without rows prints nothing", {"ID", "TITLE"}, {}, ""},
      {"one cell", {}, {{plain("a")}}, " a \n"},
      {"columns sized to the widest cell",
       {"ID", "TITLE"},
       {{plain("ko-1"), plain("x")}, {plain("k"), plain("longer")}},
       " ID    TITLE  \n"
       " ko-1  x      \n"
       " k     longer \n"},
      {"header wider than cells", {"PRIORITY"}, {{plain("low")}}, " PRIORITY \n low      \n"},
      {"short rows get blank cells",
       {},
       {{plain("a"), plain("b")}, {plain("cc")}},
       " a   b \n cc    \n"},
      {"empty cell keeps padding", {}, {{plain(""), plain("t")}}, "   t \n"},
      {"width counts code points, not bytes",
       {},
       {{plain("\xc3\xa9t\xc3\xa9"), plain("|")}, {plain("abcd"), plain("|")}},
       " \xc3\xa9t\xc3\xa9   | \n abcd  | \n"},
      {"four-byte characters are one column each",
       {},
       {{plain("\xf0\x9f\x98\x80"), plain("|")}, {plain("ab"), plain("|")}},
       " \xf0\x9f\x98\x80   | \n ab  | \n"},
      {"control characters are escaped and measured escaped",
       {},
       {{plain("a\x1b[2Jb"), plain("|")}, {plain("x"), plain("|")}},
       " a\\u{1b}[2Jb  | \n x" + std::string(11, ' ') + " | \n"},
      {"no wrapping of long text",
       {},
       {{plain(std::string(300, 'w'))}},
       " " + std::string(300, 'w') + " \n"},
  };
  for (const auto& c : cases) {
    Table t;
    if (!c.header.empty()) t.set_header(c.header);
    for (const auto& r : c.rows) t.add_row(r);
    EXPECT_EQ(t.render(), c.expected) << c.name;
  }
}

TEST(TableTest, StyledCellsTakeNoWidth) {
  struct Case {
    const char* name;
    TableCell cell;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", {"ab"}, " ab   | \n"},
      {"bold", {"ab", CellColour::kNone, true}, " \x1b[1mab\x1b[0m   | \n"},
      {"yellow", {"ab", CellColour::kLightYellow}, " \x1b[93mab\x1b[0m   | \n"},
      {"red", {"ab", CellColour::kLightRed}, " \x1b[91mab\x1b[0m   | \n"},
      {"blue and bold", {"ab", CellColour::kLightBlue, true}, " \x1b[1m\x1b[94mab\x1b[0m   | \n"},
  };
  for (const auto& c : cases) {
    Table t;
    t.add_row({c.cell, plain("|")});
    t.add_row({plain("abc"), plain("|")});
    const std::string out = t.render();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.expected) << c.name;
    EXPECT_EQ(out.substr(out.find('\n') + 1), " abc  | \n") << c.name;
  }
}

TEST(TableTest, HeaderIsNeverStyled) {
  Table t;
  t.set_header({"ID"});
  t.add_row({TableCell{"ko-ABCDEFG", CellColour::kNone, true}});
  EXPECT_EQ(t.render(), " ID         \n \x1b[1mko-ABCDEFG\x1b[0m \n");
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(EscapeControlTest, ShowsControlsVisibly) {
  const EscapeCase cases[] = {
      {"plain ascii unchanged", "fix the build", "fix the build"},
      {"empty", "", ""},
      {"escape sequence", "\x1b]0;pwned\x07", "\\u{1b}]0;pwned\\u{7}"},
      {"newline and tab", "a\nb\tc", "a\\u{a}b\\u{9}c"},
      {"carriage return", "x\ry", "x\\u{d}y"},
      {"nul", std::string("a\0b", 3), "a\\u{0}b"},
      {"delete", "a\x7f", "a\\u{7f}"},
      {"c1 control as a character", "\xc2\x9b" "2J", "\\u{9b}2J"},
      {"non-ascii printable unchanged", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"no-break space is not a control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"stray byte", "a\x9b" "b", "a\\x9bb"},
      {"truncated sequence at end", "ok\xe2\x9c", "ok\\xe2\\x9c"},
      {"surrogate encoding is invalid", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"overlong slash is invalid", "\xc0\xaf", "\\xc0\\xaf"},
      {"above U+10FFFF is invalid", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.input), c.expected) << c.name;
}

TEST(EscapeControlTest, QuotedForm) {
  const EscapeCase cases[] = {
      {"plain", "vi", "\"vi\""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", std::string("\t\n\r\0", 4), "\"\\t\\n\\r\\0\""},
      {"other control", "\x1b", "\"\\u{1b}\""},
      {"single quote stays", "it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_escaped(c.input), c.expected) << c.name;
}

TEST(EscapeControlTest, Widths) {
  EXPECT_EQ(display_width("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(display_width("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace ko
