/*
 * Checks the readers and writers of single fields: sequences of values and strings, container ids,
 * marks, and a whole richtext record. The same buffer is written and then read through a
 * ColumnReader, whose remaining bytes show where a read stopped. False counts must fail fast.
 */
#include "kelp/columnar/compact_fields.h"
#include "kelp/columnar/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;

TEST(CompactFields, SequencesRefuseLyingCountsQuickly) {
  // 4,000,000,000 elements announced, ten bytes given.
  auto bytes = hex("80 D0 AC F3 0E 00 00 00 00 00");
  // The first five bytes are the count, which leaves five zero bytes as elements. Values and
  // strings use them up one by one and then meet the end, while row readers stop at the first row
  // because its field count is 0.
  struct Case {
    const char* name;
    // Each function takes error() without looking at ok(), so a case here must be one that fails.
    CompactError (*read)(ColumnReader&);
    CompactError expected;  // zero bytes are Null values, empty strings, or
                            // rows with a field count of 0
  } cases[] = {
      {"values", [](ColumnReader& r) { return read_value_seq(r).error(); }, CompactError::UnexpectedEnd},
      {"strings", [](ColumnReader& r) { return read_string_seq(r).error(); }, CompactError::UnexpectedEnd},
      {"marks", [](ColumnReader& r) { return read_mark_rows(r).error(); }, CompactError::ReaderCustom},
      {"container rows", [](ColumnReader& r) { return decode_container_rows(r).error(); }, CompactError::ReaderCustom},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ColumnReader r(bytes);
    EXPECT_EQ(c.read(r), c.expected) << c.name;
    // The limit is generous for a read of ten bytes but would expose work or memory in proportion
    // to the announced count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
  }
}

TEST(CompactFields, ValuesAndIdsMoveTheReader) {
  std::vector<KelpValue> values = {KelpValue(), KelpValue::from_bool(true), KelpValue::from_i64(-3),
                                   KelpValue::from_text("text")};
  ColumnWriter out;
  write_value_seq(values, out);
  // A byte that belongs to nobody: exactly one byte must remain, so the reader neither stops early
  // nor runs on.
  out.push_back(0xEE);
  ColumnReader r(out);
  auto back = read_value_seq(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, values);
  EXPECT_EQ(r.remaining(), 1u);
  auto bad_bool = hex("01");
  // After the tag of a bool, only 0 and 1 are valid contents.
  bad_bool.push_back(2);
  ColumnReader br(bad_bool);
  auto b = read_compact_value(br);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), CompactError::BadBool);
  ColumnWriter id;
  ContainerID::new_root("tasks", ContainerType::Map).serialize(id);
  ColumnReader ir(id);
  auto cid = read_compact_container_id(ir);
  ASSERT_TRUE(cid.ok());
  EXPECT_EQ(cid->name(), std::string_view("tasks"));
  EXPECT_EQ(ir.remaining(), 0u);
}

TEST(RichtextSnapshotRecord, RoundTrips) {
  RichtextSnapshotRecord rec;
  // The last span has a length of -1, which has to survive as a signed number.
  rec.spans = {{0, 0, 0, 5}, {0, 5, 0, 0}, {1, 0, 2, 3}, {0, 6, 0, -1}};
  rec.keys = {"bold", "a-long-style-key"};
  // The first number is an index into keys, so 1 refers to the second key.
  rec.marks = {{1, KelpValue::from_bool(true), 4}};
  auto bytes = rec.encode();
  auto back = RichtextSnapshotRecord::decode(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->spans.size(), 4u);
  EXPECT_EQ(back->spans[3].len, -1);
  EXPECT_EQ(back->keys, rec.keys);
  ASSERT_EQ(back->marks.size(), 1u);
  EXPECT_EQ(back->marks[0].key_idx, 1u);
  EXPECT_EQ(back->marks[0].info, 4);
  EXPECT_EQ(back->marks[0].value, KelpValue::from_bool(true));
}

}  // namespace
}  // namespace kelp
