// Run-length column strategies: Rle (any value), DeltaRle (differences of
// integers, grouped like Rle) and BoolRle (alternating run lengths).
//
// Rle column bytes: groups, back to back, nothing else.
//   group := header body
//   header   signed count c, zigzag over 64 bits, then LEB128
//            c > 0: run group, body = one value standing for c copies
//            c < 0: literal group, body = -c values
//            c = 0: invalid
//   value    u8: the byte; u32/u64: LEB128; i128 (DeltaRle): zigzag LEB128
// DeltaRle column bytes: the Rle bytes of the i128 differences between
//   successive values (the first value's difference is to 0).
// BoolRle column bytes: LEB128 run lengths (not zigzag), alternately of false
//   and true values, starting with false (a column starting with true begins
//   with a 0 length). An empty column has no bytes.
//
// Decoders give values one at a time (`next`), a whole column (`decode`) or
// exactly n values from the front of a longer stream (`decode_n`, which also
// hands back the unread rest). Group counts above kMaxRleCount are refused.
#ifndef KELP_COLUMNAR_RLE_H_
#define KELP_COLUMNAR_RLE_H_

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelp/columnar/column_reader.h"
#include "kelp/columnar/column_writer.h"
#include "kelp/columnar/columnar_error.h"

namespace kelp {

inline constexpr uint64_t kMaxRleCount = 1000000000;
// The most values one decode materialises. A run header costs a few bytes
// whatever count it states, so without this bound a small hostile column
// could demand gigabytes.
inline constexpr uint64_t kMaxDecodedValues = uint64_t{1} << 24;

inline ColumnarError too_many_values(uint64_t n) {
  return ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(n));
}

// How many elements of T a decoder reserves before reading a stated count:
// never more than 1 MiB worth.
template <typename T>
inline size_t column_reserve(uint64_t n) {
  return capped_reserve(n, kReserveBytes / sizeof(T));
}

std::string i128_to_string(i128 v);

// The element form of each value type of an Rle column.
template <typename T>
struct RleElement;
template <>
struct RleElement<uint8_t> {
  static void write(ColumnWriter& w, uint8_t v) { write_u8(w, v); }
  static Result<uint8_t, CompactError> read(ColumnReader& r) { return read_u8(r); }
};
template <>
struct RleElement<uint32_t> {
  static void write(ColumnWriter& w, uint32_t v) { write_uleb128(w, v); }
  static Result<uint32_t, CompactError> read(ColumnReader& r) { return read_varint_u32(r); }
};
template <>
struct RleElement<uint64_t> {
  static void write(ColumnWriter& w, uint64_t v) { write_uleb128(w, v); }
  static Result<uint64_t, CompactError> read(ColumnReader& r) { return read_varint_u64(r); }
};
template <>
struct RleElement<i128> {
  static void write(ColumnWriter& w, i128 v) { write_zigzag_i128(w, v); }
  static Result<i128, CompactError> read(ColumnReader& r) { return read_varint_i128(r); }
};

// A LEB128 value of at most nine bytes (below 2^63) at [p, end), the form
// the encoders write, read in place: p moves past it. False, p unmoved, for
// a longer or a cut one.
inline bool read_short_leb128(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  uint64_t w = 0;
  for (unsigned i = 0; i < 9 && p + i < end; ++i) {
    const uint8_t b = p[i];
    w |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      p += i + 1;
      v = w;
      return true;
    }
  }
  return false;
}

// An element of at most nine bytes (four for u32, whose fifth byte has a
// limit) read in place, the common case; false with the reader unmoved for
// a longer or a cut one, which the general read then takes (and reports).
// The bits of a LEB128 value of at most `max_bytes` bytes, read in place;
// false with the reader unmoved for a longer or a cut one. The loop of
// read_short_leb128 over the reader's indexes: in the table decoders'
// loops that takes fewer instructions than the pointer form, and in the
// step readers' loops the pointer form does.
[[gnu::always_inline]] inline bool read_leb128_in_place(ColumnReader& r, uint64_t max_bytes, uint64_t& w) {
  const uint64_t avail = std::min<uint64_t>(max_bytes, r.end - r.pos);
  w = 0;
  for (uint64_t i = 0; i < avail; ++i) {
    const uint8_t b = r.data[r.pos + i];
    w |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      r.pos += i + 1;
      return true;
    }
  }
  return false;
}

template <typename Elem>
inline bool read_rle_elem_in_place(ColumnReader& r, Elem& v) {
  if constexpr (std::is_same_v<Elem, uint8_t>) {
    if (r.pos >= r.end) return false;
    v = r.data[r.pos++];
    return true;
  } else {
    uint64_t w;
    if (!read_leb128_in_place(r, std::is_same_v<Elem, uint32_t> ? 4 : 9, w)) return false;
    if constexpr (std::is_same_v<Elem, i128>) {
      v = static_cast<i128>(w >> 1) ^ -static_cast<i128>(w & 1);
    } else {
      v = static_cast<Elem>(w);
    }
    return true;
  }
}

// Next value, end of column (nullopt), or error.
template <typename T>
using StepResult = Result<std::optional<T>, ColumnarError>;

template <typename T>
class AnyRleEncoder {
 public:
  void append(const T& x) {
    switch (state_) {
      case Empty:
        value_ = x;
        state_ = LoneVal;
        break;
      case LoneVal:
        if (x == value_) {
          count_ = 2;
          state_ = Run;
        } else {
          literal_.assign(1, value_);
          value_ = x;
          state_ = LiteralRun;
        }
        break;
      case Run:
        if (x == value_) {
          ++count_;
        } else {
          write_run();
          value_ = x;
          state_ = LoneVal;
        }
        break;
      case LiteralRun:
        if (x == value_) {
          write_literal(false);
          count_ = 2;
          state_ = Run;
        } else {
          literal_.push_back(value_);
          value_ = x;
        }
        break;
    }
  }

  // Writes what is pending and hands over the column bytes. Call once.
  ColumnWriter finish() {
    write_pending(out_);
    return std::move(out_);
  }
  // As finish(), the column appended to `out`: a column of one group then
  // goes there directly. Call once.
  void finish_into(ColumnWriter& out) {
    out.insert(out.end(), out_.begin(), out_.end());
    write_pending(out);
  }
  // What append(x) then finish_into(out) write, without an encoder.
  static void write_lone(ColumnWriter& out, const T& x) {
    write_zigzag(out, -1);
    RleElement<T>::write(out, x);
  }

 private:
  enum State { Empty, LoneVal, Run, LiteralRun };
  void write_pending(ColumnWriter& out) {
    switch (state_) {
      case Empty: break;
      case LoneVal: write_lone(out, value_); break;
      case Run: write_run(out); break;
      case LiteralRun: write_literal(true, out); break;
    }
    state_ = Empty;
  }
  void write_run() { write_run(out_); }
  void write_run(ColumnWriter& out) {
    write_zigzag(out, static_cast<int64_t>(count_));
    RleElement<T>::write(out, value_);
  }
  // The literal list, followed by the last value when `with_last`.
  void write_literal(bool with_last) { write_literal(with_last, out_); }
  void write_literal(bool with_last, ColumnWriter& out) {
    int64_t k = static_cast<int64_t>(literal_.size()) + (with_last ? 1 : 0);
    write_zigzag(out, -k);
    for (const T& v : literal_) RleElement<T>::write(out, v);
    if (with_last) RleElement<T>::write(out, value_);
    literal_.clear();
  }

  ColumnWriter out_;
  State state_ = Empty;
  T value_{};
  uint64_t count_ = 0;
  std::vector<T> literal_;
};

template <typename T>
class AnyRleDecoder {
 public:
  explicit AnyRleDecoder(ByteView bytes) : r_(bytes) {}

  // One group: `count` values, listed one by one (`literal`) or all equal
  // to `run_value`.
  struct Group {
    uint64_t count = 0;
    bool literal = false;
    T run_value{};
  };

  // Reads the next group header (and a run group's value); nullopt at the
  // end of the column. With `strict_header` (lazily decoded tables) only an
  // unexpected end ends the column and a bad varint header is an error;
  // otherwise any unreadable header ends it.
  Result<std::optional<Group>, ColumnarError> next_group(bool strict_header) {
    auto h = read_varint_u64(r_);
    if (!h.ok()) {
      if (strict_header && h.error() == CompactError::BadVarint) return ColumnarError::serialize(h.error());
      return std::optional<Group>();
    }
    uint64_t u = *h;
    Group g;
    if (u == 0) return ColumnarError::rle_decode("Invalid count");
    if (u & 1) {  // negative: a literal group of (u >> 1) + 1 values
      g.count = (u >> 1) + 1;
      g.literal = true;
      if (g.count > kMaxRleCount) return too_large(g.count);
    } else {
      g.count = u >> 1;
      if (g.count > kMaxRleCount) return too_large(g.count);
      KELP_ASSIGN_OR_RETURN_MAP(g.run_value, RleElement<T>::read(r_), ColumnarError::serialize);
    }
    return std::optional<Group>(g);
  }

  // One value of the current literal group, read in place: false (nothing
  // read) when read_literal must take it.
  bool read_literal_in_place(T& v) { return read_rle_elem_in_place(r_, v); }
  // One value of the current literal group.
  Result<T, ColumnarError> read_literal() {
    T v{};
    if (read_rle_elem_in_place(r_, v)) return v;
    KELP_ASSIGN_OR_RETURN_MAP(v, RleElement<T>::read(r_), ColumnarError::serialize);
    return v;
  }

  // The next value or the end (see next_group for `strict_header`).
  StepResult<T> next(bool strict_header = false) {
    if (remaining_ == 0) {
      KELP_ASSIGN_OR_RETURN(std::optional<Group> g, next_group(strict_header));
      if (!g) return std::optional<T>();
      remaining_ = g->count;
      literal_ = g->literal;
      run_value_ = g->run_value;
    }
    --remaining_;
    if (literal_) {
      KELP_ASSIGN_OR_RETURN(T v, read_literal());
      return std::optional<T>(v);
    }
    return std::optional<T>(run_value_);
  }

  // Appends at most `max` further values (a run group in one step); false
  // at the end of the column. Refuses to hold more than kMaxDecodedValues.
  Result<bool, ColumnarError> fill(std::vector<T>& out, uint64_t max) {
    if (remaining_ == 0) {
      KELP_ASSIGN_OR_RETURN(std::optional<Group> g, next_group(false));
      if (!g) return false;
      remaining_ = g->count;
      literal_ = g->literal;
      run_value_ = g->run_value;
    }
    uint64_t take = std::min(remaining_, max);
    if (out.size() + take > kMaxDecodedValues) return too_many_values(out.size() + take);
    if (literal_) {
      for (uint64_t i = 0; i < take; ++i) {
        T v{};
        if (!read_literal_in_place(v)) {
          KELP_ASSIGN_OR_RETURN(v, read_literal());
        }
        out.push_back(v);
      }
    } else {
      out.insert(out.end(), take, run_value_);
    }
    remaining_ -= take;
    return true;
  }

  // Every value of the column.
  static Result<std::vector<T>, ColumnarError> decode(ByteView bytes) {
    AnyRleDecoder d(bytes);
    std::vector<T> out;
    for (;;) {
      KELP_ASSIGN_OR_RETURN(bool more, d.fill(out, ~uint64_t{0}));
      if (!more) return out;
    }
  }

  // Exactly n values from the front of `stream`, and the unread rest.
  static Result<std::pair<std::vector<T>, ByteView>, ColumnarError> decode_n(ByteView stream, uint64_t n) {
    std::vector<T> out;
    KELP_ASSIGN_OR_RETURN(ByteView rest, decode_n_into(stream, n, out));
    return std::make_pair(std::move(out), rest);
  }
  // The same into `out` (cleared first, its storage reused); the rest.
  static Result<ByteView, ColumnarError> decode_n_into(ByteView stream, uint64_t n, std::vector<T>& out) {
    AnyRleDecoder d(stream);
    out.clear();
    out.reserve(column_reserve<T>(n));
    while (out.size() < n) {
      KELP_ASSIGN_OR_RETURN(bool more, d.fill(out, n - out.size()));
      if (!more) return ColumnarError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) + ")");
    }
    return column_reader_rest(d.r_);
  }

  const ColumnReader& reader() const { return r_; }

 private:
  template <typename N>
  static ColumnarError too_large(N n) {
    return ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(n));
  }

  ColumnReader r_;
  uint64_t remaining_ = 0;
  bool literal_ = false;
  T run_value_{};
};

// Signed 128-bit addition and subtraction that stop at the bounds.
inline i128 i128_max() { return static_cast<i128>(~static_cast<u128>(0) >> 1); }
inline i128 i128_min() { return -i128_max() - 1; }
inline i128 sat_add(i128 a, i128 b) {
  if (b > 0 && a > i128_max() - b) return i128_max();
  if (b < 0 && a < i128_min() - b) return i128_min();
  return a + b;
}
inline i128 sat_sub(i128 a, i128 b) {
  if (b < 0 && a > i128_max() + b) return i128_max();
  if (b > 0 && a < i128_min() + b) return i128_min();
  return a - b;
}

// Integer types a DeltaRle column holds.
template <typename T>
inline bool fits_i128(i128 v) {
  return v >= static_cast<i128>(std::numeric_limits<T>::min()) && v <= static_cast<i128>(std::numeric_limits<T>::max());
}

template <typename T>
class DeltaRleEncoder {
 public:
  void append(T x) {
    i128 v = static_cast<i128>(x);
    rle_.append(sat_sub(v, previous_));
    previous_ = v;
  }
  ColumnWriter finish() { return rle_.finish(); }
  void finish_into(ColumnWriter& out) { rle_.finish_into(out); }
  // What append(x) then finish_into(out) write, without an encoder.
  static void write_lone(ColumnWriter& out, T x) { AnyRleEncoder<i128>::write_lone(out, static_cast<i128>(x)); }

 private:
  AnyRleEncoder<i128> rle_;
  i128 previous_ = 0;
};

template <typename T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(ByteView bytes) : rle_(bytes) {}

  StepResult<T> next(bool strict_header = false) {
    KELP_ASSIGN_OR_RETURN(std::optional<i128> d, rle_.next(strict_header));
    if (!d) return std::optional<T>();
    absolute_ = sat_add(absolute_, *d);
    if (!fits_i128<T>(absolute_))
      return ColumnarError::rle_decode(i128_to_string(absolute_) + " cannot be safely converted from i128");
    return std::optional<T>(static_cast<T>(absolute_));
  }

  static Result<std::vector<T>, ColumnarError> decode(ByteView bytes) {
    AnyRleDecoder<i128> d(bytes);
    std::vector<T> out;
    i128 a = 0;
    for (;;) {
      KELP_ASSIGN_OR_RETURN(auto g, d.next_group(false));
      if (!g) return out;
      uint64_t c = g->count;
      if (out.size() + c > kMaxDecodedValues) return too_many_values(out.size() + c);
      for (uint64_t i = 0; i < c; ++i) {
        i128 diff = g->run_value;
        if (g->literal && !d.read_literal_in_place(diff)) {
          KELP_ASSIGN_OR_RETURN(diff, d.read_literal());
        }
        a = sat_add(a, diff);
        if (!fits_i128<T>(a))
          return ColumnarError::rle_decode(i128_to_string(a) + " cannot be safely converted from i128");
        out.push_back(static_cast<T>(a));
      }
    }
  }

 private:
  AnyRleDecoder<i128> rle_;
  i128 absolute_ = 0;
};

// Common-form step readers: a DeltaRle or BoolRle column read one value at
// a time with no error to carry, for a caller that reads many columns in
// step (a snapshot's id tables). They take only the form the encoders
// write: varints of at most nine bytes, running values that fit T and 63
// bits, at most kMaxDecodedValues values, no byte after the last value.
// next() is false at the end of the column (done() then true) or off the
// common form (done() false from then on); the caller then reads the column
// again with the general decoder, which takes every column it can and
// reports the rest. What a step reader reads up to done(), the general
// decoder reads alike.
template <typename T>
class DeltaRleSteps {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);

 public:
  explicit DeltaRleSteps(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}
  // The next value, or false (see above). Inlined: the point is a step of a
  // few instructions in the caller's loop.
  [[gnu::always_inline]] bool next(T& out) {
    if (left_ == 0 && !group()) return false;
    --left_;
    int64_t d = run_;
    if (literal_ && !zigzag(d)) return off();
    if (__builtin_add_overflow(acc_, d, &acc_) || acc_ < kLo || acc_ > kHi) return off();
    out = static_cast<T>(acc_);
    return true;
  }
  // Every value read, no byte left, nothing off the common form.
  bool done() const { return left_ == 0 && p_ == end_ && !off_; }

 private:
  static constexpr int64_t kLo = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  static constexpr int64_t kHi =
      static_cast<int64_t>(std::min<uint64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int64_t>::max()));
  bool off() {
    off_ = true;
    return false;
  }
  [[gnu::always_inline]] bool zigzag(int64_t& d) {
    uint64_t w;
    if (!read_short_leb128(p_, end_, w)) return false;
    d = zigzag_decode(w);
    return true;
  }
  [[gnu::always_inline]] bool group() {
    if (p_ == end_) return false;  // the end of the column
    uint64_t u;
    if (!read_short_leb128(p_, end_, u) || u == 0) return off();
    literal_ = (u & 1) != 0;
    left_ = literal_ ? (u >> 1) + 1 : u >> 1;
    if (left_ > kMaxDecodedValues - taken_) return off();
    taken_ += left_;
    run_ = 0;
    return literal_ || zigzag(run_) || off();
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t left_ = 0;   // values left in the current group
  uint64_t taken_ = 0;  // values the groups so far stated
  bool literal_ = false;
  bool off_ = false;  // met something off the common form
  int64_t run_ = 0;   // a run group's difference
  int64_t acc_ = 0;   // the last value
};

class BoolRleEncoder {
 public:
  void append(bool b) {
    if (b == last_) {
      ++count_;
    } else {
      write_uleb128(out_, count_);
      last_ = b;
      count_ = 1;
    }
  }
  ColumnWriter finish() {
    if (count_ > 0) write_uleb128(out_, count_);
    count_ = 0;
    return std::move(out_);
  }
  // As finish(), the column appended to `out`. Call once.
  void finish_into(ColumnWriter& out) {
    out.insert(out.end(), out_.begin(), out_.end());
    if (count_ > 0) write_uleb128(out, count_);
    count_ = 0;
  }

 private:
  ColumnWriter out_;
  bool last_ = false;
  uint64_t count_ = 0;
};

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(ByteView bytes) : r_(bytes) {}

  // For lazily decoded tables: a run length with a bad 10th byte is an error.
  StepResult<bool> next() { return step(true); }
  // Under decode and decode_n: any unreadable run length ends the column.
  StepResult<bool> try_next() { return step(false); }

  static Result<std::vector<bool>, ColumnarError> decode(ByteView bytes);
  static Result<std::pair<std::vector<bool>, ByteView>, ColumnarError> decode_n(ByteView stream, uint64_t n);
  // decode_n into `out` (cleared first, its storage reused); the rest.
  static Result<ByteView, ColumnarError> decode_n_into(ByteView stream, uint64_t n, std::vector<bool>& out);

 private:
  StepResult<bool> step(bool strict);

  ColumnReader r_;
  uint64_t remaining_ = 0;
  bool value_ = true;  // inverted before each run, so the first run is false
};

// BoolRle's common-form step reader (see DeltaRleSteps).
class BoolRleSteps {
 public:
  explicit BoolRleSteps(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}
  // The next value, or false (see DeltaRleSteps).
  [[gnu::always_inline]] bool next(bool& out) {
    while (left_ == 0) {
      if (p_ == end_) return false;  // the end of the column
      uint64_t n;
      if (!read_short_leb128(p_, end_, n) || n > kMaxDecodedValues - taken_) return off();
      taken_ += n;
      left_ = n;
      value_ = !value_;
    }
    --left_;
    out = value_;
    return true;
  }
  // Every value read, no byte left, nothing off the common form.
  bool done() const { return left_ == 0 && p_ == end_ && !off_; }

 private:
  bool off() {
    off_ = true;
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t left_ = 0;   // values left in the current run
  uint64_t taken_ = 0;  // values the runs so far stated
  bool value_ = true;   // inverted before each run, so the first run is false
  bool off_ = false;    // met something off the common form
};

// Column functions: a strategy joined to the record framing (length-prefixed
// column bytes).
template <typename T>
void encode_rle_column(const std::vector<T>& values, ColumnWriter& out) {
  AnyRleEncoder<T> e;
  for (const T& v : values) e.append(v);
  ColumnWriter bytes = e.finish();
  write_len_bytes(out, bytes.data(), bytes.size());
}
template <typename T>
void encode_delta_rle_column(const std::vector<T>& values, ColumnWriter& out) {
  DeltaRleEncoder<T> e;
  for (const T& v : values) e.append(v);
  ColumnWriter bytes = e.finish();
  write_len_bytes(out, bytes.data(), bytes.size());
}
void encode_bool_rle_column(const std::vector<bool>& values, ColumnWriter& out);

// write_column: appends a finished column as its length and bytes, or hands
// back the strategy's failure; nothing is appended then.
inline Result<void, ColumnarError> write_column(ColumnWriter& out, Result<ColumnWriter, ColumnarError> column) {
  KELP_ASSIGN_OR_RETURN(ColumnWriter bytes, std::move(column));
  write_len_bytes(out, bytes.data(), bytes.size());
  return {};
}

// read_column: one length-prefixed column decoded with `decode` over exactly
// its own bytes. A strategy failure writes the diagnostic line and becomes
// ReaderCustom.
template <typename T, typename Decode>
Result<T, CompactError> read_column(ColumnReader& r, Decode decode) {
  KELP_ASSIGN_OR_RETURN(uint64_t len, read_varint_u64(r));
  KELP_ASSIGN_OR_RETURN(ByteView bytes, column_reader_take(r, len));
  KELP_ASSIGN_OR_RETURN_MAP(T col, decode(bytes), reported_column_error);
  return col;
}

template <typename T>
Result<std::vector<T>, CompactError> decode_rle_column(ColumnReader& r) {
  return read_column<std::vector<T>>(r, [](ByteView b) { return AnyRleDecoder<T>::decode(b); });
}
template <typename T>
Result<std::vector<T>, CompactError> decode_delta_rle_column(ColumnReader& r) {
  return read_column<std::vector<T>>(r, [](ByteView b) { return DeltaRleDecoder<T>::decode(b); });
}
Result<std::vector<bool>, CompactError> decode_bool_rle_column(ColumnReader& r);

}  // namespace kelp

#endif  // KELP_COLUMNAR_RLE_H_
