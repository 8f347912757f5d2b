// Table: the borderless text table of list, ready, search and next.
//
// Layout of a rendered table (· is a blank):
//
//   ·ID········STATUS···TITLE·\n      <- optional header row, never styled
//   ·ko-AAAAAAA·[open]···first·\n      <- one line per row
//
// Every cell has one blank of padding on each side; a column is as wide as
// its widest cell, cells are left-aligned and never wrapped; there are no
// borders or rule lines. Widths count terminal columns of the text as
// printed (after escaping; display_width); the escape sequences of styled
// cells take no columns. Cell text is passed through escape_control, so
// text from outside cannot drive the terminal.
//
// With a line width set, a table whose lines would be wider is narrowed:
// every column wider than one common cap is cut to it, the cap as large as
// lets the lines fit (never below kMinCutColumns, so a line can still be
// wider than a very narrow width), and a cell wider than its column ends in
// an ellipsis ("…"). A long title so costs one screen line, not its length.
#ifndef KO_OUTPUT_TABLE_H_
#define KO_OUTPUT_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ko {

// Foreground colours a cell may carry, drawn as the bright ("light") ANSI
// variants: red 91, green 92, yellow 93, blue 94.
enum class CellColour : uint8_t { kNone, kLightRed, kLightGreen, kLightYellow, kLightBlue };

// The line width of tables on standard output when it is no terminal (a
// pipe, a file): wide enough for most titles whole, bounded all the same.
// `show` and --json print the whole text.
inline constexpr size_t kOffTerminalTableWidth = 200;
// Columns a cut column keeps at least: a short id ("ko-" and seven).
inline constexpr size_t kMinCutColumns = 10;

// The line width for tables on standard output: the terminal's width when
// standard output is a terminal that tells it, else kOffTerminalTableWidth.
size_t stdout_table_width();

// One cell: its text and its style. A cell made while colour is off has no
// style, so the renderer emits no escape sequence for it.
struct TableCell {
  std::string text;
  CellColour colour = CellColour::kNone;
  bool bold = false;
  // When set, the cell shows this text instead of `text`, without a copy;
  // it must outlive the table (a task list printing its records' titles).
  std::string_view borrowed = {};

  // A cell showing `text`, which must outlive the table.
  static TableCell of_view(std::string_view text) {
    TableCell c;
    c.borrowed = text.data() ? text : std::string_view("", 0);
    return c;
  }
  std::string_view shown() const { return borrowed.data() ? borrowed : std::string_view(text); }
};

class Table {
 public:
  Table() = default;

  // The header row; plain text, never styled. A table without a call has
  // no header row.
  void set_header(std::vector<std::string> header);

  // Appends a row. Rows may differ in length; missing cells are blank.
  void add_row(std::vector<TableCell> row);
  // The same from cells given one by one (no vector made per row).
  template <class... Cells>
  void add_row(TableCell first, Cells... rest) {
    cells_.push_back(std::move(first));
    (cells_.push_back(std::move(rest)), ...);
    row_ends_.push_back(cells_.size());
  }

  size_t row_count() const { return row_ends_.size(); }

  // The widest a rendered line may be, in columns (see the top); 0, the
  // default, sets no limit.
  void set_max_width(size_t columns) { max_width_ = columns; }

  // The whole table, each line ending in "\n"; "" when there are no rows
  // (a header alone is not printed), so callers can print the result as is.
  std::string render() const;

 private:
  std::vector<std::string> header_;
  bool has_header_ = false;
  // Every row's cells back to back (tables of every task are common, so
  // rows are not kept apart); row i ends at row_ends_[i].
  std::vector<TableCell> cells_;
  std::vector<size_t> row_ends_;
  size_t max_width_ = 0;  // 0: no limit
};

}  // namespace ko

#endif  // KO_OUTPUT_TABLE_H_
