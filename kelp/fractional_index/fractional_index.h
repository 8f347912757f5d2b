// FractionalIndex: the key that orders a tree node among its siblings. A new
// key sorts before, after or between existing ones, so placing a node never
// renumbers its siblings.
//
// A key is an immutable byte string shared by reference count. Keys compare
// as unsigned bytes, a proper prefix before the longer key. Every generated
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
#include <memory>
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
  FractionalIndex() = default;

  // The single byte 0x80, one instance per process.
  static const FractionalIndex& default_();
  // A key holding exactly these bytes (decoded keys).
  static FractionalIndex from_vec(std::vector<uint8_t> bytes);
  static FractionalIndex from_bytes(std::span<const uint8_t> bytes);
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

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<uint8_t> to_vec() const { return {data_.get(), data_.get() + size_}; }

  // The text form: "800A" for the bytes 0x80 0x0A.
  std::string to_string() const;
  // "FractionalIndex([128, 10])"
  std::string debug_string() const;

  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b) {
    return a.compare(b) <=> 0;
  }

 private:
  int compare(const FractionalIndex& other) const;

  std::shared_ptr<const uint8_t[]> data_;  // null for the empty key
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_FRACTIONAL_INDEX_FRACTIONAL_INDEX_H_
