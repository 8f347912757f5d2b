// StrArena: the document's append-only text store, with a sparse index of
// checkpoints so that positions in characters become byte offsets quickly.
//
// Text is pushed in chunks of 129 to 132 bytes (never splitting a character);
// a checkpoint (byte, utf16, unicode offsets) is recorded when more than 128
// bytes were appended since the last one, the first being (0, 0, 0).
// Offsets are 32-bit: the arena holds at most 4,294,967,295 bytes.
#ifndef KELP_INTERNAL_ARENA_STR_ARENA_H_
#define KELP_INTERNAL_ARENA_STR_ARENA_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

struct StrCheckpoint {
  uint32_t byte = 0;
  uint32_t utf16 = 0;
  uint32_t unicode = 0;
  bool operator==(const StrCheckpoint&) const = default;
};

class StrArena {
 public:
  // Appends UTF-8 text (callers have checked it). Text that would take a
  // 32-bit total past its limit is refused: false, and nothing appended.
  [[nodiscard]] bool alloc(std::string_view text);
  // Appends one chunk with its counts; refused (false, nothing appended)
  // when a total would overflow.
  [[nodiscard]] bool push_chunk(std::string_view bytes, uint32_t utf16, uint32_t unicode);
  // The most bytes of ASCII text that go in as one chunk.
  static constexpr size_t kMaxAsciiChunk = 128;
  // Appends ASCII text of at most kMaxAsciiChunk bytes (callers have checked
  // it) as one chunk: its slice; none, nothing appended, when full.
  std::optional<BytesSlice> push_ascii(std::string_view text);

  // Byte offset of a character position; a position past the text is a fatal
  // stop.
  uint32_t unicode_to_byte_index(uint32_t pos) const;
  std::pair<uint32_t, uint32_t> unicode_range_to_byte_range(uint32_t start, uint32_t end) const;

  BytesSlice slice_bytes(uint32_t start, uint32_t end) const { return bytes_.slice(start, end); }
  uint32_t len_bytes() const { return total_bytes_; }
  uint32_t len_utf16() const { return total_utf16_; }
  uint32_t len_unicode() const { return total_unicode_; }
  bool empty() const { return total_bytes_ == 0; }
  const std::vector<StrCheckpoint>& checkpoints() const { return checkpoints_; }

 private:
  // Counts an appended chunk into the totals and checkpoints.
  void count_chunk(uint32_t bytes, uint32_t utf16, uint32_t unicode);

  std::vector<StrCheckpoint> checkpoints_;
  AppendOnlyBytes bytes_;
  uint32_t total_bytes_ = 0;
  uint32_t total_utf16_ = 0;
  uint32_t total_unicode_ = 0;
};

// Length of a UTF-8 character from its lead byte alone.
inline uint32_t utf8_len_from_lead(uint8_t b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The byte range of characters [start, end) of UTF-8 text: where the range's
// first character begins and where the character after it begins. A start
// or end past the text clamps to the text's byte length.
std::pair<size_t, size_t> utf8_char_range_to_byte_range(std::string_view text, size_t start, size_t end);

// UTF-16 code units of UTF-8 text, counted from lead bytes. A continuation
// byte in lead position, a lead byte of 0xF8 or more, or a four-byte lead at
// the very end is a fatal stop.
size_t utf16_len_of_utf8(std::string_view text);

}  // namespace kelp

#endif  // KELP_INTERNAL_ARENA_STR_ARENA_H_
