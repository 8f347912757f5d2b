// Compact fields inside columnar records: values, container ids, strings and
// the sequences of them, read from a ColumnReader through the engine's one
// compact value codec (kelp/common/value.h, container_id.h).
//
//   value sequence   varint k, k values (reserve at most 65,536 up front)
//   string sequence  varint k, k strings: varint length, UTF-8 bytes
//                    (reserve at most 131,072)
//   MarkRow          03, key_idx varint, value, info byte; in a sequence
//                    varint k, then k rows (reserve at most 32,768)
//
// RichtextSnapshotRecord (3 fields)
//   1 table     peer_idx delta u64 | counter delta i32 | lamport_sub delta i32
//               | len delta i32 (> 0 text of that many characters, 0 style
//               start anchor, -1 style end anchor)
//   2 strings   the style keys
//   3 MarkRows  one per style start anchor, in anchor order
#ifndef KELP_COLUMNAR_COMPACT_FIELDS_H_
#define KELP_COLUMNAR_COMPACT_FIELDS_H_

#include <vector>

#include "kelp/columnar/columnar_table.h"
#include "kelp/common/container_id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"

namespace kelp {

// One compact value at the reader's position; the reader moves past it.
Result<KelpValue, CompactError> read_compact_value(ColumnReader& r);
Result<ContainerID, CompactError> read_compact_container_id(ColumnReader& r);
Result<std::vector<KelpValue>, CompactError> read_value_seq(ColumnReader& r);
Result<std::vector<InternalString>, CompactError> read_string_seq(ColumnReader& r);
void write_value_seq(const std::vector<KelpValue>& values, ColumnWriter& out);
void write_string_seq(const std::vector<InternalString>& strings, ColumnWriter& out);

// Values in a plain column.
struct ValueCodec {
  using T = KelpValue;
  static void write(ColumnWriter& w, const KelpValue& v) { v.serialize(w); }
  static Result<KelpValue, CompactError> read(ColumnReader& r) { return read_compact_value(r); }
};

struct MarkRow {
  uint64_t key_idx = 0;
  KelpValue value;
  uint8_t info = 0;
};
void write_mark_rows(const std::vector<MarkRow>& rows, ColumnWriter& out);
Result<std::vector<MarkRow>, CompactError> read_mark_rows(ColumnReader& r);

struct RichtextSpanRow {
  uint64_t peer_idx = 0;
  int32_t counter = 0;
  int32_t lamport_sub = 0;
  int32_t len = 0;
};
using RichtextSpanTable =
    ColumnarTable<RichtextSpanRow, DeltaRleColumn<&RichtextSpanRow::peer_idx>,
                  DeltaRleColumn<&RichtextSpanRow::counter>, DeltaRleColumn<&RichtextSpanRow::lamport_sub>,
                  DeltaRleColumn<&RichtextSpanRow::len>>;

struct RichtextSnapshotRecord {
  std::vector<RichtextSpanRow> spans;
  std::vector<InternalString> keys;
  std::vector<MarkRow> marks;
  ColumnWriter encode() const;
  static Result<RichtextSnapshotRecord, CompactError> decode(ByteView bytes);
};

}  // namespace kelp

#endif  // KELP_COLUMNAR_COMPACT_FIELDS_H_
