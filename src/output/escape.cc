#include "src/output/escape.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace ko {

namespace {

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The fast path: printable ASCII needs neither decoding nor escaping.
bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7f; }

void append_hex(std::string* out, uint32_t v, bool pad_two) {
  static const char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  if (pad_two && n < 2) buf[n++] = '0';
  while (n > 0) out->push_back(buf[--n]);
}

void append_code_point_escape(std::string* out, UChar32 c) {
  out->append("\\u{");
  append_hex(out, static_cast<uint32_t>(c), false);
  out->push_back('}');
}

void append_byte_escapes(std::string* out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    out->append("\\x");
    append_hex(out, b, true);
  }
}

// Walks `text`, calling on_char(start, end, c) for each code point and
// on_invalid(start, end) for each ill-formed run.
template <typename OnChar, typename OnInvalid>
void walk_utf8(std::string_view text, OnChar on_char, OnInvalid on_invalid) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    if (is_plain_ascii(s[i])) {
      ++i;
      on_char(start, i, static_cast<UChar32>(s[start]));
      continue;
    }
    // A sequence is at most four bytes: decode in a small window so texts
    // longer than ICU's 32-bit lengths stay correct.
    const int32_t window = static_cast<int32_t>(n - start < 4 ? n - start : 4);
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(s + start, k, window, c);
    i = start + static_cast<size_t>(k);
    if (c < 0) {
      on_invalid(start, i);
    } else {
      on_char(start, i, c);
    }
  }
}

}  // namespace

void append_escaped_control(std::string* out, std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_plain_ascii(static_cast<unsigned char>(text[i]))) ++i;
  out->append(text.data(), i);
  if (i == text.size()) return;
  walk_utf8(
      text.substr(i),
      [&](size_t b, size_t e, UChar32 c) {
        if (is_control(c)) {
          append_code_point_escape(out, c);
        } else {
          out->append(text.data() + i + b, e - b);
        }
      },
      [&](size_t b, size_t e) { append_byte_escapes(out, text.substr(i + b, e - b)); });
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_control(&out, text);
  return out;
}

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  walk_utf8(
      text,
      [&](size_t b, size_t e, UChar32 c) {
        switch (c) {
          case '"': out.append("\\\""); return;
          case '\\': out.append("\\\\"); return;
          case '\t': out.append("\\t"); return;
          case '\n': out.append("\\n"); return;
          case '\r': out.append("\\r"); return;
          case 0: out.append("\\0"); return;
          default: break;
        }
        if (is_control(c)) {
          append_code_point_escape(&out, c);
        } else {
          out.append(text.data() + b, e - b);
        }
      },
      [&](size_t b, size_t e) { append_byte_escapes(&out, text.substr(b, e - b)); });
  out.push_back('"');
  return out;
}

namespace {

// Columns a terminal gives the character: two for East Asian wide and
// full-width ones, none for combining marks and format characters.
std::size_t char_width(UChar32 c) {
  if (c < 0x300) return 1;  // Latin and its supplements: nothing wide, nothing combining
  const auto ea = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  const int8_t type = u_charType(c);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  return 1;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  walk_utf8(
      text, [&](size_t, size_t, UChar32 c) { width += char_width(c); },
      [&](size_t b, size_t e) { width += e - b; });
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  if (columns == 0) return {};
  // The longest prefix that leaves one column for the ellipsis.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  std::size_t width = 0;
  size_t kept = 0;
  while (kept < n) {
    const int32_t window = static_cast<int32_t>(n - kept < 4 ? n - kept : 4);
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(s + kept, k, window, c);
    const std::size_t w = c < 0 ? static_cast<std::size_t>(k) : char_width(c);
    if (width + w > columns - 1) break;
    width += w;
    kept += static_cast<size_t>(k);
  }
  std::string out(text.data(), kept);
  out.append(kEllipsis);
  return out;
}

}  // namespace ko
