/*
 * Edits happen in two steps: move_gap brings the gap to the position, then the gap is either
 * filled by put_at_gap or widened to swallow bytes. Inserts check room before both steps, since
 * put_at_gap itself checks nothing. Reads go through as_slices, which leaves the gap where it is,
 * so its views point straight into the block.
 */
#include "kelp/btree/gap_buffer.h"

#include <algorithm>
#include <cstring>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

[[noreturn]] void out_of_range(size_t index, size_t len) {
  fatal("index " + std::to_string(index) + " out of range len=" + std::to_string(len));
}

}  // namespace

GapBuffer GapBuffer::from_str(std::string_view text) {
  if (text.size() > kCapacity) {
    fatal("GapBuffer::from_str: " + std::to_string(text.size()) + " bytes do not fit in 128");
  }
  GapBuffer b;
  b.put_at_gap(text);
  return b;
}

void GapBuffer::move_gap(size_t pos) {
  if (pos > len()) out_of_range(pos, len());
  if (pos == gap_start_) return;
  if (pos > gap_start_) {
    // The bytes after the gap up to pos move down to its start.
    size_t n = pos - gap_start_;
    // memmove, because source and destination overlap when n exceeds gap_len_.
    std::memmove(buffer_ + gap_start_, buffer_ + gap_start_ + gap_len_, n);
  } else {
    // The bytes [pos, gap_start) move up to end where the gap ends.
    size_t n = gap_start_ - pos;
    std::memmove(buffer_ + pos + gap_len_, buffer_ + pos, n);
  }
  gap_start_ = static_cast<uint16_t>(pos);
}

// The caller guarantees that bytes fit in the gap; a longer view would overwrite the content after
// it and wrap gap_len_.
void GapBuffer::put_at_gap(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty view may carry no pointer
  std::memcpy(buffer_ + gap_start_, bytes.data(), bytes.size());
  gap_start_ = static_cast<uint16_t>(gap_start_ + bytes.size());
  gap_len_ = static_cast<uint16_t>(gap_len_ - bytes.size());
}

bool GapBuffer::insert_bytes(size_t pos, std::string_view bytes) {
  if (!room_for(bytes.size())) return false;
  move_gap(pos);
  put_at_gap(bytes);
  return true;
}

bool GapBuffer::insert_two_slices(size_t pos, std::string_view first, std::string_view second) {
  // Checking the sum up front keeps a refusal from leaving only the first slice inserted.
  if (!room_for(first.size() + second.size())) return false;
  move_gap(pos);
  put_at_gap(first);
  put_at_gap(second);
  return true;
}

bool GapBuffer::insert_buffer(size_t pos, const GapBuffer& other) {
  auto [a, b] = other.as_slices();
  return insert_two_slices(pos, a, b);
}

void GapBuffer::append(const GapBuffer& other) {
  if (!insert_buffer(len(), other)) fatal("GapBuffer::append: the two buffers hold more than 128 bytes");
}

void GapBuffer::prepend(const GapBuffer& other) {
  if (!insert_buffer(0, other)) fatal("GapBuffer::prepend: the two buffers hold more than 128 bytes");
}

void GapBuffer::remove(size_t pos, size_t count) {
  // Testing pos first keeps len() - pos from wrapping, and comparing count with that difference
  // avoids overflow in pos + count.
  if (pos > len() || count > len() - pos) out_of_range(pos + count, len());
  move_gap(pos);
  // The removed bytes now follow the gap directly, so widening it drops them without a copy; they
  // stay in the block as stale gap bytes.
  gap_len_ = static_cast<uint16_t>(gap_len_ + count);
}

GapBuffer GapBuffer::split_off(size_t pos) {
  move_gap(pos);
  GapBuffer right;
  // With "hello" split at 2, gap_len_ is 123, so after is 3: right gets "llo" with a gap of 125,
  // and this buffer's gap grows to 126.
  size_t after = kCapacity - (gap_start_ + gap_len_);
  std::memcpy(right.buffer_, buffer_ + gap_start_ + gap_len_, after);
  right.gap_start_ = static_cast<uint16_t>(after);
  right.gap_len_ = static_cast<uint16_t>(kCapacity - after);
  gap_len_ = static_cast<uint16_t>(kCapacity - pos);
  return right;
}

GapBuffer GapBuffer::slice(size_t start, size_t end) const {
  if (start > end) fatal("slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end));
  if (end > len()) out_of_range(end, len());
  auto [a, b] = as_slices();
  GapBuffer out;
  // With slices of 3 and 4 bytes, [2, 5) takes 1 byte from a and 2 from b; [4, 6) skips a and
  // starts at offset 1 of b.
  if (start < a.size()) out.put_at_gap(a.substr(start, std::min(end, a.size()) - start));
  if (end > a.size()) {
    size_t from = start > a.size() ? start - a.size() : 0;
    out.put_at_gap(b.substr(from, end - a.size() - from));
  }
  return out;
}

std::pair<std::string_view, std::string_view> GapBuffer::as_slices() const {
  const char* base = reinterpret_cast<const char*>(buffer_);
  size_t after = gap_start_ + gap_len_;
  return {std::string_view(base, gap_start_), std::string_view(base + after, kCapacity - after)};
}

std::string GapBuffer::to_bytes() const {
  auto [a, b] = as_slices();
  std::string out;
  out.reserve(len());
  out.append(a);
  out.append(b);
  return out;
}

std::string GapBuffer::debug_string() const {
  std::string out = "GapBuffer { buffer: ";
  // Prints the whole block, stale gap bytes included, so buffers with equal content can print
  // differently.
  append_debug_bytes(out, std::string_view(reinterpret_cast<const char*>(buffer_), kCapacity));
  out += ", gap_start: " + std::to_string(gap_start_) + ", gap_len: " + std::to_string(gap_len_) + " }";
  return out;
}

}  // namespace kelp
