#include "src/output/table.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>

#include "src/output/escape.h"

namespace ko {

namespace {

const char* colour_sequence(CellColour colour) {
  switch (colour) {
    case CellColour::kLightRed: return "\x1b[91m";
    case CellColour::kLightGreen: return "\x1b[92m";
    case CellColour::kLightYellow: return "\x1b[93m";
    case CellColour::kLightBlue: return "\x1b[94m";
    case CellColour::kNone: break;
  }
  return "";
}

// Most text is printable ASCII: printed as it is, as wide as it is long.
bool is_plain(std::string_view text) {
  bool plain = true;
  for (unsigned char b : text) plain &= b >= 0x20 && b < 0x7f;
  return plain;
}

// A cell's text as printed: the text itself, or its escaped form kept in
// `escaped` when it needs one.
struct Printed {
  std::string_view text;
  size_t width = 0;
};

Printed printed(std::string_view text, std::deque<std::string>& escaped) {
  if (is_plain(text)) return Printed{text, text.size()};
  escaped.push_back(escape_control(text));
  const std::string& e = escaped.back();
  return Printed{e, display_width(e)};
}

void append_cell(std::string* out, const Printed& cell, CellColour colour, bool bold,
                 size_t column_width) {
  out->push_back(' ');
  const bool styled = bold || colour != CellColour::kNone;
  if (styled) {
    if (bold) out->append("\x1b[1m");
    out->append(colour_sequence(colour));
  }
  out->append(cell.text);
  if (styled) out->append("\x1b[0m");
  out->append(column_width - cell.width + 1, ' ');
}

}  // namespace

void Table::set_header(std::vector<std::string> header) {
  header_ = std::move(header);
  has_header_ = true;
}

void Table::add_row(std::vector<TableCell> row) {
  cells_.insert(cells_.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  row_ends_.push_back(cells_.size());
}

std::string Table::render() const {
  if (row_ends_.empty()) return "";

  // Escaped texts, where needed; a deque never moves the strings it holds,
  // so views into them stay valid.
  std::deque<std::string> escaped;
  std::vector<Printed> header;
  header.reserve(header_.size());
  if (has_header_) {
    for (const auto& h : header_) header.push_back(printed(h, escaped));
  }
  std::vector<Printed> cells;
  cells.reserve(cells_.size());
  for (const TableCell& c : cells_) cells.push_back(printed(c.text, escaped));

  std::vector<size_t> widths(header.size(), 0);
  for (size_t i = 0; i < header.size(); ++i) widths[i] = header[i].width;
  size_t bytes = 0;
  size_t begin = 0;
  for (size_t end : row_ends_) {
    if (end - begin > widths.size()) widths.resize(end - begin, 0);
    for (size_t i = begin; i < end; ++i) {
      widths[i - begin] = std::max(widths[i - begin], cells[i].width);
      bytes += cells[i].text.size();
    }
    begin = end;
  }
  size_t line_width = 0;
  for (size_t w : widths) line_width += w + 2;

  std::string out;
  const size_t lines = row_ends_.size() + (has_header_ ? 1 : 0);
  out.reserve(bytes + lines * (line_width + 1) + row_ends_.size() * 16);
  const Printed blank;
  if (has_header_) {
    for (size_t i = 0; i < widths.size(); ++i) {
      append_cell(&out, i < header.size() ? header[i] : blank, CellColour::kNone, false, widths[i]);
    }
    out.push_back('\n');
  }
  begin = 0;
  for (size_t end : row_ends_) {
    for (size_t i = 0; i < widths.size(); ++i) {
      if (begin + i < end) {
        const TableCell& c = cells_[begin + i];
        append_cell(&out, cells[begin + i], c.colour, c.bold, widths[i]);
      } else {
        append_cell(&out, blank, CellColour::kNone, false, widths[i]);
      }
    }
    out.push_back('\n');
    begin = end;
  }
  return out;
}

}  // namespace ko
