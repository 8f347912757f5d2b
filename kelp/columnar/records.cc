/*
 * Turns the record structs into bytes and back. An encode writes its field count and then the
 * fields in a fixed order; the matching decode reads them in the same order through one
 * ColumnReader, whose position carries over from field to field. A change of order, count or table
 * type must therefore be made on both sides. A failed read ends the decode with its error.
 * Container rows are instead a counted sequence, with a field count in each row.
 */
#include "kelp/columnar/records.h"

namespace kelp {

ColumnWriter ListIdsRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 1);
  IdTable::encode(ids, out);
  return out;
}

Result<ListIdsRecord, CompactError> ListIdsRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  KELP_TRY(read_declared_count(r, 1));
  ListIdsRecord rec;
  KELP_ASSIGN_OR_RETURN(rec.ids, IdTable::decode(r));
  return rec;
}

ColumnWriter TreeSnapshotRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 4);
  TreeIdTable::encode(node_ids, out);
  TreeNodeTable::encode(nodes, out);
  // Written as they stand, behind a length: the caller must have encoded the positions already.
  write_len_bytes(out, positions.data(), positions.size());
  write_len_bytes(out, reserved.data(), reserved.size());
  return out;
}

Result<TreeSnapshotRecord, CompactError> TreeSnapshotRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  KELP_TRY(read_declared_count(r, 4));
  TreeSnapshotRecord rec;
  // The id table is all run-length columns: a few bytes can claim millions
  // of ids. The node table's plain column costs a byte a row, so it is read
  // first and bounds the ids.
  ColumnReader ids = r;
  // Moves r past the id table while the copy `ids` stays at its start.
  KELP_TRY(TreeIdTable::read_columns(r));
  KELP_ASSIGN_OR_RETURN(rec.nodes, TreeNodeTable::decode(r));
  // With 3 nodes, an id table claiming 4 rows is refused. Reading from the copy leaves r at the
  // positions field.
  KELP_ASSIGN_OR_RETURN(rec.node_ids, TreeIdTable::decode(ids, rec.nodes.size()));
  KELP_ASSIGN_OR_RETURN(rec.positions, read_bytes_field(r));
  KELP_ASSIGN_OR_RETURN(rec.reserved, read_bytes_field(r));
  return rec;
}

ColumnWriter PositionRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 1);
  PositionTable::encode(positions, out);
  return out;
}

Result<PositionRecord, CompactError> PositionRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  KELP_TRY(read_declared_count(r, 1));
  PositionRecord rec;
  KELP_ASSIGN_OR_RETURN(rec.positions, PositionTable::decode(r));
  return rec;
}

ColumnWriter MovableListSnapshotRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 4);
  MovableSlotTable::encode(slot_rows, out);
  IdTable::encode(slot_ids, out);
  ElemIdTable::encode(moved_elem_ids, out);
  ElemIdTable::encode(set_value_ids, out);
  return out;
}

Result<MovableListSnapshotRecord, CompactError> MovableListSnapshotRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  KELP_TRY(read_declared_count(r, 4));
  MovableListSnapshotRecord rec;
  // Row counts are not compared across the four tables, so a caller that pairs their rows has to
  // do it.
  KELP_ASSIGN_OR_RETURN(rec.slot_rows, MovableSlotTable::decode_by_columns(r));
  KELP_ASSIGN_OR_RETURN(rec.slot_ids, IdTable::decode_by_columns(r));
  KELP_ASSIGN_OR_RETURN(rec.moved_elem_ids, ElemIdTable::decode_by_columns(r));
  KELP_ASSIGN_OR_RETURN(rec.set_value_ids, ElemIdTable::decode_by_columns(r));
  return rec;
}

void encode_container_rows(const std::vector<ContainerRow>& rows, ColumnWriter& out) {
  write_uleb128(out, rows.size());
  for (const ContainerRow& row : rows) {
    // The row's field count. One root row of kind 2, peer_idx 5 and key -1 gives 01 04 01 02 05
    // 01, the first byte being the row count.
    write_u8(out, 4);
    write_u8(out, static_cast<uint8_t>(row.is_root ? 1 : 0));
    write_u8(out, row.kind);
    write_uleb128(out, row.peer_idx);
    write_zigzag32(out, row.key_idx_or_counter);
  }
}

Result<std::vector<ContainerRow>, CompactError> decode_container_rows(ColumnReader& r) {
  std::vector<ContainerRow> rows;
  KELP_TRY(decode_container_rows_into(r, rows));
  return rows;
}

// After an error `rows` still holds the rows read before it.
Result<void, CompactError> decode_container_rows_into(ColumnReader& r, std::vector<ContainerRow>& rows) {
  rows.clear();
  KELP_ASSIGN_OR_RETURN(uint64_t count, read_varint_u64(r));
  // The count is only the input's claim, so the reservation is capped; a larger true count still
  // decodes, the vector growing as rows arrive.
  rows.reserve(capped_reserve(count, kReserveValues));
  for (uint64_t i = 0; i < count; ++i) {
    KELP_TRY(read_declared_count(r, 4));
    ContainerRow row;
    KELP_ASSIGN_OR_RETURN(uint8_t flag, read_u8(r));
    if (flag > 1) return CompactError::BadBool;
    row.is_root = flag == 1;
    KELP_ASSIGN_OR_RETURN(row.kind, read_u8(r));
    KELP_ASSIGN_OR_RETURN(row.peer_idx, read_varint_u64(r));
    KELP_ASSIGN_OR_RETURN(row.key_idx_or_counter, read_zigzag_i32(r));
    rows.push_back(row);
  }
  return {};
}

}  // namespace kelp
