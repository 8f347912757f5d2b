// Columnar tables and records.
//
//   record         varint n (declared field count), field 1 .. field n
//   table field    varint m (declared column count), column 1 .. column m
//   column         varint L, L bytes of the column's strategy encoding
//   plain column   varint L, L bytes: varint k, then k values
//   byte string    varint L, L bytes
//   sequence       varint k, k elements in the compact record encoding
//
// No row count is written: a reader zips the columns, and the shortest one
// sets the number of rows (surplus values are dropped). A count smaller than
// declared fails with ReaderCustom; counts above it are neither checked nor
// skipped. A column whose strategy fails writes one "Column Deserialize
// Error: " line to standard error and fails the read with ReaderCustom.
//
// Memory: a run group states its count, so a few bytes can claim millions
// of rows. Eager reads first measure every column (a run group is counted,
// not expanded); a table whose shortest column holds more rows than its
// caller allows (what the rest of its input can hold) or than
// kMaxDecodedValues is refused before a row is built. Otherwise the rows are
// allocated once and filled column by column.
#ifndef KELP_COLUMNAR_COLUMNAR_TABLE_H_
#define KELP_COLUMNAR_COLUMNAR_TABLE_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelp/columnar/column_reader.h"
#include "kelp/columnar/column_writer.h"
#include "kelp/columnar/columnar_error.h"
#include "kelp/columnar/rle.h"

namespace kelp {

template <typename M>
struct MemberTraits;
template <typename R, typename F>
struct MemberTraits<F R::*> {
  using Row = R;
  using Field = F;
};

// Walks a whole Rle column without expanding run groups; the number of
// values, or the first error a value-by-value decode would meet.
template <typename T>
Result<uint64_t, ColumnarError> measure_rle(ByteView bytes) {
  AnyRleDecoder<T> d(bytes);
  uint64_t n = 0;
  for (;;) {
    KELP_ASSIGN_OR_RETURN(auto g, d.next_group(false));
    if (!g) return n;
    if (g->literal) {
      for (uint64_t i = 0; i < g->count; ++i) {
        T v{};
        if (!d.read_literal_in_place(v)) KELP_TRY(d.read_literal());
      }
    }
    n += g->count;
  }
}

// How the next group header of a column reads, as
// AnyRleDecoder::next_group(false) reads it: unreadable (the end of the
// column), zero (which no measure accepts), or a group, whose kind and
// count are set.
enum class GroupHeader { kEnd, kZero, kGroup };
[[gnu::always_inline]] inline GroupHeader read_group_header(ColumnReader& r, bool& literal, uint64_t& count) {
  uint64_t u;
  if (r.pos < r.end && r.data[r.pos] < 0x80) {
    u = r.data[r.pos++];
  } else {
    auto header = read_varint_u64(r);
    if (!header.ok()) return GroupHeader::kEnd;
    u = *header;
  }
  if (u == 0) return GroupHeader::kZero;
  literal = (u & 1) != 0;
  count = literal ? (u >> 1) + 1 : u >> 1;
  return GroupHeader::kGroup;
}

// One zigzag value of at most 9 bytes, in 64 bits; false (nothing read)
// for a longer or cut-short one.
[[gnu::always_inline]] inline bool read_zigzag_i64_in_place(ColumnReader& r, int64_t& v) {
  uint64_t w;
  if (!read_leb128_in_place(r, 9, w)) return false;
  v = static_cast<int64_t>(w >> 1) ^ -static_cast<int64_t>(w & 1);
  return true;
}

// A DeltaRle column's running values are worked out in 64 bits while they
// stay within these bounds (and T's), its runs while their step is below
// 2^32: no sum or product there can overflow. Anything else is left to the
// 128-bit road, which decides it.
template <typename T>
struct NarrowDelta {
  static constexpr int64_t kLo = std::max<i128>(std::numeric_limits<T>::min(), -(i128{1} << 62));
  static constexpr int64_t kHi = std::min<i128>(std::numeric_limits<T>::max(), i128{1} << 62);
  static constexpr int64_t kStep = int64_t{1} << 32;
  static bool runs(int64_t step) { return step < kStep && step > -kStep; }
};

// measure_delta_rle's count in 64 bits; none, having decided nothing,
// where the 128-bit road is needed (an error among them).
template <typename T>
std::optional<uint64_t> measure_narrow_delta_rle(ByteView bytes) {
  using N = NarrowDelta<T>;
  ColumnReader r(bytes);
  uint64_t n = 0;
  int64_t a = 0;
  for (;;) {
    bool literal;
    uint64_t count;
    const GroupHeader h = read_group_header(r, literal, count);
    if (h == GroupHeader::kEnd) return n;
    if (h == GroupHeader::kZero || count > kMaxRleCount) return std::nullopt;
    if (literal) {
      for (uint64_t i = 0; i < count; ++i) {
        int64_t v;
        if (!read_zigzag_i64_in_place(r, v)) return std::nullopt;
        a += v;
        if (a < N::kLo || a > N::kHi) return std::nullopt;
      }
    } else {
      int64_t dv;
      if (!read_zigzag_i64_in_place(r, dv) || !N::runs(dv)) return std::nullopt;
      const int64_t first = a + dv;
      const int64_t last = a + static_cast<int64_t>(count) * dv;
      if (first < N::kLo || first > N::kHi || last < N::kLo || last > N::kHi) return std::nullopt;
      a = last;
    }
    n += count;
  }
}

// The same for a DeltaRle column of T, including the range check of every
// running value (a run of equal differences is checked at both ends: the
// values in between lie on a line).
template <typename T>
Result<uint64_t, ColumnarError> measure_delta_rle(ByteView bytes) {
  if (std::optional<uint64_t> n = measure_narrow_delta_rle<T>(bytes)) return *n;
  AnyRleDecoder<i128> d(bytes);
  uint64_t n = 0;
  i128 a = 0;
  const i128 lo = static_cast<i128>(std::numeric_limits<T>::min());
  const i128 hi = static_cast<i128>(std::numeric_limits<T>::max());
  auto out_of_range = [](i128 v) {
    return ColumnarError::rle_decode(i128_to_string(v) + " cannot be safely converted from i128");
  };
  for (;;) {
    KELP_ASSIGN_OR_RETURN(auto g, d.next_group(false));
    if (!g) return n;
    if (g->literal) {
      for (uint64_t i = 0; i < g->count; ++i) {
        i128 v = 0;
        if (!d.read_literal_in_place(v)) {
          KELP_ASSIGN_OR_RETURN(v, d.read_literal());
        }
        a = sat_add(a, v);
        if (a < lo || a > hi) return out_of_range(a);
      }
    } else {
      i128 dv = g->run_value;
      i128 c = static_cast<i128>(g->count);
      i128 first = sat_add(a, dv);
      if (first < lo || first > hi) return out_of_range(first);
      // |dv| is now below 2^65 and c below 2^30: the products fit.
      i128 last = a + c * dv;
      if (last < lo || last > hi) {
        i128 k = dv > 0 ? (hi - a) / dv + 1 : (a - lo) / (-dv) + 1;
        return out_of_range(a + k * dv);
      }
      a = last;
    }
    n += g->count;
  }
}

inline Result<uint64_t, ColumnarError> measure_bool_rle(ByteView bytes) {
  ColumnReader r(bytes);
  uint64_t n = 0;
  for (;;) {
    auto len = read_varint_u64(r);
    if (!len.ok()) return n;
    if (*len > kMaxRleCount)
      return ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*len));
    n += *len;
  }
}

// One element of an Rle column; false when it does not read.
template <typename Elem>
inline bool read_rle_elem(ColumnReader& r, Elem& v) {
  if (read_rle_elem_in_place(r, v)) return true;
  auto e = RleElement<Elem>::read(r);
  if (!e.ok()) return false;
  v = *e;
  return true;
}

// The values of a column of at most `cap` values (Rle over Elem; with
// `kDelta`, the running sums of a DeltaRle column of T), as measuring and
// then stepping the column would give them. False when the column holds
// more or meets anything a measure would refuse: the caller then takes the
// general road, which reports it.
template <typename T, typename Elem, bool kDelta>
bool read_short_column(ByteView bytes, T* out, size_t cap, size_t& n) {
  ColumnReader r(bytes);
  n = 0;
  i128 a = 0;
  for (;;) {
    bool literal;
    uint64_t count;
    const GroupHeader h = read_group_header(r, literal, count);
    if (h == GroupHeader::kEnd) return true;
    if (h == GroupHeader::kZero || count > cap - n) return false;
    Elem run{};
    if (!literal && !read_rle_elem(r, run)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      Elem v = run;
      if (literal && !read_rle_elem(r, v)) return false;
      if constexpr (kDelta) {
        a = sat_add(a, v);
        if (!fits_i128<T>(a)) return false;
        out[n++] = static_cast<T>(a);
      } else {
        out[n++] = v;
      }
    }
  }
}

// The first `n` values of a column that a measure accepted and found at
// least `n` values in, each read by read(reader, value) and handed to
// take(i, value) group by group: a run is a tight loop, not a decoder step
// per value. False if a value does not read or take refuses one.
template <typename Elem, typename Read, typename Take>
bool for_each_measured_value(ByteView bytes, size_t n, Read&& read, Take&& take) {
  ColumnReader r(bytes);
  size_t i = 0;
  while (i < n) {
    bool literal;
    uint64_t count;
    if (read_group_header(r, literal, count) != GroupHeader::kGroup) return false;
    const size_t end = i + static_cast<size_t>(std::min<uint64_t>(count, n - i));
    if (literal) {
      for (Elem v; i < end; ++i) {
        if (!read(r, v) || !take(i, v)) return false;
      }
      continue;
    }
    Elem run{};
    if (!read(r, run)) return false;
    for (; i < end; ++i) {
      if (!take(i, run)) return false;
    }
  }
  return true;
}

// The first `n` values of a measured column (Rle over Elem; with `kDelta`
// the running sums of a DeltaRle column of T), handed to put(i, value).
// False if the column does not read after all.
template <typename T, typename Elem, bool kDelta, typename Put>
bool fill_rle_column(ByteView bytes, size_t n, Put&& put) {
  i128 a = 0;
  auto read = [](ColumnReader& r, Elem& v) { return read_rle_elem(r, v); };
  return for_each_measured_value<Elem>(bytes, n, read, [&](size_t i, Elem v) {
    if constexpr (kDelta) {
      a = sat_add(a, v);
      put(i, static_cast<T>(a));
    } else {
      put(i, v);
    }
    return true;
  });
}

// fill_rle_column of a DeltaRle column in 64 bits; false where the
// 128-bit road is needed (it then fills the rows again).
template <typename T, typename Put>
bool fill_narrow_delta_rle(ByteView bytes, size_t n, Put&& put) {
  using N = NarrowDelta<T>;
  int64_t a = 0;
  auto read = [](ColumnReader& r, int64_t& v) { return read_zigzag_i64_in_place(r, v); };
  return for_each_measured_value<int64_t>(bytes, n, read, [&](size_t i, int64_t v) {
    // |a| and |v| stay below 2^62: the sum cannot overflow.
    a += v;
    if (a < N::kLo || a > N::kHi) return false;
    put(i, static_cast<T>(a));
    return true;
  });
}

// Column kinds. Each names the row field it holds and supplies: encode (the
// gathered field of every row, written with write_column), measure (values
// in the column or the strategy's error), fill (the first n values of a
// measured column into n rows, in one pass) and a Lazy decoder giving one
// value per step. Rle and DeltaRle columns also read a short column in one
// pass (read_short, kShort).
template <auto Field>
struct RleColumn {
  using Row = typename MemberTraits<decltype(Field)>::Row;
  using T = typename MemberTraits<decltype(Field)>::Field;
  static void encode(std::span<const Row> rows, ColumnWriter& out) {
    // One row (a one-op change's): its lone value, without an encoder.
    if (rows.size() == 1) {
      return write_len_prefixed(out, [&](ColumnWriter& w) { AnyRleEncoder<T>::write_lone(w, rows[0].*Field); });
    }
    AnyRleEncoder<T> e;
    for (const Row& row : rows) e.append(row.*Field);
    write_len_prefixed(out, [&](ColumnWriter& w) { e.finish_into(w); });
  }
  static Result<uint64_t, ColumnarError> measure(ByteView b) { return measure_rle<T>(b); }
  static Result<std::vector<T>, ColumnarError> decode_all(ByteView b) { return AnyRleDecoder<T>::decode(b); }
  static constexpr bool kShort = true;
  static bool read_short(ByteView b, T* out, size_t cap, size_t& n) {
    return read_short_column<T, T, false>(b, out, cap, n);
  }
  static bool fill(ByteView b, Row* rows, size_t n) {
    return fill_rle_column<T, T, false>(b, n, [rows](size_t i, T v) { rows[i].*Field = v; });
  }
  struct Lazy {
    explicit Lazy(ByteView b) : d(b) {}
    StepResult<T> next() { return d.next(true); }
    AnyRleDecoder<T> d;
  };
};

template <auto Field>
struct DeltaRleColumn {
  using Row = typename MemberTraits<decltype(Field)>::Row;
  using T = typename MemberTraits<decltype(Field)>::Field;
  static void encode(std::span<const Row> rows, ColumnWriter& out) {
    if (rows.size() == 1) {
      return write_len_prefixed(out, [&](ColumnWriter& w) { DeltaRleEncoder<T>::write_lone(w, rows[0].*Field); });
    }
    DeltaRleEncoder<T> e;
    for (const Row& row : rows) e.append(row.*Field);
    write_len_prefixed(out, [&](ColumnWriter& w) { e.finish_into(w); });
  }
  static Result<uint64_t, ColumnarError> measure(ByteView b) { return measure_delta_rle<T>(b); }
  static Result<std::vector<T>, ColumnarError> decode_all(ByteView b) { return DeltaRleDecoder<T>::decode(b); }
  static constexpr bool kShort = true;
  static bool read_short(ByteView b, T* out, size_t cap, size_t& n) {
    return read_short_column<T, i128, true>(b, out, cap, n);
  }
  static bool fill(ByteView b, Row* rows, size_t n) {
    auto put = [rows](size_t i, T v) { rows[i].*Field = v; };
    return fill_narrow_delta_rle<T>(b, n, put) || fill_rle_column<T, i128, true>(b, n, put);
  }
  struct Lazy {
    explicit Lazy(ByteView b) : d(b) {}
    StepResult<T> next() { return d.next(true); }
    DeltaRleDecoder<T> d;
  };
};

template <auto Field>
struct BoolRleColumn {
  using Row = typename MemberTraits<decltype(Field)>::Row;
  using T = bool;
  static void encode(std::span<const Row> rows, ColumnWriter& out) {
    BoolRleEncoder e;
    for (const Row& row : rows) e.append(row.*Field);
    write_len_prefixed(out, [&](ColumnWriter& w) { e.finish_into(w); });
  }
  static Result<uint64_t, ColumnarError> measure(ByteView b) { return measure_bool_rle(b); }
  static Result<std::vector<bool>, ColumnarError> decode_all(ByteView b) { return BoolRleDecoder::decode(b); }
  static bool fill(ByteView b, Row* rows, size_t n) {
    ColumnReader r(b);
    bool value = true;  // inverted before each run, so the first run is false
    for (size_t i = 0; i < n;) {
      auto len = read_varint_u64(r);
      if (!len.ok()) return false;
      value = !value;
      const size_t end = i + static_cast<size_t>(std::min<uint64_t>(*len, n - i));
      for (; i < end; ++i) rows[i].*Field = value;
    }
    return true;
  }
  static constexpr bool kShort = false;
  struct Lazy {
    explicit Lazy(ByteView b) : d(b) {}
    StepResult<bool> next() { return d.next(); }
    BoolRleDecoder d;
  };
};

// Value codecs of plain columns.
struct VarintCodec {
  using T = uint64_t;
  static void write(ColumnWriter& w, uint64_t v) { write_uleb128(w, v); }
  static Result<uint64_t, CompactError> read(ColumnReader& r) { return read_varint_u64(r); }
};
struct BytesCodec {
  using T = std::vector<uint8_t>;
  static void write(ColumnWriter& w, const T& v) { write_len_bytes(w, v.data(), v.size()); }
  static Result<T, CompactError> read(ColumnReader& r) {
    KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
    KELP_ASSIGN_OR_RETURN(ByteView b, column_reader_take(r, n));
    return T(b.begin(), b.end());
  }
};

// A column without strategy: varint k, then k values through Codec.
template <auto Field, typename Codec>
struct PlainColumn {
  using Row = typename MemberTraits<decltype(Field)>::Row;
  using T = typename MemberTraits<decltype(Field)>::Field;
  static void encode(std::span<const Row> rows, ColumnWriter& out) {
    ColumnWriter buf;
    write_uleb128(buf, rows.size());
    for (const Row& row : rows) Codec::write(buf, row.*Field);
    write_len_bytes(out, buf.data(), buf.size());
  }
  static Result<uint64_t, ColumnarError> measure(ByteView b) {
    ColumnReader r(b);
    KELP_ASSIGN_OR_RETURN_MAP(uint64_t k, read_varint_u64(r), ColumnarError::serialize);
    for (uint64_t i = 0; i < k; ++i) KELP_TRY_MAP(Codec::read(r), ColumnarError::serialize);
    return k;
  }
  static bool fill(ByteView b, Row* rows, size_t n) {
    ColumnReader r(b);
    if (!read_varint_u64(r).ok()) return false;
    for (size_t i = 0; i < n; ++i) {
      auto v = Codec::read(r);
      if (!v.ok()) return false;
      rows[i].*Field = std::move(*v);
    }
    return true;
  }
  static constexpr bool kShort = false;
  struct Lazy {
    explicit Lazy(ByteView b) : r(b) {}
    StepResult<T> next() {
      if (!count) {
        KELP_ASSIGN_OR_RETURN_MAP(count, read_varint_u64(r), ColumnarError::serialize);
      }
      if (given == *count) return std::optional<T>();
      KELP_ASSIGN_OR_RETURN_MAP(auto&& v, Codec::read(r), ColumnarError::serialize);
      ++given;
      return std::optional<T>(std::move(v));
    }
    ColumnReader r;
    std::optional<uint64_t> count;
    uint64_t given = 0;
  };
};

// Reads a leading count (field or column count) and checks it against the
// declared number.
inline Result<uint64_t, CompactError> read_declared_count(ColumnReader& r, uint64_t declared) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
  if (n < declared) return CompactError::ReaderCustom;
  return n;
}

// The rows of a lazily read table, decoded on demand. Borrows the input.
template <typename Row, typename... Cols>
class RowIter {
 public:
  explicit RowIter(std::array<ByteView, sizeof...(Cols)> cols)
      : decoders_(make(cols, std::index_sequence_for<Cols...>())) {}

  // The next row, nullopt at the end of the table, or the first column's
  // error. Every column steps once per call, also after one has run out.
  Result<std::optional<Row>, ColumnarError> next() {
    Row row{};
    bool ended = false;
    std::optional<ColumnarError> err;
    step_all(row, ended, err, std::index_sequence_for<Cols...>());
    if (err) return std::move(*err);
    if (ended) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }

 private:
  template <size_t... I>
  static std::tuple<typename Cols::Lazy...> make(const std::array<ByteView, sizeof...(Cols)>& c,
                                                 std::index_sequence<I...>) {
    return std::tuple<typename Cols::Lazy...>(typename Cols::Lazy(c[I])...);
  }
  template <size_t... I>
  void step_all(Row& row, bool& ended, std::optional<ColumnarError>& err, std::index_sequence<I...>) {
    (step_one<I, Cols>(row, ended, err), ...);
  }
  template <size_t I, typename Col>
  void step_one(Row& row, bool& ended, std::optional<ColumnarError>& err) {
    auto v = std::get<I>(decoders_).next();
    if (!v.ok()) {
      if (!err) err = std::move(v).error();
      return;
    }
    if (!v->has_value()) {
      ended = true;
      return;
    }
    assign<Col>(row, std::move(**v));
  }
  template <typename Col, typename V>
  static void assign(Row& row, V&& v);

  std::tuple<typename Cols::Lazy...> decoders_;
};

template <typename Col>
struct ColumnField;
template <auto F>
struct ColumnField<RleColumn<F>> {
  static constexpr auto field = F;
};
template <auto F>
struct ColumnField<DeltaRleColumn<F>> {
  static constexpr auto field = F;
};
template <auto F>
struct ColumnField<BoolRleColumn<F>> {
  static constexpr auto field = F;
};
template <auto F, typename C>
struct ColumnField<PlainColumn<F, C>> {
  static constexpr auto field = F;
};

template <typename Row, typename... Cols>
template <typename Col, typename V>
void RowIter<Row, Cols...>::assign(Row& row, V&& v) {
  row.*(ColumnField<Col>::field) = std::forward<V>(v);
}

template <typename Row, typename... Cols>
struct ColumnarTable {
  static constexpr size_t kColumns = sizeof...(Cols);

  // Appends varint m and every column. Cannot fail: the strategies of these
  // column kinds never fail while encoding.
  static void encode(std::span<const Row> rows, ColumnWriter& out) {
    write_uleb128(out, kColumns);
    (Cols::encode(rows, out), ...);
  }

  // The column byte strings of one table field; the reader is left after the
  // last declared column.
  static Result<std::array<ByteView, kColumns>, CompactError> read_columns(ColumnReader& r) {
    KELP_TRY(read_declared_count(r, kColumns));
    std::array<ByteView, kColumns> cols;
    for (size_t j = 0; j < kColumns; ++j) {
      KELP_ASSIGN_OR_RETURN(uint64_t len, read_varint_u64(r));
      KELP_ASSIGN_OR_RETURN(cols[j], column_reader_take(r, len));
    }
    return cols;
  }

  // Reads one table field eagerly. A table of more rows than `max_rows`
  // (what the caller's input can hold) is refused with ReaderCustom before a
  // row is built.
  static Result<std::vector<Row>, CompactError> decode(ColumnReader& r, uint64_t max_rows = kMaxDecodedValues) {
    std::vector<Row> out;
    KELP_TRY(decode_into(r, out, max_rows));
    return out;
  }

  // The same into `out` (cleared first, its storage reused). A table of a
  // few rows whose columns all read cleanly is read in one pass per column;
  // any other goes the general way (measure every column, then fill the
  // rows column by column), which alone reports errors.
  static Result<void, CompactError> decode_into(ColumnReader& r, std::vector<Row>& out,
                                                uint64_t max_rows = kMaxDecodedValues) {
    out.clear();
    if constexpr (kColumns > 0 && (Cols::kShort && ...)) {
      if (decode_short(r, out, max_rows, std::index_sequence_for<Cols...>())) return {};
    }
    KELP_TRY(read_declared_count(r, kColumns));
    std::array<ByteView, kColumns> cols;
    uint64_t rows = ~uint64_t{0};
    size_t j = 0;
    auto one = [&](auto measure) -> Result<void, CompactError> {
      KELP_ASSIGN_OR_RETURN(uint64_t len, read_varint_u64(r));
      KELP_ASSIGN_OR_RETURN(ByteView b, column_reader_take(r, len));
      cols[j++] = b;
      KELP_ASSIGN_OR_RETURN_MAP(uint64_t n, measure(b), reported_column_error);
      rows = std::min(rows, n);
      return {};
    };
    // Column by column, up to the first that fails.
    Result<void, CompactError> measured;
    (void)((measured = one([](ByteView b) { return Cols::measure(b); })).ok() && ...);
    KELP_TRY(measured);
    if (kColumns == 0) rows = 0;
    // Run groups state their counts: a few bytes can claim millions of rows.
    if (rows > kMaxDecodedValues) return reported_column_error(too_many_values(rows));
    if (rows > max_rows) return CompactError::ReaderCustom;
    out.resize(rows);
    // Measuring accepted every column, so filling cannot fail.
    if (!fill_rows(cols, out.data(), rows, std::index_sequence_for<Cols...>())) {
      out.clear();
      return CompactError::ReaderCustom;
    }
    return {};
  }

  template <size_t... I>
  static bool fill_rows(const std::array<ByteView, kColumns>& cols, Row* rows, size_t n, std::index_sequence<I...>) {
    return (Cols::fill(cols[I], rows, n) && ...);
  }

  // The rows a table of at most kShortRows (and `max_rows`) values per
  // column holds, and the reader moved past it; false (reader and `out`
  // untouched) for any other.
  static constexpr size_t kShortRows = 16;
  template <size_t... I>
  static bool decode_short(ColumnReader& r, std::vector<Row>& out, uint64_t max_rows, std::index_sequence<I...>) {
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(kShortRows, max_rows));
    ColumnReader t = r;
    auto m = read_declared_count(t, kColumns);
    if (!m.ok()) return false;
    std::tuple<std::array<typename Cols::T, kShortRows>...> values;
    size_t counts[kColumns] = {};
    auto one = [&](auto col, auto& vals, size_t& n) {
      auto len = read_varint_u64(t);
      if (!len.ok()) return false;
      auto b = column_reader_take(t, *len);
      if (!b.ok()) return false;
      return decltype(col)::type::read_short(*b, vals.data(), cap, n);
    };
    if (!(one(std::type_identity<Cols>(), std::get<I>(values), counts[I]) && ...)) return false;
    size_t rows = kShortRows;
    for (size_t n : counts) rows = std::min(rows, n);
    out.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
      ((out[i].*(ColumnField<Cols>::field) = std::get<I>(values)[i]), ...);
    }
    r = t;
    return true;
  }

  // Reads one table field's columns and returns a row iterator over them.
  static Result<RowIter<Row, Cols...>, CompactError> decode_lazy(ColumnReader& r) {
    KELP_ASSIGN_OR_RETURN(auto cols, read_columns(r));
    return RowIter<Row, Cols...>(cols);
  }

  // Reads one table field column by column, each column in one pass of its
  // own decoder (no per-row stepping): for a table of many rows. Columns of
  // different lengths refuse the table.
  static Result<std::vector<Row>, CompactError> decode_by_columns(ColumnReader& r) requires(requires(ByteView b) {
    Cols::decode_all(b);
  } && ...) {
    KELP_ASSIGN_OR_RETURN(auto cols, read_columns(r));
    return zip_columns(cols, std::index_sequence_for<Cols...>());
  }

 private:
  template <size_t... I>
  static Result<std::vector<Row>, CompactError> zip_columns(const std::array<ByteView, kColumns>& cols,
                                                            std::index_sequence<I...>) {
    std::tuple<std::decay_t<decltype(Cols::decode_all(ByteView()).value())>...> values;
    auto one = [&](auto& out, auto decoded) -> Result<void, CompactError> {
      KELP_ASSIGN_OR_RETURN_MAP(out, std::move(decoded), reported_column_error);
      return {};
    };
    Result<void, CompactError> ok;
    (void)((ok = one(std::get<I>(values), Cols::decode_all(cols[I]))).ok() && ...);
    KELP_TRY(ok);
    const size_t n = std::get<0>(values).size();
    if (!((std::get<I>(values).size() == n) && ...)) return CompactError::ReaderCustom;
    std::vector<Row> out(n);
    for (size_t i = 0; i < n; ++i) ((out[i].*(ColumnField<Cols>::field) = std::get<I>(values)[i]), ...);
    return out;
  }
};

// Record framing helpers.
// Field counts are small constants (at most five): one LEB128 byte.
inline void write_record_header(ColumnWriter& out, uint8_t fields) { out.push_back(fields); }
// A byte-string field as a view of the input.
inline Result<ByteView, CompactError> read_bytes_field(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
  return column_reader_take(r, n);
}

}  // namespace kelp

#endif  // KELP_COLUMNAR_COLUMNAR_TABLE_H_
