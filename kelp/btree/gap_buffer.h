// GapBuffer: a fixed 128-byte block of text with a movable gap, the leaf
// element of Rope.
//
//   buffer:    128 bytes inline
//   gap_start: u16, where the gap begins
//   gap_len:   u16, how many bytes the gap spans
//
// The content is buffer[0, gap_start) followed by buffer[gap_start +
// gap_len, 128); its length is 128 - gap_len. Positions and lengths below
// count bytes of content. Editing at the gap is a copy into it; editing
// elsewhere first moves the bytes between the old and the new gap position.
#ifndef KELP_BTREE_GAP_BUFFER_H_
#define KELP_BTREE_GAP_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelp {

class GapBuffer {
 public:
  static constexpr size_t kCapacity = 128;

  // An empty buffer: gap_start 0, gap_len 128.
  GapBuffer() = default;
  // The text at the front, the gap at the end; more than 128 bytes is fatal.
  static GapBuffer from_str(std::string_view text);

  size_t len() const { return kCapacity - gap_len_; }
  size_t gap_start() const { return gap_start_; }
  size_t gap_len() const { return gap_len_; }

  // Moves the gap to begin at `pos` (at most len()); the content is unchanged.
  void move_gap(size_t pos);
  // Inserts `bytes` at `pos`; false, changing nothing, when longer than the gap.
  bool insert_bytes(size_t pos, std::string_view bytes);
  // Inserts `first` then `second` at `pos`; false, changing nothing, when
  // together longer than the gap.
  bool insert_two_slices(size_t pos, std::string_view first, std::string_view second);
  // Inserts other's content at `pos`; false, leaving `other` unchanged, when
  // the two hold more than 128 bytes together.
  bool insert_buffer(size_t pos, const GapBuffer& other);
  // other's content after this content; must fit (fatal otherwise).
  void append(const GapBuffer& other);
  // other's content before this content; must fit (fatal otherwise).
  void prepend(const GapBuffer& other);
  // Removes the `count` bytes from `pos` on; they must lie inside the content.
  void remove(size_t pos, size_t count);
  // Keeps the content before `pos` and returns the rest as a new buffer.
  GapBuffer split_off(size_t pos);
  // A new buffer holding the content [start, end); this one is unchanged.
  GapBuffer slice(size_t start, size_t end) const;
  // The content before and after the gap; valid until this buffer changes.
  std::pair<std::string_view, std::string_view> as_slices() const;
  std::string to_bytes() const;

  // "GapBuffer { buffer: [..], gap_start: 3, gap_len: 125 }".
  std::string debug_string() const;

 private:
  bool room_for(size_t n) const { return n <= gap_len_; }
  void put_at_gap(std::string_view bytes);

  uint8_t buffer_[kCapacity] = {};
  uint16_t gap_start_ = 0;
  uint16_t gap_len_ = kCapacity;
};

}  // namespace kelp

#endif  // KELP_BTREE_GAP_BUFFER_H_
