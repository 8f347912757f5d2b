#include "src/output/table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  // Eight bytes at a time: none below 0x20, none at 0x7f or above.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    uint64_t x = w ^ (kOnes * 0x7f);
    uint64_t del = (x - kOnes) & ~x & kHigh;
    if ((w & kHigh) | below_space | del) return false;
  }
  bool plain = true;
  for (; n > 0; ++p, --n) {
    auto b = static_cast<unsigned char>(*p);
    plain &= b >= 0x20 && b < 0x7f;
  }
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

// The largest cap C (at least kMinCutColumns) for which the columns of
// `widths`, each cut to C, fit in `budget` columns of text; kMinCutColumns
// when none does.
size_t fitting_cap(const std::vector<size_t>& widths, size_t budget) {
  auto needs = [&](size_t cap) {
    size_t sum = 0;
    for (size_t w : widths) sum += std::min(w, cap);
    return sum;
  };
  size_t lo = kMinCutColumns;
  size_t hi = *std::max_element(widths.begin(), widths.end());
  if (hi <= lo || needs(lo) > budget) return lo;
  while (lo < hi) {  // needs(lo) fits; find the largest cap that does
    size_t mid = lo + (hi - lo + 1) / 2;
    if (needs(mid) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

void append_cell(std::string* out, const Printed& cell_in, CellColour colour, bool bold,
                 size_t column_width) {
  Printed cell = cell_in;
  std::string cut;
  if (cell.width > column_width) {
    cut = cut_to_width(cell.text, column_width);
    cell = Printed{cut, display_width(cut)};
  }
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

size_t stdout_table_width() {
  winsize ws{};
  if (isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return kOffTerminalTableWidth;
}

void Table::set_header(std::vector<std::string> header) {
  header_ = std::move(header);
  has_header_ = true;
}

void Table::add_row(std::vector<TableCell> row) {
  cells_.insert(cells_.end(), std::make_move_iterator(row.begin()),
                std::make_move_iterator(row.end()));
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
  // Per cell only its width, the escaped bit on top: the output pass takes
  // the escaped texts in the order they were made.
  constexpr uint32_t kEscaped = uint32_t{1} << 31;
  std::vector<uint32_t> cell_widths;
  cell_widths.reserve(cells_.size());
  const size_t escaped_header = escaped.size();
  size_t bytes = 0;
  for (const TableCell& c : cells_) {
    std::string_view shown = c.shown();
    Printed p = printed(shown, escaped);
    bytes += p.text.size();
    uint32_t w = p.width < kEscaped ? static_cast<uint32_t>(p.width) : kEscaped - 1;
    cell_widths.push_back(p.text.data() == shown.data() ? w : (w | kEscaped));
  }

  std::vector<size_t> widths(header.size(), 0);
  for (size_t i = 0; i < header.size(); ++i) widths[i] = header[i].width;
  size_t begin = 0;
  for (size_t end : row_ends_) {
    if (end - begin > widths.size()) widths.resize(end - begin, 0);
    for (size_t i = begin; i < end; ++i) {
      widths[i - begin] = std::max<size_t>(widths[i - begin], cell_widths[i] & ~kEscaped);
    }
    begin = end;
  }
  size_t line_width = 0;
  for (size_t w : widths) line_width += w + 2;
  const size_t lines = row_ends_.size() + (has_header_ ? 1 : 0);
  if (max_width_ != 0 && line_width > max_width_ && !widths.empty()) {
    const size_t padding = 2 * widths.size();
    const size_t cap = fitting_cap(widths, max_width_ > padding ? max_width_ - padding : 0);
    line_width = 0;
    for (size_t& w : widths) {
      w = std::min(w, cap);
      line_width += w + 2;
    }
    // What is printed of each cell is at most four bytes a column.
    bytes = std::min(bytes, lines * line_width * 4);
  }

  std::string out;
  out.reserve(bytes + lines * (line_width + 1) + row_ends_.size() * 16);
  const Printed blank;
  if (has_header_) {
    for (size_t i = 0; i < widths.size(); ++i) {
      append_cell(&out, i < header.size() ? header[i] : blank, CellColour::kNone, false, widths[i]);
    }
    out.push_back('\n');
  }
  size_t next_escaped = escaped_header;
  begin = 0;
  for (size_t end : row_ends_) {
    for (size_t i = 0; i < widths.size(); ++i) {
      if (begin + i < end) {
        const TableCell& c = cells_[begin + i];
        uint32_t w = cell_widths[begin + i];
        Printed p{c.shown(), w & ~kEscaped};
        if (w & kEscaped) p.text = escaped[next_escaped++];
        append_cell(&out, p, c.colour, c.bold, widths[i]);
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
