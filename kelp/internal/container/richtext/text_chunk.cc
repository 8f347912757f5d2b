/*
 * Converts between byte, UTF-16 and character positions, and edits runs of text by moving the
 * bounds of a shared byte slice. The free functions scan UTF-8 from lead byte to lead byte;
 * TextChunk uses them only where its stored lengths cannot give the answer. An edit has to keep
 * the slice, the first id and both lengths in step, so offsets are measured on the old text before
 * the slice is narrowed.
 */
#include "kelp/internal/container/richtext/text_chunk.h"

#include "kelp/base/fatal.h"
#include "kelp/base/utf8.h"

namespace kelp {

namespace {

uint8_t lead_at(std::string_view text, size_t b) { return static_cast<uint8_t>(text[b]); }

}  // namespace

// Walks whole characters until the position is met or stepped over. In "aé" (one byte, then two),
// byte 1 gives {1, true}, byte 2 gives {1, false}, byte 3 gives {2, true} and byte 4 gives {2,
// false}.
CharIndex utf8_pos_to_unicode_index(std::string_view text, uint64_t byte_pos) {
  if (byte_pos == 0) return {0, true};
  uint64_t i = 0;
  size_t b = 0;
  while (b < text.size()) {
    if (byte_pos == b) return {i, true};
    size_t n = utf8_char_len(lead_at(text, b));
    if (byte_pos < b + n) return {i, false};
    b += n;
    ++i;
  }
  return {i, byte_pos == text.size()};
}

CharIndex utf16_pos_to_unicode_index(std::string_view text, uint64_t unit_pos) {
  if (unit_pos == 0) return {0, true};
  uint64_t i = 0;
  uint64_t sum = 0;
  for (size_t b = 0; b < text.size(); ++i) {
    size_t n = utf8_char_len(lead_at(text, b));
    // A four-byte sequence is a surrogate pair in UTF-16. For "a" followed by such a character the
    // sum goes 1, 3: unit 2 lies inside the pair and gives {1, false}, unit 3 gives {2, true}.
    sum += n == 4 ? 2 : 1;
    b += n;
    if (sum == unit_pos) return {i + 1, true};
    if (sum > unit_pos) return {i, false};
  }
  return {i, false};
}

std::optional<size_t> char_index_to_byte_pos(std::string_view text, uint64_t n) {
  size_t b = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Tested before the lead byte is read, so n equal to the character count ends the loop
    // normally with the byte length, and one more gives none.
    if (b >= text.size()) return std::nullopt;
    b += utf8_char_len(lead_at(text, b));
  }
  return b;
}

std::optional<std::string_view> slice_chars(std::string_view text, uint64_t start, uint64_t end) {
  if (end < start) return std::nullopt;
  std::optional<size_t> s = char_index_to_byte_pos(text, start);
  if (!s) return std::nullopt;
  // The second walk starts at the first result, which saves rescanning the prefix; its answer is
  // therefore a length from there, not an offset in `text`.
  std::optional<size_t> e = char_index_to_byte_pos(text.substr(*s), end - start);
  if (!e) return std::nullopt;
  return text.substr(*s, *e);
}

uint64_t utf16_len_of(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    // Every lead byte is one unit; a four-byte lead one more.
    n += (b & 0xC0) != 0x80 ? 1 : 0;
    n += b >= 0xF0 ? 1 : 0;
  }
  return n;
}

uint64_t unicode_len_of(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TextChunk TextChunk::new_chunk(BytesSlice bytes, IdFull id) {
  std::optional<TextChunk> c = try_from_bytes(std::move(bytes), id);
  if (!c) fatal("called `Result::unwrap()` on an `Err` value");
  return std::move(*c);
}

std::optional<TextChunk> TextChunk::try_from_bytes(BytesSlice bytes, IdFull id) {
  std::string_view s = bytes.as_str();
  // One pass over ASCII text settles validity and both lengths, so the validation and the two
  // counts are needed only for other text.
  if (is_ascii(s)) {
    auto n = static_cast<uint32_t>(s.size());
    return TextChunk(std::move(bytes), id, n, n);
  }
  if (!is_valid_utf8(s)) return std::nullopt;
  auto u = static_cast<uint32_t>(unicode_len_of(s));
  auto w = static_cast<uint32_t>(utf16_len_of(s));
  return TextChunk(std::move(bytes), id, u, w);
}

TextChunk TextChunk::empty_placeholder() {
  return TextChunk(BytesSlice::from_copy(""), IdFull{~PeerID{0}, 0, 0}, 0, 0);
}

bool TextChunk::can_merge(const TextChunk& next) const {
  // The counters are added in 64 bits, so a chunk near the top of the counter range cannot
  // overflow the sum.
  return bytes_.can_merge(next.bytes_) && id_.peer == next.id_.peer && id_.lamport + unicode_len_ == next.id_.lamport &&
         static_cast<int64_t>(id_.counter) + unicode_len_ == static_cast<int64_t>(next.id_.counter);
}

void TextChunk::merge(const TextChunk& next) {
  if (!bytes_.try_merge(next.bytes_)) fatal("called `Result::unwrap()` on an `Err` value");
  unicode_len_ += next.unicode_len_;
  utf16_len_ += next.utf16_len_;
}

void TextChunk::merge_left(const TextChunk& prev) {
  // try_merge extends a slice at its end, so the joined slice has to grow from a copy of the
  // previous one. The id then comes from `prev`, whose first character now leads the chunk.
  BytesSlice joined = prev.bytes_;
  if (!joined.try_merge(bytes_)) fatal("called `Result::unwrap()` on an `Err` value");
  bytes_ = std::move(joined);
  id_ = prev.id_;
  unicode_len_ += prev.unicode_len_;
  utf16_len_ += prev.utf16_len_;
}

size_t TextChunk::byte_offset_of(uint64_t n) const {
  if (n > unicode_len_) fatal("char index past the end of a text chunk");
  // ASCII runs (one byte per character) need no scan.
  if (bytes_len() == unicode_len_) return static_cast<size_t>(n);
  std::optional<size_t> b = char_index_to_byte_pos(as_str(), n);
  if (!b) fatal("called `Option::unwrap()` on a `None` value");
  return *b;
}

uint64_t TextChunk::utf16_prefix(uint64_t n) const {
  // Equal counts mean that no character needs a surrogate pair, so n is the answer even for
  // non-ASCII text such as "é".
  if (utf16_len_ == unicode_len_) return n;
  return utf16_len_of(as_str().substr(0, byte_offset_of(n)));
}

TextChunk TextChunk::split(uint64_t pos) {
  // Both offsets and the right part are taken from the full chunk; once bytes_ is cut below, the
  // text after `pos` can no longer be reached from here.
  size_t b = byte_offset_of(pos);
  auto w = static_cast<uint32_t>(utf16_prefix(pos));
  TextChunk right(bytes_.slice(static_cast<uint32_t>(b), bytes_len()), id_.inc(static_cast<int64_t>(pos)),
                  unicode_len_ - static_cast<uint32_t>(pos), utf16_len_ - w);
  bytes_ = bytes_.slice(0, static_cast<uint32_t>(b));
  unicode_len_ = static_cast<uint32_t>(pos);
  utf16_len_ = w;
  return right;
}

TextChunk TextChunk::slice(uint64_t start, uint64_t end) const {
  if (!(start < end)) fatal("assertion failed: range.start < range.end");
  if (start >= unicode_len_) fatal("assertion failed: started");
  if (end > unicode_len_) fatal("assertion `left == right` failed: slice end past the chunk");
  size_t bs = byte_offset_of(start);
  size_t be = byte_offset_of(end);
  BytesSlice s = bytes_.slice(static_cast<uint32_t>(bs), static_cast<uint32_t>(be));
  auto w = static_cast<uint32_t>(utf16_len_ == unicode_len_ ? end - start : utf16_len_of(s.as_str()));
  return TextChunk(std::move(s), id_.inc(static_cast<int64_t>(start)), static_cast<uint32_t>(end - start), w);
}

std::optional<TextChunk> TextChunk::delete_range(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end > unicode_len_) fatal("delete range past the end of a text chunk");
  // Returning here also keeps the id of an empty chunk, which the whole-range case below would
  // replace by the placeholder's.
  if (len == 0) return std::nullopt;
  if (offset == 0 && end == unicode_len_) {
    *this = empty_placeholder();
    return std::nullopt;
  }
  // At an edge (backspace, forward delete) the chunk narrows in place.
  if (offset == 0) {
    // Measured before narrowing, as both calls read the current text. With characters of 1, 2 and
    // 4 bytes, removing the first two gives b = 3 and w = 2: the id moves on by 2, one character
    // remains, and utf16_len_ goes from 4 to 2.
    auto b = static_cast<uint32_t>(byte_offset_of(end));
    auto w = static_cast<uint32_t>(utf16_prefix(end));
    bytes_.narrow(b, bytes_len());
    id_ = id_.inc(static_cast<int64_t>(end));
    unicode_len_ -= static_cast<uint32_t>(end);
    utf16_len_ -= w;
    return std::nullopt;
  }
  if (end == unicode_len_) {
    auto b = static_cast<uint32_t>(byte_offset_of(offset));
    auto w = static_cast<uint32_t>(utf16_prefix(offset));
    bytes_.narrow(0, b);
    unicode_len_ = static_cast<uint32_t>(offset);
    utf16_len_ = w;
    return std::nullopt;
  }
  // The tail must be taken first, because the next statement overwrites the chunk it is read from.
  TextChunk right = slice(end, unicode_len_);
  *this = slice(0, offset);
  return right;
}

std::string TextChunk::debug_string() const {
  return "TextChunk { text: \"" + std::string(as_str()) + "\", unicode_len: " + std::to_string(unicode_len_) +
         ", utf16_len: " + std::to_string(utf16_len_) + ", id: " + id_.debug_string() + " }";
}

}  // namespace kelp
