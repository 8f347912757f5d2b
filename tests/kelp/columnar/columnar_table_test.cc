/*
 * Checks a table codec in which rows are encoded column by column and come back either all at once
 * from decode or one at a time from decode_lazy. Many inputs are raw column bytes framed by
 * table_bytes, which lets a test state columns of unequal length, wrong counts or malformed
 * groups. Later tests read the same bytes in two ways and demand the same rows, errors and reader
 * position, over fixed edge cases and over random columns from fixed seeds. A test that expects
 * decode to fail opens the stderr capture before the call and closes it right after, so the logged
 * text can be compared too.
 */
#include "kelp/columnar/columnar_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kelp/columnar/records.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

// One field for each column kind in Table3: plain runs, runs of differences and alternating bool
// runs. The defaulted comparison lets whole row vectors be compared at once.
struct Row3 {
  uint64_t a = 0;
  int32_t b = 0;
  bool c = false;
  bool operator==(const Row3&) const = default;
};
using Table3 = ColumnarTable<Row3, RleColumn<&Row3::a>, DeltaRleColumn<&Row3::b>, BoolRleColumn<&Row3::c>>;

// A table field from raw column byte strings.
std::vector<uint8_t> table_bytes(uint64_t m, const std::vector<std::vector<uint8_t>>& cols) {
  // m is written as given and not checked against cols.size(), so a test can announce more or
  // fewer columns than it supplies.
  std::vector<uint8_t> out;
  write_uleb128(out, m);
  for (const auto& c : cols) write_len_bytes(out, c.data(), c.size());
  return out;
}

TEST(ColumnarTable, RoundTripsRows) {
  std::vector<Row3> rows = {{1, -5, true}, {1, -4, true}, {7, 100, false}, {7, 100, true}};
  ColumnWriter out;
  Table3::encode(rows, out);
  ColumnReader r(out);
  auto back = Table3::decode(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rows);
  EXPECT_EQ(r.pos, out.size());
  // The first reader now stands at the end of the buffer, so the lazy read needs a fresh one.
  ColumnReader lr(out);
  auto lazy = Table3::decode_lazy(lr);
  ASSERT_TRUE(lazy.ok());
  std::vector<Row3> got;
  // next() has three outcomes: an error, a row, or an empty optional at the end. The result must
  // be checked before the optional, and the optional before the row.
  for (;;) {
    auto row = lazy->next();
    ASSERT_TRUE(row.ok());
    if (!row->has_value()) break;
    got.push_back(**row);
  }
  EXPECT_EQ(got, rows);
}

// A table of one row takes a way of its own: its bytes are those the
// column encoders give for one value, and they read back.
TEST(ColumnarTable, OneRowIsWhatTheEncodersWrite) {
  // The values sit at the edges of varint lengths. 127 takes one byte and 128 takes two; zigzag
  // turns 63 into 126, still one byte, and -65 into 129, which needs two. The extremes of each
  // type give the longest forms.
  const Row3 cases[] = {{0, 0, false},
                        {1, -1, true},
                        {127, 63, false},
                        {128, -65, true},
                        {UINT64_MAX, INT32_MIN, false},
                        {uint64_t{1} << 63, INT32_MAX, true}};
  for (const Row3& row : cases) {
    SCOPED_TRACE(std::to_string(row.a) + " " + std::to_string(row.b));
    ColumnWriter out;
    Table3::encode(std::span<const Row3>(&row, 1), out);
    // The encoders must be of the same kinds and in the same order as the columns of Table3,
    // because their outputs are framed one after another and compared byte for byte.
    AnyRleEncoder<uint64_t> a;
    a.append(row.a);
    DeltaRleEncoder<int32_t> b;
    b.append(row.b);
    BoolRleEncoder c;
    c.append(row.c);
    EXPECT_EQ(to_hex(out), to_hex(table_bytes(3, {a.finish(), b.finish(), c.finish()})));
    ColumnReader r(out);
    auto back = Table3::decode(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, std::vector<Row3>{row});
  }
}

TEST(ColumnarTable, EmptyTableWritesEveryColumn) {
  ColumnWriter out;
  TreeNodeTable::encode({}, out);
  // Five columns: four of length 0, then one of length 1 holding 00. That last column writes a
  // byte even when it has no values.
  EXPECT_EQ(to_hex(out), "05 00 00 00 00 01 00");
  ColumnReader r(out);
  auto back = TreeNodeTable::decode(r);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST(ColumnarTable, ShortestColumnSetsRowCount) {
  // 3, 5 and 4 values.
  auto bytes = table_bytes(3, {hex("05 01 02 03"), hex("0A 02"), hex("00 04")});
  // An odd group header is a literal of (header >> 1) + 1 values, so 05 gives 1, 2, 3. An even one
  // is a run of header / 2, so 0A 02 is five steps of +1, giving 1 to 5. The bool column counts 0
  // false, then 4 true.
  ColumnReader r(bytes);
  auto rows = Table3::decode(r);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2], (Row3{3, 3, true}));
}

TEST(ColumnarTable, HugeRunInOneColumnCostsNothing) {
  // First column: a run of 1,000,000,000 values in six bytes; the others hold
  // two values. Only two rows are built.
  auto bytes = table_bytes(3, {hex("80 A8 D6 B9 07 05"), hex("04 02"), hex("00 02")});
  // The five header bytes are the varint 2,000,000,000; it is even, so it means a run of half that
  // many, and the sixth byte is the repeated value 5.
  ColumnReader r(bytes);
  auto rows = Table3::decode(r);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
  // A run of a billion differences that leaves the column's range is found
  // without stepping through it.
  auto far = table_bytes(3, {hex("04 01"), hex("80 A8 D6 B9 07 08"), hex("02")});
  // Each difference is zigzag 08, that is +4, so the running sum first leaves int32_t at step
  // 536,870,912, where it reaches 2147483648. The expected message names exactly that value, so a
  // shortcut must still find the first bad sum and not the last.
  ColumnReader fr(far);
  ::testing::internal::CaptureStderr();
  auto bad = Table3::decode(fr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Column Deserialize Error: RleDecodeError(\"2147483648 cannot be safely converted "
            "from i128\")\n");
  // The detail goes to stderr only; the caller gets the general ReaderCustom.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CompactError::ReaderCustom);
}

TEST(ColumnarTable, HugeRunsInEveryColumnAreRefused) {
  auto bytes = table_bytes(3, {hex("80 A8 D6 B9 07 05"), hex("80 A8 D6 B9 07 00"), hex("80 94 EB DC 03")});
  // Here all three columns claim 1,000,000,000 values, the last as a single count of false. The
  // shortest column therefore no longer keeps the row count small, and the claim itself has to be
  // refused before rows are built.
  ColumnReader r(bytes);
  ::testing::internal::CaptureStderr();
  auto rows = Table3::decode(r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Column Deserialize Error: RleDecodeError(\"decode Rle count is too large : 1000000000\")\n");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), CompactError::ReaderCustom);
}

TEST(ColumnarTable, FailuresOfTheFraming) {
  // An empty stderr_line means that nothing may be logged. Of these cases only the last, a run
  // header with count 0, fails inside a column and leaves a line; the others fail in the table's
  // framing and stay silent.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    CompactError err;
    const char* stderr_line;
  } cases[] = {
      {"column count 0", hex("00 00 00 00"), CompactError::ReaderCustom, ""},
      {"column count too small", table_bytes(2, {hex("02 01"), hex("02 01")}), CompactError::ReaderCustom, ""},
      {"length past the end", hex("03 05 01"), CompactError::UnexpectedEnd, ""},
      {"cut count", hex(""), CompactError::UnexpectedEnd, ""},
      {"bad strategy bytes", table_bytes(3, {hex("00"), hex(""), hex("")}), CompactError::ReaderCustom,
       "Column Deserialize Error: RleDecodeError(\"Invalid count\")\n"},
  };
  for (const auto& c : cases) {
    ColumnReader r(c.bytes);
    ::testing::internal::CaptureStderr();
    auto rows = Table3::decode(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_line) << c.name;
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_EQ(rows.error(), c.err) << c.name;
  }
}

TEST(ColumnarTable, ExtraColumnsAreLeftUnread) {
  // Four columns are accepted by a three-column table, while two are refused in the test above:
  // the announced count may exceed the table's own but not fall short of it.
  auto bytes = table_bytes(4, {hex("02 01"), hex("02 02"), hex("01"), hex("AA")});
  ColumnReader r(bytes);
  auto rows = Table3::decode(r);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  // The reader stops where the fourth column begins.
  EXPECT_EQ(to_hex(std::vector<uint8_t>(column_reader_rest(r).begin(), column_reader_rest(r).end())), "01 AA");
}

TEST(ColumnarTable, LazyRowsEndAtTheShortestColumn) {
  // The columns hold 3, 1 and 3 values, so the second one ends the table after a single row.
  auto bytes = table_bytes(3, {hex("05 01 02 03"), hex("02 02"), hex("00 03")});
  ColumnReader r(bytes);
  auto it = Table3::decode_lazy(r);
  ASSERT_TRUE(it.ok());
  auto first = it->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, (Row3{1, 1, true}));
  // Reaching the end of the shortest column is a normal end, an ok result with no row, although
  // the other columns still have values.
  auto end = it->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // A bad header varint is an error in the lazy form.
  auto bad = table_bytes(3, {hex("FF FF FF FF FF FF FF FF FF 7F"), hex("02"), hex("01")});
  // Ten bytes carry 70 bits, and the last one may add only a single bit to a 64-bit number; 7F
  // adds seven. decode_lazy itself succeeds, and the fault shows up at the first next(), when the
  // header is read.
  ColumnReader br(bad);
  auto bit = Table3::decode_lazy(br);
  ASSERT_TRUE(bit.ok());
  auto row = bit->next();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().debug_string(), "SerializeError(BadVarint)");
}

// The narrow uint8_t field matters: random values run up to 299 and beyond, so some columns hold
// numbers it cannot represent and both ways of reading must refuse them alike.
struct OpLikeRow {
  int32_t a = 0;
  uint32_t b = 0;
  uint8_t c = 0;
  bool operator==(const OpLikeRow&) const = default;
};

// Fewer than `max_groups` groups of runs and literals of 1 to `max_count`
// values, values of one to five bytes: a quarter below `big`, the others
// below 300.
void random_groups(std::mt19937& rng, std::vector<uint8_t>& out, uint32_t max_groups, uint32_t max_count,
                   uint64_t big) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto value = [&] { write_uleb128(out, pick(4) == 0 ? rng() % big : pick(300)); };
  // pick(n) gives 0 to n - 1, so there may be no group at all, which leaves an empty column.
  for (uint32_t g = pick(max_groups); g > 0; --g) {
    uint32_t count = 1 + pick(max_count);
    if (pick(2) == 0) {
      // The lowest header bit tells the two kinds of group apart. For a count of 3 a run writes 06
      // and one value, while a literal writes 2 * (3 - 1) + 1 = 05 and three values.
      write_uleb128(out, 2 * count);
      value();
    } else {
      write_uleb128(out, 2 * (count - 1) + 1);
      for (uint32_t i = 0; i < count; ++i) value();
    }
  }
}

// A column read only the general way: measured whole, then filled.
template <typename Col>
struct Measured : Col {
  // Hides the flag of the wrapped column, so that a table of such columns does not take the short
  // way; everything else is inherited.
  static constexpr bool kShort = false;
};

}  // namespace

// A specialization must be declared in a namespace that encloses its primary template, so the
// unnamed namespace is closed for it and opened again after. It is needed because template
// matching ignores base classes: Measured<Col> would not pick up what is specialized for Col.
template <typename Col>
struct ColumnField<Measured<Col>> : ColumnField<Col> {};

namespace {

TEST(ColumnarTable, ShortTablesReadAsTheGeneralWayReadsThem) {
  using Short =
      ColumnarTable<OpLikeRow, DeltaRleColumn<&OpLikeRow::a>, RleColumn<&OpLikeRow::b>, RleColumn<&OpLikeRow::c>>;
  using General = ColumnarTable<OpLikeRow, Measured<DeltaRleColumn<&OpLikeRow::a>>, Measured<RleColumn<&OpLikeRow::b>>,
                                Measured<RleColumn<&OpLikeRow::c>>>;
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Groups of runs and literals with values of one to five bytes, around
  // the sixteen values a short column holds; now and then plain noise.
  auto column = [&] {
    std::vector<uint8_t> out;
    if (pick(5) == 0) {
      // Up to eight arbitrary bytes, mostly to reach the error paths; an empty column is possible
      // too.
      for (uint32_t i = pick(9); i > 0; --i) out.push_back(static_cast<uint8_t>(rng()));
      return out;
    }
    // At most 4 groups of at most 9 values, so 0 to 36 in total, which falls on both sides of
    // sixteen.
    random_groups(rng, out, 5, 9, uint64_t{1} << 32);
    return out;
  };
  // Header 20 is 32, a run of 16, and 22 is 34, a run of 17: one on each side of the limit. In the
  // third input 03 opens a literal of two differences, 2147483647 and then +1.
  std::vector<std::vector<uint8_t>> inputs = {
      table_bytes(3, {hex("20 01"), hex("20 01"), hex("20 01")}),                 // sixteen rows
      table_bytes(3, {hex("22 01"), hex("22 01"), hex("22 01")}),                 // seventeen rows
      table_bytes(3, {hex("03 FE FF FF FF 0F 02"), hex("02 01"), hex("02 01")}),  // 2^31 - 1, then out of range
      table_bytes(4, {hex("02 01"), hex("02 01"), hex("02 01"), hex("02 01")}),   // a column more
      table_bytes(3, {hex("02 01 FF FF"), hex("02 01"), hex("02 01")}),           // a cut header ends it
  };
  for (int i = 0; i < 4000; ++i) inputs.push_back(table_bytes(3, {column(), column(), column()}));
  for (const auto& bytes : inputs) {
    // Each way needs its own reader, because the positions are compared afterwards, also when both
    // fail. A caller must not be able to tell from the reader which way was taken.
    ColumnReader sr(bytes), gr(bytes);
    ::testing::internal::CaptureStderr();
    auto s = Short::decode(sr);
    std::string s_log = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    auto g = General::decode(gr);
    std::string g_log = ::testing::internal::GetCapturedStderr();
    // The input is printed in hex, so that a failing random table can be added to the fixed
    // inputs.
    ASSERT_EQ(s.ok(), g.ok()) << to_hex(bytes);
    if (s.ok()) {
      EXPECT_EQ(*s, *g) << to_hex(bytes);
    } else {
      EXPECT_EQ(s.error(), g.error()) << to_hex(bytes);
    }
    EXPECT_EQ(sr.pos, gr.pos) << to_hex(bytes);
    EXPECT_EQ(s_log, g_log) << to_hex(bytes);
  }
}

TEST(ColumnarTable, RowsPastTheCallersBoundAreRefused) {
  // 3 rows read the short way, 20 the general way; one column of 40 values
  // beside two of 3 is still a table of 3 rows.
  struct Case {
    // Headers 06, 28 and 50 are runs of 3, 20 and 40, and the bool columns 03 and 14 count 3 and
    // 20 false. The last case claims 4,000,000 values in each column against a bound of 100.
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t max_rows;
    bool ok;
  } cases[] = {
      {"short, at the bound", table_bytes(3, {hex("06 01"), hex("06 01"), hex("03")}), 3, true},
      {"short, past the bound", table_bytes(3, {hex("06 01"), hex("06 01"), hex("03")}), 2, false},
      {"general, at the bound", table_bytes(3, {hex("28 01"), hex("28 01"), hex("14")}), 20, true},
      {"general, past the bound", table_bytes(3, {hex("28 01"), hex("28 01"), hex("14")}), 19, false},
      {"one long column", table_bytes(3, {hex("50 01"), hex("06 01"), hex("03")}), 3, true},
      {"millions claimed", table_bytes(3, {hex("80 A4 E8 03 01"), hex("80 A4 E8 03 01"), hex("80 92 F4 01")}), 100,
       false},
  };
  for (const auto& c : cases) {
    ColumnReader r(c.bytes);
    ::testing::internal::CaptureStderr();
    auto rows = Table3::decode(r, c.max_rows);
    // Going past the bound is reported by the error alone; unlike a bad column, it logs nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_EQ(rows.ok(), c.ok) << c.name;
    if (!c.ok) EXPECT_EQ(rows.error(), CompactError::ReaderCustom) << c.name;
  }
}

struct MixedRow {
  int32_t a = 0;
  uint32_t b = 0;
  bool c = false;
  uint64_t d = 0;
  bool operator==(const MixedRow&) const = default;
};

// Measured keeps the two run columns off the short way, so that small random tables are also
// measured and filled.
TEST(ColumnarTable, EagerRowsAreTheRowsSteppedOneByOne) {
  // Every column kind, read eagerly (measured, then filled column by column)
  // and lazily (one value per column per row).
  using Mixed = ColumnarTable<MixedRow, Measured<DeltaRleColumn<&MixedRow::a>>, Measured<RleColumn<&MixedRow::b>>,
                              BoolRleColumn<&MixedRow::c>, PlainColumn<&MixedRow::d, VarintCodec>>;
  std::mt19937 rng(5);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto rle = [&] {
    std::vector<uint8_t> out;
    // At most 5 groups of 30 with differences below 50,000 in size, so the running sum stays far
    // inside int32_t.
    random_groups(rng, out, 6, 30, 100000);
    return out;
  };
  auto bools = [&] {
    std::vector<uint8_t> out;
    // Up to five counts of 0 to 39, for false and true in turn. A zero count is possible and only
    // switches the value.
    for (uint32_t g = pick(6); g > 0; --g) write_uleb128(out, pick(40));
    return out;
  };
  auto plain = [&] {
    std::vector<uint8_t> out;
    uint32_t k = pick(80);
    // A plain column has no groups: the number of values comes first, then each value as its own
    // varint.
    write_uleb128(out, k);
    for (uint32_t i = 0; i < k; ++i) write_uleb128(out, rng());
    return out;
  };
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    auto bytes = table_bytes(4, {rle(), rle(), bools(), plain()});
    ColumnReader er(bytes), lr(bytes);
    ::testing::internal::CaptureStderr();
    auto eager = Mixed::decode(er);
    ::testing::internal::GetCapturedStderr();
    if (!eager.ok()) continue;
    ++decoded;
    auto lazy = Mixed::decode_lazy(lr);
    ASSERT_TRUE(lazy.ok());
    EXPECT_EQ(er.pos, lr.pos);
    for (const MixedRow& want : *eager) {
      auto row = lazy->next();
      ASSERT_TRUE(row.ok() && row->has_value()) << to_hex(bytes);
      ASSERT_EQ(**row, want) << to_hex(bytes);
    }
  }
  // Inputs that eager reading refuses are skipped above, so without this count the test could pass
  // having compared nothing.
  EXPECT_GT(decoded, 1000);
}

// A DeltaRle column of T measured and filled as an eager read does must
// give what stepping it value by value gives: the same values, or the same
// first error.
template <typename T>
struct DeltaRow {
  T v{};
};

// measure goes through the whole column, checks it and returns the number of values; fill then
// writes them into rows that already exist. The error, if there is one, must therefore come from
// measure and match that of the stepping decoder in kind, code and text.
template <typename T>
void expect_delta_column_reads_as_stepped(const std::vector<uint8_t>& column, const std::string& name) {
  using Col = DeltaRleColumn<&DeltaRow<T>::v>;
  auto stepped = DeltaRleDecoder<T>::decode(column);
  auto measured = Col::measure(column);
  ASSERT_EQ(measured.ok(), stepped.ok()) << name << " " << to_hex(column);
  if (!measured.ok()) {
    EXPECT_EQ(measured.error().kind, stepped.error().kind) << name << " " << to_hex(column);
    EXPECT_EQ(measured.error().compact, stepped.error().compact) << name << " " << to_hex(column);
    EXPECT_EQ(measured.error().text, stepped.error().text) << name << " " << to_hex(column);
    return;
  }
  ASSERT_EQ(*measured, stepped->size()) << name << " " << to_hex(column);
  // fill gets a bare pointer and a count, so the rows have to be allocated to the measured size
  // first.
  std::vector<DeltaRow<T>> rows(stepped->size());
  ASSERT_TRUE(Col::fill(column, rows.data(), rows.size())) << name << " " << to_hex(column);
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].v, (*stepped)[i]) << name << " at " << i;
}

// A zigzag value of an Rle group over i128, padded to at least `width` bytes
// with continuation bytes (a long but valid varint).
void put_zigzag(std::vector<uint8_t>& out, i128 v, size_t width = 0) {
  // Adding 1 before negating keeps the lowest i128 from overflowing. For -4 this gives 3, shifted
  // and marked as 7; for 3 it gives 6.
  unsigned __int128 w =
      v < 0 ? ((static_cast<unsigned __int128>(-(v + 1))) << 1) | 1 : static_cast<unsigned __int128>(v) << 1;
  size_t n = 0;
  // The test comes at the end so that zero still writes one byte.
  do {
    uint8_t b = static_cast<uint8_t>(w & 0x7f);
    w >>= 7;
    ++n;
    // The continuation bit stays on until the width is reached. The value 5 with width 12 becomes
    // 8A, ten bytes of 80 and a closing 00.
    if (w != 0 || n < width) b |= 0x80;
    out.push_back(b);
  } while (w != 0 || n < width);
}

TEST(ColumnarTable, DeltaColumnsAtTheEdgesOfTheirRangeReadAsStepped) {
  const i128 k62 = i128{1} << 62;
  const i128 k32 = i128{1} << 32;
  // The list must not be empty, since size() - 1 would wrap around.
  auto literal = [](std::vector<uint8_t>& out, std::initializer_list<i128> values, size_t width = 0) {
    write_uleb128(out, 2 * (values.size() - 1) + 1);
    for (i128 v : values) put_zigzag(out, v, width);
  };
  auto run = [](std::vector<uint8_t>& out, uint64_t count, i128 step, size_t width = 0) {
    write_uleb128(out, 2 * count);
    put_zigzag(out, step, width);
  };
  // A case holds a function instead of bytes because its column is put together by the literal and
  // run helpers above.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> build;
  };
  // The numbers are differences, so each case is about their running sum. Starting at INT32_MAX -
  // 6, three steps of 2 end exactly at the top. Three steps of 2^30 leave int32_t at the second,
  // yet the last sum, 3221225472, still fits uint32_t.
  const Case cases[] = {
      {"i32 top, then one past",
       [&](auto& o) {
         literal(o, {INT32_MAX, 1});
       }},
      {"i32 bottom, then a run of zero steps", [&](auto& o) { literal(o, {INT32_MIN}), run(o, 5, 0); }},
      {"a run that ends past i32", [&](auto& o) { run(o, 3, i128{1} << 30); }},
      {"a run that ends at the i32 top", [&](auto& o) { literal(o, {INT32_MAX - 6}), run(o, 3, 2); }},
      {"a step of 2^32", [&](auto& o) { run(o, 2, k32); }},
      {"a step just below 2^32", [&](auto& o) { run(o, 2, k32 - 1); }},
      {"sums past 2^62",
       [&](auto& o) {
         // The sums are 2^62, 2^62 + 1 and 2^62 - 1, crossing the mark in both directions while
         // staying inside both 64-bit types.
         literal(o, {k62, 1, -2});
       }},
      {"a run past 2^62", [&](auto& o) { literal(o, {k62 - 10}), run(o, 20, 1); }},
      {"2^63 and past",
       [&](auto& o) {
         // The sums are 2^63, 2^63 - 1 and 2^63 again: all fit uint64_t, but the first is already
         // too large for int64_t.
         literal(o, {i128{1} << 63, -1, 1});
       }},
      {"below zero",
       [&](auto& o) {
         // The sums are 3 and -1, valid for the signed types only.
         literal(o, {3, -4});
       }},
      {"long varints",
       [&](auto& o) {
         literal(o, {5, -7, 9}, 12), run(o, 4, 3, 11);
       }},
      {"nine-byte varints",
       [&](auto& o) {
         literal(o, {5, -7}, 9), run(o, 2, -1, 9);
       }},
      {"a zero count", [&](auto& o) { literal(o, {1}), o.push_back(0x00); }},
      {"a cut literal", [&](auto& o) { write_uleb128(o, 5), put_zigzag(o, 1); }},
      {"a cut varint", [&](auto& o) { write_uleb128(o, 1), o.push_back(0x85); }},
      {"a huge step", [&](auto& o) { run(o, 1000, i128{1} << 100); }},
  };
  // One column is read as four types, because the same sum can be in range for one and out of
  // range for another.
  for (const Case& c : cases) {
    std::vector<uint8_t> column;
    c.build(column);
    expect_delta_column_reads_as_stepped<int32_t>(column, std::string(c.name) + " as i32");
    expect_delta_column_reads_as_stepped<uint32_t>(column, std::string(c.name) + " as u32");
    expect_delta_column_reads_as_stepped<int64_t>(column, std::string(c.name) + " as i64");
    expect_delta_column_reads_as_stepped<uint64_t>(column, std::string(c.name) + " as u64");
  }
  // Random groups of values of every magnitude up to 2^70, either sign,
  // now and then padded.
  std::mt19937_64 rng(23);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> column;
    for (int g = static_cast<int>(rng() % 6); g > 0; --g) {
      auto value = [&] {
        // Choosing the number of bits first makes small and large magnitudes equally common;
        // uniform 64-bit numbers would nearly all be huge.
        const unsigned bits = static_cast<unsigned>(rng() % 71);
        i128 v = bits == 0 ? 0
                           : static_cast<i128>(rng() | (static_cast<unsigned __int128>(rng()) << 64)) &
                                 ((i128{1} << bits) - 1);
        return rng() % 3 == 0 ? -v : v;
      };
      // One group in eight is padded to ten bytes, so long encodings of small values mix with
      // short ones.
      const size_t width = rng() % 8 == 0 ? 10 : 0;
      const uint64_t count = 1 + rng() % 6;
      if (rng() % 2 == 0) {
        run(column, count, value(), width);
      } else {
        write_uleb128(column, 2 * (count - 1) + 1);
        for (uint64_t k = 0; k < count; ++k) put_zigzag(column, value(), width);
      }
    }
    const std::string name = "random " + std::to_string(i);
    expect_delta_column_reads_as_stepped<int32_t>(column, name);
    expect_delta_column_reads_as_stepped<uint64_t>(column, name);
    expect_delta_column_reads_as_stepped<int64_t>(column, name);
  }
}

}  // namespace
}  // namespace kelp
