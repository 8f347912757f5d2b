/*
 * Cuts UTF-8 text by byte offsets, checking order and length before the boundary tests so that
 * substr always gets a valid range.
 */
#include "kelp/shared_bytes/utf8_slice.h"

#include <cstdint>

#include "kelp/common/error.h"

namespace kelp {

bool is_utf8_char_boundary(std::string_view text, size_t at) {
  if (at == 0 || at == text.size()) return true;
  if (at > text.size()) return false;
  // Continuation bytes have the form 10xxxxxx; for "é" (C3 A9), offset 1 reads A9 and is refused.
  return (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80;
}

Result<std::string_view> slice_utf8_bytes(std::string_view text, size_t from, size_t to) {
  if (to < from) return KelpError::EndIndexLessThanStartIndex(from, to);
  if (to > text.size()) return KelpError::OutOfBound(to, text.size(), "Position: slice_utf8_bytes");
  if (!is_utf8_char_boundary(text, from)) return KelpError::UTF8InUnicodeCodePoint(from);
  if (!is_utf8_char_boundary(text, to)) return KelpError::UTF8InUnicodeCodePoint(to);
  return text.substr(from, to - from);
}

}  // namespace kelp
