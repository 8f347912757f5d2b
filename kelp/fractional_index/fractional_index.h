// FractionalIndex: the key that orders a tree node among its siblings. A new
// key sorts before, after or between existing ones, so placing a node never
// renumbers its siblings.
//
// A key is an immutable byte string. Keys of up to kInline bytes live inside
// the object (made and copied without an allocation, compared without a
// pointer to follow); longer ones, and the default key, share a buffer by
// reference count. Keys compare as unsigned bytes, a proper prefix before
// the longer key. Every generated
// key is a body, then the terminator 0x80, then (jitter forms) that many
// random bytes:
//
//   [body ...] [0x80] [jitter byte ...]
//
// Text form: two upper-case hexadecimal digits per byte ("80", "7F80").
//
// Generation never stops the process, whatever bytes it is given (keys read
// from peers, jitter bytes): where no key fits it answers none.
#ifndef KELP_FRACTIONAL_INDEX_FRACTIONAL_INDEX_H_
#define KELP_FRACTIONAL_INDEX_FRACTIONAL_INDEX_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/fractional_index/chacha12_rng.h"

namespace kelp {

class FractionalIndex {
 public:
  static constexpr uint8_t kTerminator = 0x80;

  // The empty key (no bytes); only stored data and text make one.
  FractionalIndex() noexcept {}

  // The single byte 0x80, one instance per process.
  static const FractionalIndex& default_();
  // A key holding exactly these bytes (decoded keys).
  static FractionalIndex from_vec(std::vector<uint8_t> bytes);
  static FractionalIndex from_bytes(std::span<const uint8_t> bytes);
  // The first n (<= kInline) bytes of `block`, whose bytes past n are zero:
  // a fixed-size copy, no call.
  static FractionalIndex from_padded(const uint8_t* block, size_t n) {
    FractionalIndex key;
    std::memcpy(key.inline_, block, kInline);
    key.size_ = n;
    return key;
  }
  // Keys over one shared buffer (a decoded table of keys: one allocation,
  // not one per key): each views its `ranges` entry (offset, size) of
  // `bytes` (ranges may overlap), and the buffer lives as long as any of
  // them. Requires every range to lie inside `bytes`.
  static std::vector<FractionalIndex> views_of(std::vector<uint8_t> bytes,
                                               std::span<const std::pair<size_t, size_t>> ranges);
  // Reads the text form, either letter case; a pair may also be "+" and one
  // digit; an odd last character is ignored. None for any other pair.
  static std::optional<FractionalIndex> from_hex_string(std::string_view text);

  // Both bounds (null when absent): a key strictly between them, none when
  // none fits. Lower only: a key after it; upper only: before it (none when
  // nothing sorts before it: only zero bytes, or empty). Neither: default_().
  static std::optional<FractionalIndex> new_(const FractionalIndex* lower, const FractionalIndex* upper);
  // As new_, every result (the unbounded one too) a fresh key with `jitter`
  // random bytes after its terminator, each the low byte of one rng word.
  static std::optional<FractionalIndex> new_jitter(const FractionalIndex* lower, const FractionalIndex* upper,
                                                   ChaCha12Rng& rng, uint8_t jitter);
  // n ascending keys strictly between the bounds, spread by bisection. Empty
  // for n = 0; none when both bounds are given and lower is not below upper,
  // or when they leave no room.
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly(const FractionalIndex* lower,
                                                                       const FractionalIndex* upper, size_t n);
  static std::optional<std::vector<FractionalIndex>> generate_n_evenly_jitter(const FractionalIndex* lower,
                                                                              const FractionalIndex* upper, size_t n,
                                                                              ChaCha12Rng& rng, uint8_t jitter);

  static constexpr size_t kInline = 16;

  FractionalIndex(const FractionalIndex& o) { copy_from(o); }
  FractionalIndex(FractionalIndex&& o) noexcept { take_from(o); }
  FractionalIndex& operator=(const FractionalIndex& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  FractionalIndex& operator=(FractionalIndex&& o) noexcept {
    // Two inline keys: the bytes and the size word, nothing to let go.
    if (!shared_ && !o.shared_) {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(FractionalIndex));
      return *this;
    }
    if (this != &o) {
      release();
      take_from(o);
    }
    return *this;
  }
  ~FractionalIndex() { release(); }

  // Valid while this key lives (an inline key's bytes are its own).
  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<uint8_t> to_vec() const { return {data(), data() + size_}; }

  // The text form: "800A" for the bytes 0x80 0x0A.
  std::string to_string() const;
  // "FractionalIndex([128, 10])"
  std::string debug_string() const;

  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b) {
    if (!a.shared_ && !b.shared_) return a.size_ == b.size_ && std::memcmp(a.inline_, b.inline_, kInline) == 0;
    return a.compare(b) == 0;
  }
  friend std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b) {
    if (!a.shared_ && !b.shared_) {
      // The bytes past an inline key's end are zero, so comparing the
      // buffers as big-endian words and then the sizes puts a proper prefix
      // first, as the byte order does.
      for (size_t w = 0; w < kInline; w += 8) {
        const uint64_t x = word(a.inline_ + w), y = word(b.inline_ + w);
        if (x != y) return x <=> y;
      }
      return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
  }

 private:
  static uint64_t word(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  int compare(const FractionalIndex& other) const;
  const uint8_t* data() const { return shared_ ? heap_.get() : inline_; }
  // A key of these bytes over a buffer `owner` keeps alive.
  static FractionalIndex over(std::shared_ptr<const uint8_t[]> owner, size_t size);
  void copy_from(const FractionalIndex& o) {
    size_ = o.size_;
    shared_ = o.shared_;
    if (shared_) {
      new (&heap_) std::shared_ptr<const uint8_t[]>(o.heap_);
    } else {
      std::memcpy(inline_, o.inline_, kInline);
    }
  }
  // An inline key is copied and left as it is.
  void take_from(FractionalIndex& o) noexcept {
    size_ = o.size_;
    shared_ = o.shared_;
    if (shared_) {
      new (&heap_) std::shared_ptr<const uint8_t[]>(std::move(o.heap_));
      o.release();
      o.size_ = 0;
    } else {
      std::memcpy(inline_, o.inline_, kInline);
    }
  }
  // Leaves the empty inline key's zero bytes.
  void release() noexcept {
    if (!shared_) return;
    heap_.~shared_ptr();
    std::memset(inline_, 0, kInline);
    shared_ = false;
  }

  // Inline, the bytes past size_ are zero.
  union {
    uint8_t inline_[kInline] = {};
    std::shared_ptr<const uint8_t[]> heap_;  // exactly when shared_
  };
  size_t size_ : 63 = 0;
  size_t shared_ : 1 = 0;
};

}  // namespace kelp

#endif  // KELP_FRACTIONAL_INDEX_FRACTIONAL_INDEX_H_
