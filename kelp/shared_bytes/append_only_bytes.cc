/*
 * Stores appended bytes in reference-counted blocks and hands out slices that share them. Appends
 * first make room, moving to a larger block when the current one is too small, and then write past
 * len_, so bytes inside an issued slice stay as they were. Slices hold their own block reference
 * plus offsets, so cutting or narrowing one copies no bytes. The character helpers step through
 * text by lead byte and expect well-formed UTF-8.
 */
#include "kelp/shared_bytes/append_only_bytes.h"

#include <cstring>
#include <new>

#include "kelp/common/debug.h"

namespace kelp {

namespace bytes_detail {

Block* Block::make(size_t capacity) {
  void* mem = ::operator new(sizeof(Block) + capacity);
  Block* b = static_cast<Block*>(mem);
  // The count starts at 1 for the creator; BlockRef's pointer constructor adopts that reference
  // without retaining again.
  new (&b->refs) std::atomic<uint64_t>(1);
  b->capacity = capacity;
  return b;
}

void Block::destroy() {
  refs.~atomic();
  ::operator delete(static_cast<void*>(this));
}

}  // namespace bytes_detail

namespace {

constexpr size_t kMaxBufferLen = UINT32_MAX;

size_t grown_capacity(size_t capacity, size_t needed) {
  // Doubling starts at 32 and keeps odd sizes: capacity 40 with 100 needed goes to 80, then 160.
  size_t cap = capacity * 2 < 33 ? 32 : capacity * 2;
  while (cap < needed) cap *= 2;
  return cap;
}

// Length in bytes of the UTF-8 character that starts with `lead`.
size_t utf8_char_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  // A continuation byte (0x80 to 0xBF) also lands here and counts as 2, so callers must start on a
  // lead byte.
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

AppendOnlyBytes AppendOnlyBytes::with_capacity(size_t capacity) {
  AppendOnlyBytes b;
  if (capacity > 0) b.block_ = bytes_detail::BlockRef(bytes_detail::Block::make(capacity));
  return b;
}

void AppendOnlyBytes::reserve(size_t additional) {
  size_t needed = len_ + additional;
  if (needed <= capacity()) return;
  if (needed > kMaxBufferLen) fatal("AppendOnlyBytes cannot hold more than u32::MAX bytes");
  size_t cap = grown_capacity(capacity(), needed);
  bytes_detail::BlockRef next(bytes_detail::Block::make(cap));
  // An empty buffer may have no block, and its null data must not reach memcpy.
  if (len_ > 0) std::memcpy(next.get()->data(), block_.data(), len_);
  // The old block's reference is dropped only here, after the copy; slices on that block keep it
  // alive.
  block_ = std::move(next);
}

void AppendOnlyBytes::push(std::string_view bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(block_.get()->data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

BytesSlice AppendOnlyBytes::slice(size_t from, size_t to) const {
  if (from > to) fatal("assertion failed: start <= end");
  if (to > len_) fatal("assertion failed: end <= max_len");
  return BytesSlice(block_, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
}

BytesSlice AppendOnlyBytes::push_slice(std::string_view bytes) {
  size_t from = len_;
  if (len_ + bytes.size() > capacity()) reserve(bytes.size());
  // A keystroke is one byte: no call for it.
  if (bytes.size() == 1) {
    block_.get()->data()[len_] = static_cast<uint8_t>(bytes[0]);
  } else if (!bytes.empty()) {
    std::memcpy(block_.get()->data() + len_, bytes.data(), bytes.size());
  }
  len_ += bytes.size();
  return BytesSlice(block_, static_cast<uint32_t>(from), static_cast<uint32_t>(len_));
}

// Starting from no block, 3 bytes get a 32-byte block and 33 bytes get 64; the returned slice
// keeps the block alive after buf is gone.
BytesSlice BytesSlice::from_bytes(std::string_view bytes) {
  AppendOnlyBytes buf;
  buf.push(bytes);
  return buf.slice(0, buf.len());
}

BytesSlice BytesSlice::from_copy(std::string_view bytes) {
  AppendOnlyBytes buf = AppendOnlyBytes::with_capacity(bytes.size());
  buf.push(bytes);
  return buf.slice(0, buf.len());
}

std::string_view BytesSlice::as_bytes() const {
  if (start_ > end_) fatal("assertion failed: start <= end");
  if (end_ > block_.capacity()) fatal("assertion failed: end <= max_len");
  // A default slice has no block; returning here avoids offsetting a null pointer.
  if (start_ == end_) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(block_.data()) + start_, end_ - start_);
}

BytesSlice BytesSlice::slice(uint32_t from, uint32_t to) const {
  if (from > to) fatal("assertion failed: start <= end");
  if (to > len()) fatal("assertion failed: end <= max_len");
  return BytesSlice(block_, start_ + from, start_ + to);
}

void BytesSlice::narrow(uint32_t from, uint32_t to) {
  if (from > to) fatal("assertion failed: start <= end");
  if (to > len()) fatal("assertion failed: end <= max_len");
  // end_ is set first because it needs the old start_: [10, 20) narrowed to (2, 5) becomes [12,
  // 15), not [12, 17).
  end_ = start_ + to;
  start_ += from;
}

std::pair<BytesSlice, BytesSlice> BytesSlice::split_at_chars(size_t n) const {
  std::string_view s = as_bytes();
  size_t off = 0;
  for (size_t i = 0; i < n && off < s.size(); ++i) off += utf8_char_len(static_cast<uint8_t>(s[off]));
  // A character truncated at the end can claim more bytes than remain.
  if (off > s.size()) off = s.size();
  uint32_t cut = static_cast<uint32_t>(off);
  return {slice(0, cut), slice(cut, len())};
}

void BytesSlice::merge(const BytesSlice& next) {
  if (!try_merge(next)) fatal("called `Result::unwrap()` on an `Err` value: MergeFailed");
}

size_t chars_in_utf8_prefix(std::string_view text, size_t n) {
  size_t total = 0, chars = 0;
  for (size_t i = 0; i < text.size() && total < n;) {
    size_t l = utf8_char_len(static_cast<uint8_t>(text[i]));
    if (total + l > n) break;
    total += l;
    i += l;
    ++chars;
  }
  return chars;
}

size_t chars_in_utf16_prefix(std::string_view text, size_t n) {
  size_t total = 0, chars = 0;
  for (size_t i = 0; i < text.size() && total < n;) {
    size_t l = utf8_char_len(static_cast<uint8_t>(text[i]));
    // A 4-byte character is a surrogate pair in UTF-16. With n = 2, "a" followed by such a
    // character gives 1, because 1 + 2 passes n.
    size_t units = l == 4 ? 2 : 1;
    if (total + units > n) break;
    total += units;
    i += l;
    ++chars;
  }
  return chars;
}

std::string AppendOnlyBytes::debug_string() const {
  std::string out = "AppendOnlyBytes { data: ";
  append_debug_bytes(out, as_bytes());
  out += ", len: " + std::to_string(len_) + " }";
  return out;
}

std::string BytesSlice::debug_string() const {
  std::string out = "BytesSlice { data: ";
  append_debug_bytes(out, as_bytes());
  out += ", start: " + std::to_string(start_) + ", end: " + std::to_string(end_) + " }";
  return out;
}

}  // namespace kelp
