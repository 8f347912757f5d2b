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
  auto n = read_declared_count(r, 1);
  if (!n.ok()) return n.error();
  auto ids = IdTable::decode(r);
  if (!ids.ok()) return ids.error();
  return ListIdsRecord{std::move(*ids)};
}

ColumnWriter TreeSnapshotRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 4);
  TreeIdTable::encode(node_ids, out);
  TreeNodeTable::encode(nodes, out);
  write_len_bytes(out, positions.data(), positions.size());
  write_len_bytes(out, reserved.data(), reserved.size());
  return out;
}

Result<TreeSnapshotRecord, CompactError> TreeSnapshotRecord::decode(ByteView bytes) {
  ColumnReader r(bytes);
  auto n = read_declared_count(r, 4);
  if (!n.ok()) return n.error();
  TreeSnapshotRecord rec;
  auto ids = TreeIdTable::decode(r);
  if (!ids.ok()) return ids.error();
  rec.node_ids = std::move(*ids);
  auto nodes = TreeNodeTable::decode(r);
  if (!nodes.ok()) return nodes.error();
  rec.nodes = std::move(*nodes);
  auto pos = read_bytes_field(r);
  if (!pos.ok()) return pos.error();
  rec.positions = *pos;
  auto res = read_bytes_field(r);
  if (!res.ok()) return res.error();
  rec.reserved = *res;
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
  auto n = read_declared_count(r, 1);
  if (!n.ok()) return n.error();
  auto rows = PositionTable::decode(r);
  if (!rows.ok()) return rows.error();
  return PositionRecord{std::move(*rows)};
}

ColumnWriter MovableListSnapshotRecord::encode() const {
  ColumnWriter out;
  write_record_header(out, 4);
  MovableItemTable::encode(items, out);
  IdTable::encode(list_item_ids, out);
  CounterIdTable::encode(elem_ids, out);
  CounterIdTable::encode(last_set_ids, out);
  return out;
}

Result<MovableListSnapshotRecord::Lazy, CompactError> MovableListSnapshotRecord::decode_lazy(ByteView bytes) {
  ColumnReader r(bytes);
  auto n = read_declared_count(r, 4);
  if (!n.ok()) return n.error();
  auto items = MovableItemTable::decode_lazy(r);
  if (!items.ok()) return items.error();
  auto ids = IdTable::decode_lazy(r);
  if (!ids.ok()) return ids.error();
  auto elems = CounterIdTable::decode_lazy(r);
  if (!elems.ok()) return elems.error();
  auto sets = CounterIdTable::decode_lazy(r);
  if (!sets.ok()) return sets.error();
  return Lazy{std::move(*items), std::move(*ids), std::move(*elems), std::move(*sets)};
}

void encode_container_rows(const std::vector<ContainerRow>& rows, ColumnWriter& out) {
  write_uleb128(out, rows.size());
  for (const ContainerRow& row : rows) {
    write_u8(out, 4);
    write_u8(out, static_cast<uint8_t>(row.is_root ? 1 : 0));
    write_u8(out, row.kind);
    write_uleb128(out, row.peer_idx);
    write_zigzag32(out, row.key_idx_or_counter);
  }
}

Result<std::vector<ContainerRow>, CompactError> decode_container_rows(ColumnReader& r) {
  std::vector<ContainerRow> rows;
  auto done = decode_container_rows_into(r, rows);
  if (!done.ok()) return done.error();
  return rows;
}

Result<void, CompactError> decode_container_rows_into(ColumnReader& r, std::vector<ContainerRow>& rows) {
  rows.clear();
  auto count = read_varint_u64(r);
  if (!count.ok()) return count.error();
  rows.reserve(capped_reserve(*count, kReserveValues));
  for (uint64_t i = 0; i < *count; ++i) {
    auto fields = read_declared_count(r, 4);
    if (!fields.ok()) return fields.error();
    ContainerRow row;
    auto flag = read_u8(r);
    if (!flag.ok()) return flag.error();
    if (*flag > 1) return CompactError::BadBool;
    row.is_root = *flag == 1;
    auto kind = read_u8(r);
    if (!kind.ok()) return kind.error();
    row.kind = *kind;
    auto peer = read_varint_u64(r);
    if (!peer.ok()) return peer.error();
    row.peer_idx = *peer;
    auto k = read_zigzag_i32(r);
    if (!k.ok()) return k.error();
    row.key_idx_or_counter = *k;
    rows.push_back(row);
  }
  return {};
}

}  // namespace kelp
