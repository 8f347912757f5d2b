/*
 * Reads and writes the non-delta fields of a columnar record by lending the unread tail of a
 * ColumnReader to a CompactReader, then advancing the outer cursor. Sequences put a varint count
 * before their elements, and their readers loop over a single-element read. RichtextSnapshotRecord
 * chains span table, key strings and mark rows in one fixed order, so encode and decode must
 * change together.
 */
#include "kelp/columnar/compact_fields.h"

namespace kelp {

namespace {

// Runs a compact reader over the rest of `r` and moves `r` past what it read.
template <typename F>
auto with_compact(ColumnReader& r, F read) -> decltype(read(std::declval<CompactReader&>())) {
  CompactReader c(column_reader_rest(r));
  auto out = read(c);
  // The cursor moves only on success, so after a failed read r.pos still marks the start of the
  // element that could not be read.
  if (out.ok()) r.pos += c.position();
  return out;
}

}  // namespace

Result<KelpValue, CompactError> read_compact_value(ColumnReader& r) {
  return with_compact(r, [](CompactReader& c) { return KelpValue::deserialize_compact(c); });
}

Result<ContainerID, CompactError> read_compact_container_id(ColumnReader& r) {
  return with_compact(r, [](CompactReader& c) { return ContainerID::deserialize(c); });
}

Result<std::vector<KelpValue>, CompactError> read_value_seq(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
  std::vector<KelpValue> out;
  // The count comes from the input, so the reservation is capped; a longer sequence still loads,
  // with the vector growing as elements arrive.
  out.reserve(capped_reserve(n, kReserveValues));
  for (uint64_t i = 0; i < n; ++i) {
    KELP_ASSIGN_OR_RETURN(auto&& v, read_compact_value(r));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<InternalString>, CompactError> read_string_seq(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
  std::vector<InternalString> out;
  out.reserve(capped_reserve(n, kReserveStrings));
  for (uint64_t i = 0; i < n; ++i) {
    // The view is used after the CompactReader in with_compact is gone, so it must point into the
    // input bytes, not into that reader.
    KELP_ASSIGN_OR_RETURN(std::string_view s, with_compact(r, [](CompactReader& c) { return c.read_str(); }));
    out.emplace_back(s);
  }
  return out;
}

void write_value_seq(const std::vector<KelpValue>& values, ColumnWriter& out) {
  write_uleb128(out, values.size());
  for (const KelpValue& v : values) v.serialize(out);
}

void write_string_seq(const std::vector<InternalString>& strings, ColumnWriter& out) {
  write_uleb128(out, strings.size());
  for (const InternalString& s : strings) write_str(out, s.as_str());
}

void write_mark_rows(const std::vector<MarkRow>& rows, ColumnWriter& out) {
  write_uleb128(out, rows.size());
  for (const MarkRow& m : rows) {
    // Every row carries its own field count, which read_mark_rows consumes through
    // read_declared_count before the fields; a row with key_idx 1 starts 03 01.
    write_u8(out, 3);
    write_uleb128(out, m.key_idx);
    m.value.serialize(out);
    write_u8(out, m.info);
  }
}

Result<std::vector<MarkRow>, CompactError> read_mark_rows(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_varint_u64(r));
  std::vector<MarkRow> out;
  out.reserve(capped_reserve(n, 32768));
  for (uint64_t i = 0; i < n; ++i) {
    KELP_TRY(read_declared_count(r, 3));
    MarkRow m;
    KELP_ASSIGN_OR_RETURN(m.key_idx, read_varint_u64(r));
    KELP_ASSIGN_OR_RETURN(m.value, read_compact_value(r));
    KELP_ASSIGN_OR_RETURN(m.info, read_u8(r));
    out.push_back(std::move(m));
  }
  return out;
}

ColumnWriter RichtextSnapshotRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 3);
  RichtextSpanTable::encode(spans, out);
  write_string_seq(keys, out);
  write_mark_rows(marks, out);
  return out;
}

Result<RichtextSnapshotRecord, CompactError> RichtextSnapshotRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  // Matches the count encode passes to write_record_header; a failing step returns its error and
  // drops the partly filled rec.
  KELP_TRY(read_declared_count(r, 3));
  RichtextSnapshotRecord rec;
  KELP_ASSIGN_OR_RETURN(rec.spans, RichtextSpanTable::decode(r));
  KELP_ASSIGN_OR_RETURN(rec.keys, read_string_seq(r));
  KELP_ASSIGN_OR_RETURN(rec.marks, read_mark_rows(r));
  return rec;
}

}  // namespace kelp
