/*
 * Turns what is left of a position into an entity offset inside one element, as the last step of a
 * PosQuery walk.
 */
#include "kelp/internal/container/richtext/pos_query.h"

namespace kelp {

QueryStep locate_in_richtext_elem(TextPosKind kind, uint64_t r, const RichtextElem& elem) {
  const TextChunk* t = elem.text();
  if (t == nullptr) {
    if (kind == TextPosKind::Entity) return QueryStep{static_cast<size_t>(std::min<uint64_t>(r, 1)), r == 0};
    return QueryStep{1, false};
  }
  uint64_t len = t->unicode_len();
  switch (kind) {
    case TextPosKind::Bytes: {
      if (r == 0) return QueryStep{0, true};
      if (r >= t->bytes_len()) return QueryStep{static_cast<size_t>(len), r == t->bytes_len()};
      // Equal byte and scalar counts mean ASCII, so the offset needs no scan.
      if (t->bytes_len() == len) return QueryStep{static_cast<size_t>(r), true};
      // A position inside a character still counts as found, at that character: byte 1 of "é"
      // gives offset 0.
      return QueryStep{static_cast<size_t>(utf8_pos_to_unicode_index(t->as_str(), r).index), true};
    }
    case TextPosKind::Utf16: {
      if (r == 0) return QueryStep{0, true};
      if (r >= t->utf16_len()) return QueryStep{static_cast<size_t>(len), r == t->utf16_len()};
      if (t->utf16_len() == len) return QueryStep{static_cast<size_t>(r), true};
      return QueryStep{static_cast<size_t>(utf16_pos_to_unicode_index(t->as_str(), r).index), true};
    }
    default:
      // The chunk's end, r == len, still counts as found.
      if (r <= len) return QueryStep{static_cast<size_t>(r), true};
      return QueryStep{static_cast<size_t>(len), false};
  }
}

}  // namespace kelp
