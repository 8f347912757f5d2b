/*
 * Appends text to a growing byte buffer and turns character positions into byte offsets. Both
 * push_chunk and push_ascii add the bytes first and then call count_chunk, which advances the
 * three running totals and adds a checkpoint once enough bytes have gathered. A lookup starts from
 * the nearest checkpoint at or before the position and walks lead bytes from there. The free
 * functions at the end do similar walks over loose text, without an arena.
 */
#include "kelp/internal/arena/str_arena.h"

#include <algorithm>

#include "kelp/common/debug.h"

namespace kelp {

bool StrArena::alloc(std::string_view text) {
  if (text.empty()) return true;
  // Characters and UTF-16 units never outnumber bytes, so the byte total
  // bounds all three.
  if (text.size() > UINT32_MAX - total_bytes_) return false;
  // Typing: short ASCII text is one chunk, and its byte count is its count
  // of characters and of UTF-16 units.
  if (text.size() <= kMaxAsciiChunk &&
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    auto n = static_cast<uint32_t>(text.size());
    return push_chunk(text, n, n);
  }
  size_t chunk_start = 0;
  uint32_t utf16 = 0, unicode = 0;
  size_t i = 0;
  // A chunk closes at the first character that takes it past 128 bytes, so 300 ASCII bytes go in
  // as chunks of 129, 129 and 42.
  while (i < text.size()) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    uint32_t n = utf8_len_from_lead(lead);
    i = std::min(text.size(), i + n);
    // A four-byte character lies above U+FFFF and needs a surrogate pair in UTF-16.
    utf16 += n == 4 ? 2 : 1;
    unicode += 1;
    if (i - chunk_start > 128) {
      if (!push_chunk(text.substr(chunk_start, i - chunk_start), utf16, unicode)) fatal("text arena is full");
      chunk_start = i;
      utf16 = unicode = 0;
    }
  }
  if (i > chunk_start && !push_chunk(text.substr(chunk_start, i - chunk_start), utf16, unicode)) {
    fatal("text arena is full");
  }
  return true;
}

bool StrArena::push_chunk(std::string_view bytes, uint32_t utf16, uint32_t unicode) {
  // Each test subtracts from the limit, because a 32-bit sum could wrap and pass.
  if (bytes.size() > UINT32_MAX - total_bytes_ || utf16 > UINT32_MAX - total_utf16_ ||
      unicode > UINT32_MAX - total_unicode_) {
    return false;
  }
  bytes_.push(bytes);
  count_chunk(static_cast<uint32_t>(bytes.size()), utf16, unicode);
  return true;
}

std::optional<BytesSlice> StrArena::push_ascii(std::string_view text) {
  // The byte total bounds the other two.
  if (text.size() > UINT32_MAX - total_bytes_) return std::nullopt;
  BytesSlice s = bytes_.push_slice(text);
  auto n = static_cast<uint32_t>(text.size());
  count_chunk(n, n, n);
  return s;
}

void StrArena::count_chunk(uint32_t bytes, uint32_t utf16, uint32_t unicode) {
  total_bytes_ += bytes;
  total_utf16_ += utf16;
  total_unicode_ += unicode;
  if (checkpoints_.empty()) checkpoints_.push_back({0, 0, 0});
  // Checkpoints fall on chunk ends, hence between characters: of two 100-byte chunks, the first
  // adds none and the second adds one at byte 200.
  if (total_bytes_ - checkpoints_.back().byte > 128)
    checkpoints_.push_back({total_bytes_, total_utf16_, total_unicode_});
}

uint32_t StrArena::unicode_to_byte_index(uint32_t pos) const {
  if (checkpoints_.empty()) {
    if (pos == 0) return 0;
    fatal("unicode position beyond the text arena");
  }
  auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), pos,
                             [](uint32_t p, const StrCheckpoint& c) { return p < c.unicode; });
  // The first checkpoint is at character 0, so upper_bound never returns begin and stepping back
  // is valid.
  const StrCheckpoint& cp = *(it - 1);
  if (cp.unicode == pos) return cp.byte;
  std::string_view all = bytes_.as_bytes();
  size_t at = cp.byte;
  uint32_t left = pos - cp.unicode;
  while (left > 0) {
    if (at >= all.size()) fatal("unicode position beyond the text arena");
    at += utf8_len_from_lead(static_cast<uint8_t>(all[at]));
    --left;
  }
  if (at > all.size()) fatal("unicode position beyond the text arena");
  return static_cast<uint32_t>(at);
}

std::pair<uint32_t, uint32_t> StrArena::unicode_range_to_byte_range(uint32_t start, uint32_t end) const {
  // An empty arena answers every range with {0, 0}, where the lookup itself would stop on a
  // nonzero position.
  if (empty()) return {0, 0};
  return {unicode_to_byte_index(start), unicode_to_byte_index(end)};
}

std::pair<size_t, size_t> utf8_char_range_to_byte_range(std::string_view text, size_t start, size_t end) {
  size_t at = 0, chars = 0;
  auto walk_to = [&](size_t target) {
    while (chars < target && at < text.size()) {
      at = std::min(text.size(), at + utf8_len_from_lead(static_cast<uint8_t>(text[at])));
      ++chars;
    }
    return at;
  };
  size_t b0 = walk_to(start);
  // The second walk resumes where the first stopped. An end before start yields an empty range at
  // start; characters [1, 2) of "aéb" give bytes {1, 3}.
  size_t b1 = walk_to(std::max(start, end));
  return {b0, b1};
}

size_t utf16_len_of_utf8(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      units += 1;
      i += 1;
    } else if ((b & 0xE0) == 0xC0) {
      units += 1;
      i += 2;
    } else if ((b & 0xF0) == 0xE0) {
      units += 1;
      i += 3;
    } else if ((b & 0xF8) == 0xF0) {
      if (i + 1 >= text.size()) fatal("truncated four-byte UTF-8 sequence");
      uint8_t second = static_cast<uint8_t>(text[i + 1]);
      // These bits are the part of the code point above 0xFFFF. For F0 9F, 0x9F & 0x30 is 0x10, so
      // two units; an overlong form with none of them set counts as one.
      units += ((b & 0x07) != 0 || (second & 0x30) != 0) ? 2 : 1;
      i += 4;
    } else {
      fatal("invalid UTF-8 lead byte");
    }
  }
  return units;
}

}  // namespace kelp
