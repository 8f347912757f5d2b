/*
 * Builds one-line diagnostic text and rewrites such text into an expanded or a hexadecimal form.
 * The append functions write single values; debug_expanded and debug_hex work on finished text
 * alone, with no knowledge of the types behind it. Both first pair up the brackets, then walk the
 * text once, copying quoted text and a type's own parenthesised text whole. They therefore depend
 * on the punctuation of the one-line forms: ", " between items, ": " after a field name and "{ "
 * to open a record.
 */
#include "kelp/common/debug.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kelp {

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // With a signed char, bytes of 0x80 and up would be negative and pass the test below 0x20, so
    // UTF-8 text would come out as escapes.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

void append_debug_f64(std::string& out, double d) {
  // Tested first so that a NaN prints without a sign.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that round-trips. That is far
  // below 64 characters for a double, so the error code isn't examined.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // 3.0 is written as "3" and gets ".0" to tell it from an integer; text with a point or an
  // exponent stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_debug_bytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
}

namespace {

bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }

// Position just past the quoted text starting at `i` (a '"').
size_t skip_quoted(std::string_view s, size_t i) {
  // The character after a backslash is stepped over, so an escaped quote doesn't end the text.
  // Without a closing quote the result is the end of `s`, which keeps callers in range.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// For every opening bracket, the position of its partner (npos when the
// text is unbalanced). One pass with an explicit stack, so deep nesting
// costs no recursion.
std::vector<size_t> match_brackets(std::string_view s) {
  std::vector<size_t> match(s.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = skip_quoted(s, i);
      continue;
    }
    if (is_open(c)) {
      open.push_back(i);
    } else if (is_close(c) && !open.empty()) {
      // Pairs by nesting alone and doesn't compare bracket kinds. A closing bracket with nothing
      // open is passed over, and an opening one left on the stack keeps npos.
      match[open.back()] = i;
      open.pop_back();
    }
    ++i;
  }
  return match;
}

// Whether the parenthesised group (open, close) is a type's own text: it has
// a top-level blank that neither follows a comma nor opens a record.
bool is_own_text(std::string_view s, const std::vector<size_t>& match, size_t open, size_t close) {
  // "(Map 5@7)" has a blank after "Map" and counts as own text. "(1, 2)" doesn't, as its blank
  // follows a comma, nor does "(IdFull { peer: 7 })", whose outer blank opens a record and whose
  // inner blanks are jumped over with their group.
  for (size_t i = open + 1; i < close;) {
    char c = s[i];
    if (c == '"') {
      i = skip_quoted(s, i);
      continue;
    }
    if (is_open(c) && match[i] != std::string_view::npos) {
      i = match[i] + 1;
      continue;
    }
    if (c == ' ' && s[i - 1] != ',' && !(i + 1 < close && s[i + 1] == '{')) return true;
    ++i;
  }
  return false;
}

void new_line(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * 4, ' ');
}

}  // namespace

// `depth` counts the groups that have been opened onto new lines; groups copied whole leave it
// unchanged. For "[1, 2]" the opening bracket starts an indented line, the ", " starts another,
// and the closing bracket adds the last comma before its own line.
std::string debug_expanded(std::string_view s) {
  std::vector<size_t> match = match_brackets(s);
  std::string out;
  out.reserve(s.size() * 2);
  size_t depth = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = skip_quoted(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (is_open(c) && match[i] != std::string_view::npos) {
      size_t close = match[i];
      bool empty = close == i + 1 || (c == '{' && close == i + 2 && s[i + 1] == ' ');
      if (empty || (c == '(' && is_own_text(s, match, i, close))) {
        out.append(s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
      out.push_back(c);
      ++depth;
      new_line(out, depth);
      ++i;
      // The line break already separates the brace from the first field, so the record's blank is
      // dropped.
      if (c == '{' && i < s.size() && s[i] == ' ') ++i;  // record "{ "
      continue;
    }
    if (c == ',' && depth > 0 && i + 1 < s.size() && s[i + 1] == ' ') {
      out.push_back(',');
      new_line(out, depth);
      i += 2;
      continue;
    }
    // The blank before a record's '}' is dropped here; the closing step on the next round writes
    // the line break.
    if (c == ' ' && depth > 0 && i + 1 < s.size() && s[i + 1] == '}') {  // record " }"
      ++i;
      continue;
    }
    // Since ", " separates items, the last one has no comma yet and gets it here. The test on
    // depth keeps a stray closing bracket from wrapping the unsigned count.
    if (is_close(c) && depth > 0) {
      out.push_back(',');
      --depth;
      new_line(out, depth);
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a value may start at `i`: the text's start, or just after an
// opening bracket, a field's ": " or a separating ", ".
bool starts_value(std::string_view s, size_t i) {
  if (i == 0) return true;
  char before = s[i - 1];
  if (before == '(' || before == '[' || before == '{') return true;
  // A blank counts only after ':' or ',', so the 5 in "Map 5" doesn't start a value.
  return before == ' ' && i >= 2 && (s[i - 2] == ':' || s[i - 2] == ',');
}

// Whether the integer ends at `i`: nothing follows that makes it a double
// or part of a type's own text.
bool ends_value(std::string_view s, size_t i) {
  if (i == s.size()) return true;
  char c = s[i];
  return c == ',' || c == ')' || c == ']' || c == '}' || c == ' ' || c == ':';
}

// Takes digits without a sign, so the whole unsigned 64-bit range converts: "255" gives "ff".
void append_hex(std::string& out, std::string_view digits) {
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    out.append(digits);  // wider than 64 bits: left in decimal
    return;
  }
  char buf[32];
  auto w = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, static_cast<size_t>(w.ptr - buf));
}

}  // namespace

std::string debug_hex(std::string_view s) {
  std::vector<size_t> match = match_brackets(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = skip_quoted(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    // Copied whole, so the numbers inside text such as "(Map 5@7)" stay decimal.
    if (c == '(' && match[i] != std::string_view::npos && is_own_text(s, match, i, match[i])) {
      out.append(s.substr(i, match[i] + 1 - i));
      i = match[i] + 1;
      continue;
    }
    if ((is_digit(c) || (c == '-' && i + 1 < s.size() && is_digit(s[i + 1]))) && starts_value(s, i)) {
      size_t end = c == '-' ? i + 1 : i;
      while (end < s.size() && is_digit(s[end])) ++end;
      // In "1.5" the digits stop at the point, so "1" is copied unchanged. The "5" then follows a
      // point, can't start a value, and is copied too.
      if (ends_value(s, end)) {
        if (c == '-') out.push_back('-');
        append_hex(out, s.substr(c == '-' ? i + 1 : i, end - i - (c == '-' ? 1 : 0)));
      } else {
        out.append(s.substr(i, end - i));
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace kelp
