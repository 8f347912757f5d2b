// TextChunk: a run of text in the rich-text rope: a slice of the document's
// shared text buffer (never copied), the id of its first character and its
// lengths in Unicode scalars and UTF-16 units (its byte length is the
// slice's). Character i has the id (peer, lamport + i, counter + i).
//
// Beside it, the position conversions on one chunk's UTF-8 text.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_CHUNK_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelp/common/id.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

// A position converted to a character index: the index, and whether the
// position fell exactly on a character boundary inside the text (false
// inside a character, where index is the enclosing character, and past the
// end, where index is the character count).
struct CharIndex {
  uint64_t index = 0;
  bool exact = true;
  bool operator==(const CharIndex&) const = default;
};

// Bytes of the UTF-8 sequence led by `lead` (the text is known valid).
inline size_t utf8_char_len(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

CharIndex utf8_pos_to_unicode_index(std::string_view text, uint64_t byte_pos);
CharIndex utf16_pos_to_unicode_index(std::string_view text, uint64_t unit_pos);
// The byte offset of character n; the byte length for n = the count; none
// beyond.
std::optional<size_t> char_index_to_byte_pos(std::string_view text, uint64_t n);
// The text between characters start and end (start <= end); none when
// either lies past the end.
std::optional<std::string_view> slice_chars(std::string_view text, uint64_t start, uint64_t end);
// UTF-16 units of `text`.
uint64_t utf16_len_of(std::string_view text);
// Unicode scalars of `text`.
uint64_t unicode_len_of(std::string_view text);
// No byte above 0x7F: valid UTF-8 whose every length is its size, as most
// typed text is.
inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

class TextChunk {
 public:
  TextChunk() = default;
  // Counts the lengths of a slice of valid UTF-8; invalid text is a fatal
  // stop.
  static TextChunk new_chunk(BytesSlice bytes, IdFull id);
  // The same, none for invalid UTF-8.
  static std::optional<TextChunk> try_from_bytes(BytesSlice bytes, IdFull id);
  // Empty, over a fresh empty buffer, peer all ones.
  static TextChunk empty_placeholder();

  const BytesSlice& bytes() const { return bytes_; }
  std::string_view as_str() const { return bytes_.as_str(); }
  const IdFull& id() const { return id_; }
  uint32_t unicode_len() const { return unicode_len_; }
  uint32_t utf16_len() const { return utf16_len_; }
  uint32_t bytes_len() const { return bytes_.len(); }
  bool empty() const { return unicode_len_ == 0; }

  // `next` continues this chunk: adjacent in one buffer, same peer, ids
  // consecutive.
  bool can_merge(const TextChunk& next) const;
  // Appends `next` / prepends `prev`; both must be adjacent in one buffer
  // (a fatal stop otherwise).
  void merge(const TextChunk& next);
  // Takes in ASCII `bytes` that continue this chunk (typing: the next bytes
  // of its block, the ids and Lamport times following on from `id`);
  // returns false, changing nothing, when they do not.
  bool try_append_ascii(const BytesSlice& bytes, const IdFull& id) {
    return is_ascii(bytes.as_str()) && try_append_known_ascii(bytes, id);
  }
  // The same for bytes the caller knows to be ASCII.
  bool try_append_known_ascii(const BytesSlice& bytes, const IdFull& id) {
    if (id_.peer != id.peer || id_.lamport + unicode_len_ != id.lamport ||
        static_cast<int64_t>(id_.counter) + unicode_len_ != static_cast<int64_t>(id.counter) ||
        !bytes_.try_merge(bytes)) {
      return false;
    }
    unicode_len_ += bytes.len();
    utf16_len_ += bytes.len();
    return true;
  }
  void merge_left(const TextChunk& prev);
  // 0 < pos < unicode_len: keeps the first pos characters, returns the rest.
  TextChunk split(uint64_t pos);
  // The characters [start, end) as a new chunk (start < end <= length).
  TextChunk slice(uint64_t start, uint64_t end) const;
  // Removes the characters [offset, offset + len); returns the part after
  // them when the range lies strictly inside.
  std::optional<TextChunk> delete_range(uint64_t offset, uint64_t len);
  // delete_range of an ASCII chunk's edge (offset 0, or offset + len the
  // length; len below it), where every length is the character count.
  void cut_ascii_edge(uint64_t offset, uint64_t len) {
    if (offset == 0) {
      bytes_.narrow(static_cast<uint32_t>(len), bytes_len());
      id_ = id_.inc(static_cast<int64_t>(len));
    } else {
      bytes_.narrow(0, static_cast<uint32_t>(offset));
    }
    unicode_len_ -= static_cast<uint32_t>(len);
    utf16_len_ -= static_cast<uint32_t>(len);
  }

  // Byte offset of character n (n <= unicode_len; fatal beyond).
  size_t byte_offset_of(uint64_t n) const;
  // UTF-16 units of the first n characters (n <= unicode_len).
  uint64_t utf16_prefix(uint64_t n) const;

  std::string debug_string() const;

 private:
  TextChunk(BytesSlice bytes, IdFull id, uint32_t unicode_len, uint32_t utf16_len)
      : bytes_(std::move(bytes)), id_(id), unicode_len_(unicode_len), utf16_len_(utf16_len) {}

  BytesSlice bytes_;
  IdFull id_;
  uint32_t unicode_len_ = 0;
  uint32_t utf16_len_ = 0;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_CHUNK_H_
