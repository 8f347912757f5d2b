#include "src/output/table.h"

#include <algorithm>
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

// A cell's text as printed, with its width.
struct Prepared {
  std::string text;
  size_t width = 0;
  CellColour colour = CellColour::kNone;
  bool bold = false;
};

Prepared prepare(std::string_view text, CellColour colour, bool bold) {
  Prepared p;
  p.text = escape_control(text);
  p.width = display_width(p.text);
  p.colour = colour;
  p.bold = bold;
  return p;
}

void append_cell(std::string* out, const Prepared& cell, size_t column_width) {
  out->push_back(' ');
  const bool styled = cell.bold || cell.colour != CellColour::kNone;
  if (cell.bold) out->append("\x1b[1m");
  out->append(colour_sequence(cell.colour));
  out->append(cell.text);
  if (styled) out->append("\x1b[0m");
  out->append(column_width - cell.width + 1, ' ');
}

}  // namespace

void Table::set_header(std::vector<std::string> header) {
  header_ = std::move(header);
  has_header_ = true;
}

void Table::add_row(std::vector<TableCell> row) { rows_.push_back(std::move(row)); }

std::string Table::render() const {
  if (rows_.empty()) return "";

  std::vector<std::vector<Prepared>> lines;
  lines.reserve(rows_.size() + 1);
  if (has_header_) {
    auto& line = lines.emplace_back();
    line.reserve(header_.size());
    for (const auto& h : header_) line.push_back(prepare(h, CellColour::kNone, false));
  }
  for (const auto& row : rows_) {
    auto& line = lines.emplace_back();
    line.reserve(row.size());
    for (const auto& c : row) line.push_back(prepare(c.text, c.colour, c.bold));
  }

  std::vector<size_t> widths;
  size_t bytes = 0;
  for (const auto& line : lines) {
    if (line.size() > widths.size()) widths.resize(line.size(), 0);
    for (size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], line[i].width);
      bytes += line[i].text.size();
    }
  }
  size_t line_width = 0;
  for (size_t w : widths) line_width += w + 2;

  std::string out;
  out.reserve(bytes + lines.size() * (line_width + 1) + rows_.size() * 16);
  const Prepared blank;
  for (const auto& line : lines) {
    for (size_t i = 0; i < widths.size(); ++i) {
      append_cell(&out, i < line.size() ? line[i] : blank, widths[i]);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace ko
