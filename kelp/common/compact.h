// The compact byte primitives: the single implementation of the building
// blocks every compact engine form is made of (values, container ids,
// version vectors, frontiers, the compact record encoding of the columnar
// layer). Writers append to a std::string or a std::vector<uint8_t>; the
// reader is a strict, bounds-checked cursor over borrowed bytes.
//
//   uleb128   unsigned LEB128: 7 bits per byte, least significant group
//             first, high bit set on every byte but the last. Writers emit
//             the shortest form; readers accept over-long forms within the
//             type's limit: 32-bit values at most 5 bytes (5th byte <= 0x0F),
//             64-bit values at most 10 bytes (10th byte 0x00 or 0x01).
//   sleb128   signed LEB128 (shortest form), for callers that need it.
//   zigzag    (v << 1) ^ (v >> 63) (or >> 31 for 32-bit), then uleb128.
//   f64       IEEE 754 binary64, 8 bytes little-endian.
//   bytes     uleb128 length, then that many bytes.
//   str       uleb128 length, then that many bytes of UTF-8 (checked).
//
// Decoders that size containers from a declared count call reserve_hint():
// it never promises more than about 1 MiB ahead of the data.
#ifndef KELP_COMMON_COMPACT_H_
#define KELP_COMMON_COMPACT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/base/utf8.h"

namespace kelp {

// Why a compact write or read failed, in the encoding's fixed order (callers
// report a kind by its number). The readers here give UnexpectedEnd,
// BadVarint, BadBool, BadUtf8, BadOptionTag, BadVariant, ReaderCustom (a
// record's own reader refused the input) and TooDeep; the other kinds
// belong to writers and readers this engine does not have.
enum class CompactError : uint8_t {
  Unsupported,
  Unimplemented,
  BufferFull,
  UnknownLength,
  UnexpectedEnd,  // input ended inside a value or before a declared run
  BadVarint,      // LEB128 longer than its type allows, or bits beyond it
  BadBool,        // a bool byte other than 0 or 1
  BadChar,
  BadUtf8,       // text bytes that are not valid UTF-8
  BadOptionTag,  // an optional's tag byte other than 0 or 1
  BadVariant,    // a variant number out of range
  BadEncoding,
  BadChecksum,
  WriterCustom,
  ReaderCustom,  // a record-level failure (too few fields, column report)
  TextCollect,
  TooDeep,  // nesting deeper than the reader allows
};

// "UnexpectedEnd", "BadVarint", ...: the kind's name (its diagnostic form).
const char* compact_error_name(CompactError e);

template <typename T>
using CompactResult = Result<T, CompactError>;

// Up-front reservation caps, in elements (about 1 MiB each).
inline constexpr size_t kReserveBytes = 1 << 20;
inline constexpr size_t kReserveValues = 65536;      // 16-byte elements
inline constexpr size_t kReserveMapEntries = 26214;  // 40-byte entries
inline constexpr size_t kReserveStrings = 131072;    // 8-byte elements

// min(count, cap): how much to reserve for a declared count.
inline size_t capped_reserve(uint64_t count, size_t cap) { return count < cap ? static_cast<size_t>(count) : cap; }

inline uint64_t zigzag_encode(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }
inline uint32_t zigzag_encode32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
inline int32_t zigzag_decode32(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1)); }

// ---- Writers. Buf is std::string or std::vector<uint8_t>. ----

template <typename Buf>
inline void write_u8(Buf& out, uint8_t b) {
  out.push_back(static_cast<typename Buf::value_type>(b));
}

template <typename Buf>
inline void write_raw(Buf& out, const void* p, size_t n) {
  const auto* b = static_cast<const typename Buf::value_type*>(p);
  out.insert(out.end(), b, b + n);
}

// Appends `v` as shortest unsigned LEB128; returns the bytes written.
template <typename Buf>
inline size_t write_uleb128(Buf& out, uint64_t v) {
  size_t n = 0;
  do {  // byte by byte: cheaper than a range insert for these few bytes
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<typename Buf::value_type>(b));
    ++n;
  } while (v != 0);
  return n;
}

// Appends `v` as shortest signed LEB128; returns the bytes written.
template <typename Buf>
inline size_t write_sleb128(Buf& out, int64_t v) {
  uint8_t tmp[10] = {};
  size_t n = 0;
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;  // arithmetic shift keeps the sign
    bool last = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!last) b |= 0x80;
    tmp[n++] = b;
    if (last) break;
  }
  write_raw(out, tmp, n);
  return n;
}

// The names the value code uses for the two writers: (value, buffer).
template <typename Buf>
inline size_t leb128_write_unsigned(uint64_t v, Buf& out) {
  return write_uleb128(out, v);
}
template <typename Buf>
inline size_t leb128_write_signed(int64_t v, Buf& out) {
  return write_sleb128(out, v);
}

template <typename Buf>
inline void write_zigzag(Buf& out, int64_t v) {
  write_uleb128(out, zigzag_encode(v));
}
template <typename Buf>
inline void write_zigzag32(Buf& out, int32_t v) {
  write_uleb128(out, zigzag_encode32(v));
}

template <typename Buf>
inline void write_u32_le(Buf& out, uint32_t v) {
  uint8_t b[4] = {};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write_raw(out, b, 4);
}
template <typename Buf>
inline void write_u64_le(Buf& out, uint64_t v) {
  uint8_t b[8] = {};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write_raw(out, b, 8);
}
template <typename Buf>
inline void write_u32_be(Buf& out, uint32_t v) {
  uint8_t b[4] = {};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  write_raw(out, b, 4);
}
template <typename Buf>
inline void write_u64_be(Buf& out, uint64_t v) {
  uint8_t b[8] = {};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  write_raw(out, b, 8);
}
template <typename Buf>
inline void write_f64_le(Buf& out, double d) {
  write_u64_le(out, std::bit_cast<uint64_t>(d));
}

// uleb128 length, then the bytes.
template <typename Buf>
inline void write_len_bytes(Buf& out, const void* p, size_t n) {
  write_uleb128(out, n);
  write_raw(out, p, n);
}
template <typename Buf>
inline void write_len_bytes(Buf& out, std::span<const uint8_t> b) {
  write_len_bytes(out, b.data(), b.size());
}
// uleb128 byte length, then the UTF-8 bytes.
template <typename Buf>
inline void write_str(Buf& out, std::string_view s) {
  write_len_bytes(out, s.data(), s.size());
}

// ---- Reader ----

// A cursor over borrowed bytes: the position and the end. A bounded section
// (a column or a record field with its own end) is a reader made by take().
// Every read checks
// the bounds first and fails with UnexpectedEnd rather than reading past the
// end; a failed read may leave the position anywhere up to the end, so the
// caller abandons the whole decode. Views it returns point into the input
// and are valid as long as the input bytes are.
class CompactReader {
 public:
  CompactReader() = default;
  CompactReader(const uint8_t* data, size_t n) : p_(data), end_(data + n), begin_(data) {}
  explicit CompactReader(std::span<const uint8_t> b) : CompactReader(b.data(), b.size()) {}
  explicit CompactReader(std::string_view s) : CompactReader(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  std::span<const uint8_t> rest() const { return {p_, remaining()}; }

  CompactResult<uint8_t> read_u8() {
    if (p_ == end_) return CompactError::UnexpectedEnd;
    return *p_++;
  }
  // One byte, 0 or 1; other bytes are BadBool.
  CompactResult<bool> read_bool();
  // Unsigned LEB128 of at most 5 bytes, the 5th at most 0x0F. (Most values
  // in stored data take one byte: that case is inline.)
  [[gnu::always_inline]] CompactResult<uint32_t> read_leb128_u32() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    return read_leb128_u32_slow();
  }
  // Unsigned LEB128 of at most 10 bytes, the 10th 0x00 or 0x01.
  [[gnu::always_inline]] CompactResult<uint64_t> read_leb128_u64() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    return read_leb128_u64_slow();
  }
  // Signed LEB128 of at most 10 bytes.
  CompactResult<int64_t> read_leb128_i64();
  CompactResult<int32_t> read_zigzag32();  // read_leb128_u32, then zigzag
  CompactResult<int64_t> read_zigzag64();  // read_leb128_u64, then zigzag

  CompactResult<uint32_t> read_u32_le();
  CompactResult<uint64_t> read_u64_le();
  CompactResult<uint32_t> read_u32_be();
  CompactResult<uint64_t> read_u64_be();
  CompactResult<double> read_f64_le();

  // The next n bytes, without copying.
  CompactResult<std::span<const uint8_t>> read_bytes(uint64_t n) {
    if (n > remaining()) return CompactError::UnexpectedEnd;
    std::span<const uint8_t> out(p_, static_cast<size_t>(n));
    p_ += n;
    return out;
  }
  // uleb128 (64-bit) length, then that many bytes.
  CompactResult<std::span<const uint8_t>> read_len_bytes();
  // uleb128 (64-bit) length, then that many bytes of UTF-8 (else BadUtf8).
  // Short ASCII text, the common case, is checked inline.
  [[gnu::always_inline]] CompactResult<std::string_view> read_str() {
    KELP_ASSIGN_OR_RETURN(uint64_t n, read_leb128_u64());
    if (n > remaining()) return CompactError::UnexpectedEnd;
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    if (s.size() <= 16 && short_ascii(reinterpret_cast<const uint8_t*>(s.data()), s.size())) return s;
    if (!is_valid_utf8(s)) return CompactError::BadUtf8;
    return s;
  }
  // A reader over the next n bytes (a bounded section); this one skips them.
  CompactResult<CompactReader> take(uint64_t n) {
    if (n > remaining()) return CompactError::UnexpectedEnd;
    CompactReader sub(p_, static_cast<size_t>(n));
    p_ += n;
    return sub;
  }

  // Elements to reserve for a declared `count` of elements of `elem_size`
  // bytes: 0 when fewer than `count` bytes remain (every element takes at
  // least one byte, so the count is false), else min(count, 1 MiB /
  // elem_size).
  size_t reserve_hint(uint64_t count, size_t elem_size) const {
    if (count > remaining()) return 0;
    size_t cap = kReserveBytes / (elem_size ? elem_size : 1);
    return capped_reserve(count, cap ? cap : 1);
  }

 private:
  // Whether the n <= 16 bytes at p are all ASCII: two overlapping loads
  // of a word (or of half a word) rather than a loop.
  [[gnu::always_inline]] static bool short_ascii(const uint8_t* p, size_t n) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      return ((a | b) & 0x8080808080808080ull) == 0;
    }
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return ((a | b) & 0x80808080u) == 0;
    }
    return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
  }
  CompactResult<uint32_t> read_leb128_u32_slow();
  CompactResult<uint64_t> read_leb128_u64_slow();
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* begin_ = nullptr;
};

}  // namespace kelp

#endif  // KELP_COMMON_COMPACT_H_
