// A very long title costs each table one bounded line: off a terminal the
// lines of list, ready, search and next are at most 200 columns, the title
// cut with an ellipsis; show and --json print the whole text.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

constexpr size_t kWidth = 200;  // off a terminal
const std::string kEllipsis = "\xe2\x80\xa6";

std::string long_title() {
  std::string t;
  while (t.size() < 120 * 1024) t += "long title ";
  return t;
}

// Code points of `line`: every character in these tables is one column.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(LongTextE2E, TableCellsAreCutAndTheWholeTextStaysElsewhere) {
  Sandbox box;
  const std::string title = long_title();
  // Without the title column, a list line takes 38 columns, a ready line
  // 30 and a search line 12: the title keeps the rest of the 200.
  const std::string in_list = title.substr(0, kWidth - 38 - 2 - 1) + kEllipsis;
  const std::string in_ready = title.substr(0, kWidth - 30 - 2 - 1) + kEllipsis;
  const std::string in_search = title.substr(0, kWidth - 12 - 2 - 1) + kEllipsis;
  E2E_STEPS(box, {
                     {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
                     {.args = {"import", "-"},
                      .changes = 2,
                      .stdin_text = import_line('A', title) + import_line('B', "short one")},
                     {.args = {"list"},
                      .out = table({kListHeader,
                                    {"ko-AAAAAAA", "[open]", "medium", "medium", in_list},
                                    {"ko-BBBBBBB", "[open]", "medium", "medium", "short one"}})},
                     {.args = {"ready"},
                      .out = table({{"ID", "PRIORITY", "EFFORT", "TITLE"},
                                    {"ko-AAAAAAA", "medium", "medium", in_ready},
                                    {"ko-BBBBBBB", "medium", "medium", "short one"}})},
                     {.args = {"search", "title"}, .out = table({{"ko-AAAAAAA", in_search}})},
                 });
  std::string next = box.run({"next"}).out;
  std::istringstream lines(next);
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    EXPECT_LE(columns(line), kWidth) << line.substr(0, 80);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_NE(next.find(kEllipsis), std::string::npos);

  // The whole title where a task is shown or read.
  EXPECT_NE(box.run({"show", "ko-AAAAAAA"}).out.find(title), std::string::npos);
  EXPECT_NE(box.run({"list", "--json"}).out.find(quoted(title)), std::string::npos);
  EXPECT_EQ(exported_tasks(box)["A"]["title"], title);
}

}  // namespace
}  // namespace ko_e2e
