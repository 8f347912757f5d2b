#include "kelp/columnar/columnar_table.h"

#include <gtest/gtest.h>

#include <random>

#include "kelp/columnar/records.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

struct Row3 {
  uint64_t a = 0;
  int32_t b = 0;
  bool c = false;
  bool operator==(const Row3&) const = default;
};
using Table3 = ColumnarTable<Row3, RleColumn<&Row3::a>, DeltaRleColumn<&Row3::b>, BoolRleColumn<&Row3::c>>;

// A table field from raw column byte strings.
std::vector<uint8_t> table_bytes(uint64_t m, const std::vector<std::vector<uint8_t>>& cols) {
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
  ColumnReader lr(out);
  auto lazy = Table3::decode_lazy(lr);
  ASSERT_TRUE(lazy.ok());
  std::vector<Row3> got;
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
  EXPECT_EQ(to_hex(out), "05 00 00 00 00 01 00");
  ColumnReader r(out);
  auto back = TreeNodeTable::decode(r);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST(ColumnarTable, ShortestColumnSetsRowCount) {
  // 3, 5 and 4 values.
  auto bytes = table_bytes(3, {hex("05 01 02 03"), hex("0A 02"), hex("00 04")});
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
  ColumnReader r(bytes);
  auto rows = Table3::decode(r);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
  // A run of a billion differences that leaves the column's range is found
  // without stepping through it.
  auto far = table_bytes(3, {hex("04 01"), hex("80 A8 D6 B9 07 08"), hex("02")});
  ColumnReader fr(far);
  ::testing::internal::CaptureStderr();
  auto bad = Table3::decode(fr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Column Deserialize Error: RleDecodeError(\"2147483648 cannot be safely converted "
            "from i128\")\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CompactError::ReaderCustom);
}

TEST(ColumnarTable, HugeRunsInEveryColumnAreRefused) {
  auto bytes = table_bytes(3, {hex("80 A8 D6 B9 07 05"), hex("80 A8 D6 B9 07 00"), hex("80 94 EB DC 03")});
  ColumnReader r(bytes);
  ::testing::internal::CaptureStderr();
  auto rows = Table3::decode(r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Column Deserialize Error: RleDecodeError(\"decode Rle count is too large : 1000000000\")\n");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), CompactError::ReaderCustom);
}

TEST(ColumnarTable, FailuresOfTheFraming) {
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
  auto bytes = table_bytes(4, {hex("02 01"), hex("02 02"), hex("01"), hex("AA")});
  ColumnReader r(bytes);
  auto rows = Table3::decode(r);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  // The reader stops where the fourth column begins.
  EXPECT_EQ(to_hex(std::vector<uint8_t>(column_reader_rest(r).begin(), column_reader_rest(r).end())), "01 AA");
}

TEST(ColumnarTable, LazyRowsEndAtTheShortestColumn) {
  auto bytes = table_bytes(3, {hex("05 01 02 03"), hex("02 02"), hex("00 03")});
  ColumnReader r(bytes);
  auto it = Table3::decode_lazy(r);
  ASSERT_TRUE(it.ok());
  auto first = it->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, (Row3{1, 1, true}));
  auto end = it->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // A bad header varint is an error in the lazy form.
  auto bad = table_bytes(3, {hex("FF FF FF FF FF FF FF FF FF 7F"), hex("02"), hex("01")});
  ColumnReader br(bad);
  auto bit = Table3::decode_lazy(br);
  ASSERT_TRUE(bit.ok());
  auto row = bit->next();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().debug_string(), "SerializeError(BadVarint)");
}

struct OpLikeRow {
  int32_t a = 0;
  uint32_t b = 0;
  uint8_t c = 0;
  bool operator==(const OpLikeRow&) const = default;
};

// A column read only the general way: measured whole, then stepped.
template <typename Col>
struct Measured : Col {
  static constexpr bool kShort = false;
};

}  // namespace

template <typename Col>
struct ColumnField<Measured<Col>> : ColumnField<Col> {};

namespace {

TEST(ColumnarTable, ShortTablesReadAsTheGeneralWayReadsThem) {
  using Short = ColumnarTable<OpLikeRow, DeltaRleColumn<&OpLikeRow::a>, RleColumn<&OpLikeRow::b>,
                              RleColumn<&OpLikeRow::c>>;
  using General = ColumnarTable<OpLikeRow, Measured<DeltaRleColumn<&OpLikeRow::a>>,
                                Measured<RleColumn<&OpLikeRow::b>>, Measured<RleColumn<&OpLikeRow::c>>>;
  std::mt19937 rng(11);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Groups of runs and literals with values of one to five bytes, around
  // the sixteen values a short column holds; now and then plain noise.
  auto column = [&] {
    std::vector<uint8_t> out;
    if (pick(5) == 0) {
      for (uint32_t i = pick(9); i > 0; --i) out.push_back(static_cast<uint8_t>(rng()));
      return out;
    }
    auto value = [&] {
      uint64_t v = pick(4) == 0 ? rng() : pick(300);
      write_uleb128(out, v);
    };
    for (uint32_t g = pick(5); g > 0; --g) {
      uint32_t count = 1 + pick(9);
      if (pick(2) == 0) {
        write_uleb128(out, 2 * count);
        value();
      } else {
        write_uleb128(out, 2 * (count - 1) + 1);
        for (uint32_t i = 0; i < count; ++i) value();
      }
    }
    return out;
  };
  std::vector<std::vector<uint8_t>> inputs = {
      table_bytes(3, {hex("20 01"), hex("20 01"), hex("20 01")}),  // sixteen rows
      table_bytes(3, {hex("22 01"), hex("22 01"), hex("22 01")}),  // seventeen rows
      table_bytes(3, {hex("03 FE FF FF FF 0F 02"), hex("02 01"), hex("02 01")}),  // 2^31 - 1, then out of range
      table_bytes(4, {hex("02 01"), hex("02 01"), hex("02 01"), hex("02 01")}),   // a column more
      table_bytes(3, {hex("02 01 FF FF"), hex("02 01"), hex("02 01")}),          // a cut header ends it
  };
  for (int i = 0; i < 4000; ++i) inputs.push_back(table_bytes(3, {column(), column(), column()}));
  for (const auto& bytes : inputs) {
    ColumnReader sr(bytes), gr(bytes);
    ::testing::internal::CaptureStderr();
    auto s = Short::decode(sr);
    std::string s_log = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    auto g = General::decode(gr);
    std::string g_log = ::testing::internal::GetCapturedStderr();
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

}  // namespace
}  // namespace kelp
