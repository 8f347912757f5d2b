/*
 * Pins down the exact text a table renders, and how text is escaped, measured and cut to a number
 * of columns. Cells and an optional header go into a Table, and render() returns lines in which
 * each cell is escaped, padded to its column's width and set between single spaces. Whole lines
 * are compared, so any change in padding, style codes or escapes shows up. The later tests call
 * the escaping functions directly, without a table. One test points the process's standard output
 * at a pseudo-terminal and a pipe to read the line width.
 */
#include "src/output/table.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/output/escape.h"

namespace ko {
namespace {

// Leaves colour and boldness at their defaults, so the rendered cell carries no escape codes.
TableCell plain(std::string text) { return TableCell{std::move(text)}; }

struct TableCase {
  const char* name;
  std::vector<std::string> header;  // empty: no header row
  std::vector<std::vector<TableCell>> rows;
  std::string expected;
};

TEST(TableTest, Renders) {
  // A column is as wide as its widest cell, header included, and each cell adds one space on
  // either side. In the sized example the columns are 4 ("ko-1") and 6 ("longer") wide, so "k"
  // gets three spaces of padding, then its own closing space and the opening space of the next
  // cell. The "|" in a second column makes the padding of the first one visible.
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
      {"width counts columns, not bytes",
       {},
       {{plain("\xc3\xa9t\xc3\xa9"), plain("|")}, {plain("abcd"), plain("|")}},
       " \xc3\xa9t\xc3\xa9   | \n abcd  | \n"},
      {"a narrow four-byte character is one column",
       {},
       {{plain("\xf0\x90\x8d\x88"), plain("|")}, {plain("ab"), plain("|")}},
       " \xf0\x90\x8d\x88   | \n ab  | \n"},
      {"wide characters are two columns each",
       {},
       {{plain("\xf0\x9f\x98\x80\xe6\xbc\xa2"), plain("|")}, {plain("abcde"), plain("|")}},
       " \xf0\x9f\x98\x80\xe6\xbc\xa2   | \n abcde  | \n"},
      {"a combining mark takes no column",
       {},
       {{plain("e\xcc\x81"), plain("|")}, {plain("ab"), plain("|")}},
       " e\xcc\x81   | \n ab  | \n"},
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
    // An empty header list stands for "no header", so set_header is not called at all in those
    // cases.
    if (!c.header.empty()) t.set_header(c.header);
    for (const auto& r : c.rows) t.add_row(r);
    EXPECT_EQ(t.render(), c.expected) << c.name;
  }
}

// With a line width, columns wider than one common cap are cut to it with
// an ellipsis; the lines then fit unless the floor of the cap forbids it.
TEST(TableTest, NarrowedToALineWidth) {
  const std::string e = "\xe2\x80\xa6";
  const std::string han = "\xe6\xbc\xa2";
  struct Case {
    const char* name;
    std::vector<std::string> header;
    std::vector<std::vector<TableCell>> rows;
    size_t width;
    std::string expected;
  };
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // A line costs the sum of the column widths plus two spaces per column. With widths 2 and 26 and
  // a limit of 20, 20 - 4 - 2 leaves 14 columns: 13 letters and the ellipsis. With 20, 30 and 1 in
  // a limit of 30, 30 - 6 - 1 = 23 is shared by two columns, so the cap is 11 and the line ends up
  // 29 wide. With the floor of ten, two columns need 24 and overrun a limit of 12.
  const Case cases[] = {
      {"a table that fits is left alone", {}, {{plain("ab"), plain("cd")}}, 8, " ab  cd \n"},
      {"the wide column is cut to fit",
       {},
       {{plain("ko"), plain("abcdefghijklmnopqrstuvwxyz")}},
       20,
       " ko  abcdefghijklm" + e + " \n"},
      {"every column over the cap is cut to it, short ones kept",
       {},
       {{plain(std::string(20, 'a')), plain(std::string(30, 'b')), plain("c")}},
       30,
       " " + std::string(10, 'a') + e + "  " + std::string(10, 'b') + e + "  c \n"},
      {"a column narrower than the cap keeps its width",
       {},
       {{plain(std::string(12, 'a')), plain(std::string(40, 'b'))}},
       30,
       " " + std::string(12, 'a') + "  " + std::string(13, 'b') + e + " \n"},
      {"the cap never goes below ten columns",
       {},
       {{plain("ko-AAAAAAA"), plain(std::string(40, 'x'))}},
       12,
       " ko-AAAAAAA  " + std::string(9, 'x') + e + " \n"},
      {"the header is cut like its cells",
       {"ID", "DESCRIPTION"},
       {{plain("1"), plain("abc")}},
       10,
       " ID  DESCRIPTI" + e + " \n 1   abc        \n"},
      {"escaped text is cut as printed",
       {},
       {{plain("a\x1b" + std::string(20, 'b'))}},
       12,
       " a\\u{1b}bb" + e + " \n"},
      {"wide characters are cut whole",
       {},
       {{plain(times(han, 10))}},
       12,
       " " + times(han, 4) + e + "  \n"},
      {"styles wrap the cut text",
       {},
       {{TableCell{std::string(30, 's'), CellColour::kLightRed, true}}},
       14,
       " \x1b[1m\x1b[91m" + std::string(11, 's') + e + "\x1b[0m \n"},
  };
  for (const auto& c : cases) {
    Table t;
    // The limit is set before the header and rows are added, so the narrowing has to take place
    // when the table is rendered or as rows arrive, whichever way add_row works.
    t.set_max_width(c.width);
    if (!c.header.empty()) t.set_header(c.header);
    for (const auto& r : c.rows) t.add_row(r);
    EXPECT_EQ(t.render(), c.expected) << c.name;
  }
}

// The line width of standard output: a terminal's own, else the fixed one.
TEST(TableTest, WidthOfStandardOutput) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. The slave
  // end can be opened only after grantpt and unlockpt on the master.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Text still buffered in stdout would otherwise be written later to whatever descriptor 1 points
  // at then, so it goes out before the swap.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  // Puts fd in place of descriptor 1 just for the one call and restores it at once, before an
  // expectation can print a failure to the wrong place. The width is held in w because the restore
  // has to come before the return.
  auto width_with_stdout = [&](int fd) {
    dup2(fd, STDOUT_FILENO);
    size_t w = stdout_table_width();
    dup2(saved, STDOUT_FILENO);
    return w;
  };
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 73;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(width_with_stdout(slave), 73u);
  // With zero columns the descriptor is still a terminal, but its size is of no use, so the fixed
  // width is expected, the same as for the pipe below.
  ws.ws_col = 0;  // a terminal that does not tell
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(width_with_stdout(slave), kOffTerminalTableWidth);
  EXPECT_EQ(width_with_stdout(pipe_fds[1]), kOffTerminalTableWidth);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(slave);
  close(master);
}

TEST(TableTest, StyledCellsTakeNoWidth) {
  struct Case {
    const char* name;
    TableCell cell;
    std::string expected;
  };
  // The second row's "abc" makes the column 3 wide. "ab" therefore gets one space of padding,
  // whatever its style, and the reset code comes before that padding so the spaces stay unstyled.
  // Bold is written ahead of the colour.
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
    // The first line is compared with its newline and the rest separately, which also proves that
    // the unstyled second row is not moved by the codes above it.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.expected) << c.name;
    EXPECT_EQ(out.substr(out.find('\n') + 1), " abc  | \n") << c.name;
  }
}

TEST(TableTest, HeaderIsNeverStyled) {
  Table t;
  t.set_header({"ID"});
  t.add_row({TableCell{"ko-ABCDEFG", CellColour::kNone, true}});
  // The bold cell is 10 columns wide, so "ID" is followed by eight spaces of padding and its
  // closing space; the style codes appear in the row alone.
  EXPECT_EQ(t.render(), " ID         \n \x1b[1mko-ABCDEFG\x1b[0m \n");
}

TEST(TableTest, HeaderAndRowsOfDifferentLengths) {
  // The table has as many columns as its longest line, be it header or row, and shorter lines are
  // filled with blank cells. An empty row between two-column rows is thus six spaces. When no line
  // has a cell there are no columns, and each row is just a newline.
  const TableCase cases[] = {
      {"header longer than every row",
       {"A", "B", "C"},
       {{plain("x")}, {plain("yy"), plain("z")}},
       " A   B  C \n x        \n yy  z    \n"},
      {"rows longer than the header",
       {"A"},
       {{plain("x"), plain("y"), plain("z")}, {plain("w")}},
       " A       \n x  y  z \n w       \n"},
      {"an empty row between full ones",
       {},
       {{plain("a"), plain("b")}, {}, {plain("c")}},
       " a  b \n      \n c    \n"},
      {"only empty rows", {}, {{}, {}}, "\n\n"},
  };
  for (const auto& c : cases) {
    Table t;
    if (!c.header.empty()) t.set_header(c.header);
    for (const auto& r : c.rows) t.add_row(r);
    // The header is not part of the count, and empty rows are.
    EXPECT_EQ(t.row_count(), c.rows.size()) << c.name;
    EXPECT_EQ(t.render(), c.expected) << c.name;
  }
}

// Text outside printable ASCII is escaped, and its column is as wide as the
// escaped form; text just inside is printed as it is.
TEST(TableTest, CellsAreMeasuredAsPrinted) {
  struct Case {
    const char* name;
    std::string text;
    std::string printed;
    size_t width;
  };
  const Case cases[] = {
      {"space and tilde are plain", " ~", " ~", 2},
      {"unit separator", "a\x1f", "a\\u{1f}", 7},
      {"delete", "\x7f", "\\u{7f}", 6},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\\xffb", 6},
      {"truncated UTF-8", "\xe2\x9c", "\\xe2\\x9c", 8},
      {"valid UTF-8 with a control", "\xc3\xa9\n", "\xc3\xa9\\u{a}", 6},
  };
  for (const auto& c : cases) {
    for (bool header : {false, true}) {
      Table t;
      // The same text as a header and as a cell takes the same path.
      if (header) t.set_header({c.text, "|"});
      t.add_row({header ? plain("x") : plain(c.text), plain("|")});
      t.add_row({plain("x"), plain("|")});
      // The tested text is the widest in its column, so it gets no padding. "x" needs width - 1
      // spaces of padding and one closing space, which is width spaces in all.
      const std::string padded_x = " x" + std::string(c.width, ' ') + " | \n";
      const std::string first = " " + c.printed + "  | \n";
      EXPECT_EQ(t.render(), header ? first + padded_x + padded_x : first + padded_x)
          << c.name << (header ? " (header)" : "");
    }
  }
  Table styled;
  styled.add_row({TableCell{"a\x1b", CellColour::kLightGreen, true}, plain("|")});
  styled.add_row({plain("x"), plain("|")});
  EXPECT_EQ(styled.render(),
            " \x1b[1m\x1b[92ma\\u{1b}\x1b[0m  | \n x" + std::string(7, ' ') + " | \n");
}

// Splits at newlines and leaves them out. Text after the last newline is dropped, so the caller
// first checks that the output ends with one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

TEST(TableTest, ManyRows) {
  // Rows of one, two and three cells, every other one escaped and styled:
  // each line must keep its own cells and the widths of the whole table.
  auto padded = [](const std::string& printed, size_t width, size_t column) {
    return " " + printed + std::string(column - width + 1, ' ');
  };
  Table t;
  t.set_header({"K", "N"});
  std::vector<std::string> want = {padded("K", 1, 6) + padded("N", 1, 4) + padded("", 0, 1)};
  for (int i = 0; i < 3000; ++i) {
    const bool odd = i % 2 == 1;
    const std::string n = std::to_string(i);
    std::vector<TableCell> row = {
        TableCell{odd ? "a\x01" : "ab\xc3\xa9", odd ? CellColour::kLightRed : CellColour::kNone}};
    // The odd text is exactly 6 columns wide and needs no padding. Row 5, for example, is odd and
    // has 5 % 3 == 2, so it holds the red cell, "5" padded to 4 and "z"; row 4 is plain, holds "4"
    // and has a blank third cell.
    std::string line = odd ? " \x1b[91ma\\u{1}\x1b[0m " : padded("ab\xc3\xa9", 3, 6);
    if (i % 3 >= 1) row.push_back(plain(n));
    line += i % 3 >= 1 ? padded(n, n.size(), 4) : padded("", 0, 4);
    if (i % 3 == 2) row.push_back(plain("z"));
    line += i % 3 == 2 ? padded("z", 1, 1) : padded("", 0, 1);
    t.add_row(std::move(row));
    want.push_back(line);
  }
  EXPECT_EQ(t.row_count(), 3000u);
  const std::string out = t.render();
  ASSERT_TRUE(out.ends_with("\n"));
  const std::vector<std::string> got = lines_of(out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // An ASSERT, so that one wrong column width stops at the first bad line instead of reporting
    // thousands.
    ASSERT_EQ(got[i], want[i]) << "line " << i;
  }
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
      {"c1 control as a character",
       "\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"non-ascii printable unchanged", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"no-break space is not a control",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"stray byte",
       "a\x9b"
       "b",
       "a\\x9bb"},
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
  // One column each for "a" and the accented letter and two for the emoji. An invalid byte counts
  // as one here, though it takes four columns once escaped, so text must be escaped before it is
  // measured for printing.
  EXPECT_EQ(display_width("a\xc3\xa9\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(display_width("\xff\xfe"), 2u);
  EXPECT_EQ(display_width("\xef\xbc\xa1"
                          "e\xcc\x81"
                          "\xe2\x80\x8b"),
            3u)
      << "full-width A, e with a combining accent, zero-width space";
}

TEST(EscapeControlTest, CutToWidth) {
  const std::string e = "\xe2\x80\xa6";  // the ellipsis
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::string cut;
  };
  // The ellipsis takes one of the columns, which leaves 4 for letters out of 5. A wide character
  // that would need the last free column is dropped, so the result may be narrower than asked:
  // "ab" and the ellipsis fill 3 of 4. The cut is made even when the text would fit, as the three
  // accented letters in 3 columns show, so a caller has to compare the widths first.
  const Case cases[] = {
      {"ascii", "abcdefgh", 5, "abcd" + e},
      {"one column holds the ellipsis alone", "abc", 1, e},
      {"no columns", "abc", 0, ""},
      {"a wide character that does not fit is left out whole", "ab\xe6\xbc\xa2\xe6\xbc\xa2", 4,
       "ab" + e},
      {"a wide character that fits is kept", "\xe6\xbc\xa2\xe6\xbc\xa2x", 4, "\xe6\xbc\xa2" + e},
      {"a character's bytes are never split", "\xc3\xa9\xc3\xa9\xc3\xa9", 3,
       "\xc3\xa9\xc3\xa9" + e},
      {"combining marks stay with their letter",
       "e\xcc\x81"
       "e\xcc\x81"
       "e",
       3,
       "e\xcc\x81"
       "e\xcc\x81" +
           e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_width(c.text, c.columns), c.cut) << c.name;
    EXPECT_LE(display_width(cut_to_width(c.text, c.columns)), c.columns) << c.name;
  }
}

}  // namespace
}  // namespace ko
