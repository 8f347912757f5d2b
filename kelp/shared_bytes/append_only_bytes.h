// AppendOnlyBytes and BytesSlice: a growing byte buffer whose written bytes
// never move or change, and cheap shared views of byte ranges of it.
//
// A buffer writes into a fixed-capacity block. When a block is full a new one
// is made (capacity doubled, at least 32) and the written bytes are copied
// into it; slices taken earlier keep the old block alive and keep reading it.
//
//   Block:      [refcount | capacity | bytes ...capacity]  one allocation
//   BytesSlice: block reference + start (u32) + end (u32)
//
// Offsets are 32-bit, so one buffer holds at most 4294967295 bytes; growing
// past that is a fatal stop (no slice could address the bytes).
#ifndef KELP_SHARED_BYTES_APPEND_ONLY_BYTES_H_
#define KELP_SHARED_BYTES_APPEND_ONLY_BYTES_H_

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelp {

namespace bytes_detail {

// One storage block, counted atomically by the buffer and every slice.
struct Block {
  std::atomic<uint64_t> refs;
  size_t capacity;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

  static Block* make(size_t capacity);
  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  void destroy();
};

// An owning reference on a block (null for no block).
class BlockRef {
 public:
  BlockRef() = default;
  explicit BlockRef(Block* b) : b_(b) {}  // adopts one reference
  BlockRef(const BlockRef& o) : b_(o.b_) {
    if (b_) b_->retain();
  }
  BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BlockRef() {
    if (b_) b_->release();
  }
  Block* get() const { return b_; }
  size_t capacity() const { return b_ ? b_->capacity : 0; }
  const uint8_t* data() const { return b_ ? b_->data() : nullptr; }

 private:
  Block* b_ = nullptr;
};

}  // namespace bytes_detail

class BytesSlice;

// The growing buffer. Appending needs exclusive access; its owner keeps it
// behind its own lock. Slices may be read on any thread.
class AppendOnlyBytes {
 public:
  AppendOnlyBytes() = default;
  // Two buffers on one block would both write past its written length, so
  // a buffer is moved, never copied.
  AppendOnlyBytes(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes& operator=(const AppendOnlyBytes&) = delete;
  AppendOnlyBytes(AppendOnlyBytes&& o) noexcept : block_(std::move(o.block_)), len_(std::exchange(o.len_, 0)) {}
  AppendOnlyBytes& operator=(AppendOnlyBytes&& o) noexcept {
    block_ = std::move(o.block_);
    len_ = std::exchange(o.len_, 0);
    return *this;
  }
  static AppendOnlyBytes with_capacity(size_t capacity);

  size_t len() const { return len_; }
  size_t capacity() const { return block_.capacity(); }
  bool empty() const { return len_ == 0; }

  // Makes room for len() + additional bytes: doubles the capacity (from at
  // least 32) until it fits and copies the written bytes to the new block.
  void reserve(size_t additional);
  // Appends the bytes at len().
  void push(std::string_view bytes);
  void append(std::string_view bytes) { push(bytes); }
  // A slice of the written bytes [from, to). Fatal unless from <= to <= len().
  BytesSlice slice(size_t from, size_t to) const;
  // Appends the bytes and returns the slice over them.
  BytesSlice push_slice(std::string_view bytes);

  // The written bytes; valid until the next append.
  std::string_view as_bytes() const { return std::string_view(reinterpret_cast<const char*>(block_.data()), len_); }

  // "AppendOnlyBytes { data: [104, 105], len: 2 }"
  std::string debug_string() const;

 private:
  bytes_detail::BlockRef block_;
  size_t len_ = 0;  // bytes written into the current block
};

// A shared view of bytes [start, end) of one block. Copying takes one more
// reference on the block; no bytes are copied. The bytes are UTF-8 text cut
// at character boundaries by the users.
class BytesSlice {
 public:
  BytesSlice() = default;

  // A new buffer sized by the growth rule holding a copy of `bytes`.
  static BytesSlice from_bytes(std::string_view bytes);
  // A new buffer of exactly bytes.size() holding a copy of `bytes`.
  static BytesSlice from_copy(std::string_view bytes);

  uint32_t start() const { return start_; }
  uint32_t end() const { return end_; }
  uint32_t len() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }

  // The bytes; checks start <= end and end <= the block's capacity (fatal
  // "assertion failed: start <= end" / "assertion failed: end <= max_len").
  std::string_view as_bytes() const;
  std::string_view as_str() const { return as_bytes(); }
  std::string to_string() const { return std::string(as_bytes()); }

  // The sub-slice [from, to) relative to this slice, on the same block.
  BytesSlice slice(uint32_t from, uint32_t to) const;
  // Narrows this slice to [from, to) relative to it, in place (no new
  // reference on the block). Fatal unless from <= to <= len().
  void narrow(uint32_t from, uint32_t to);
  // Cuts after `n` UTF-8 characters: (first n characters, the rest).
  std::pair<BytesSlice, BytesSlice> split_at_chars(size_t n) const;

  // True when `next` is on the same block and starts where this one ends.
  bool can_merge(const BytesSlice& next) const { return block_.get() == next.block_.get() && end_ == next.start_; }
  // Extends this slice by the following one; returns false (changing
  // nothing) when they are not adjacent in one block.
  bool try_merge(const BytesSlice& next) {
    if (!can_merge(next)) return false;
    end_ = next.end_;
    return true;
  }
  // As try_merge, but a failed merge is a fatal stop naming "MergeFailed".
  void merge(const BytesSlice& next);

  // True when both slices share one block (identity, not contents).
  bool same_block(const BytesSlice& o) const { return block_.get() == o.block_.get(); }

  // Contents decide equality and order, never the block.
  bool operator==(const BytesSlice& o) const { return as_bytes() == o.as_bytes(); }
  std::strong_ordering operator<=>(const BytesSlice& o) const { return as_bytes() <=> o.as_bytes(); }

  // "BytesSlice { data: [105], start: 1, end: 2 }": the slice's own bytes.
  std::string debug_string() const;

 private:
  friend class AppendOnlyBytes;
  BytesSlice(bytes_detail::BlockRef block, uint32_t start, uint32_t end)
      : block_(std::move(block)), start_(start), end_(end) {}

  bytes_detail::BlockRef block_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

// The number of whole characters in the first `n` UTF-8 bytes / UTF-16 units
// of `text` (a character that would pass n is not counted).
size_t chars_in_utf8_prefix(std::string_view text, size_t n);
size_t chars_in_utf16_prefix(std::string_view text, size_t n);

}  // namespace kelp

#endif  // KELP_SHARED_BYTES_APPEND_ONLY_BYTES_H_
