// The engine's columnar record types: field order, and for every table the
// column order, width and strategy. What the values mean belongs to the
// owners (list, tree, rich-text and movable-list states, change blocks, the
// registers); this file fixes only the bytes.
//
// ListIdsRecord (1 field)
//   1 table  peer_idx delta u64 | counter delta i32 | lamport_sub delta i32
// TreeSnapshotRecord (4 fields)
//   1 table  peer_idx delta u64 | counter delta i32
//   2 table  parent delta u64 (0 root, 1 deleted root, n+2 node n of field 1)
//            | last_set_peer_idx delta u64 | last_set_counter delta i32
//            | last_set_lamport_sub delta i32 | position_idx plain varint
//   3 bytes  a PositionRecord of the nodes' positions
//   4 bytes  written empty
// PositionRecord (1 field)
//   1 table  common_prefix_length rle u64 | rest plain bytes
// MovableListSnapshotRecord (4 fields)
//   1 table  dead_after delta u64 | elem_is_slot bool | value_is_elem bool
//   2 table  the three columns of ListIdsRecord
//   3 table  peer_idx delta u64 | lamport delta u32
//   4 table  the two columns of field 3
// ContainerRow (sequence element; compact record of 4 fields)
//   04, is_root byte 0|1, kind byte, peer_idx LEB128, key_idx_or_counter zigzag i32
// Change-block tables
//   deletion starts  peer_idx delta u64 | counter delta i32 | len delta i64
//   op rows (lazy)   container delta u32 | prop delta i32 | value kind rle u8
//                    | len rle u32
#ifndef KELP_COLUMNAR_RECORDS_H_
#define KELP_COLUMNAR_RECORDS_H_

#include <vector>

#include "kelp/columnar/columnar_table.h"

namespace kelp {

struct IdRow {
  uint64_t peer_idx = 0;
  int32_t counter = 0;
  int32_t lamport_sub = 0;
};
using IdTable = ColumnarTable<IdRow, DeltaRleColumn<&IdRow::peer_idx>, DeltaRleColumn<&IdRow::counter>,
                              DeltaRleColumn<&IdRow::lamport_sub>>;

struct ListIdsRecord {
  std::vector<IdRow> ids;
  ColumnWriter encode() const;
  static Result<ListIdsRecord, CompactError> decode(ByteView bytes);
};

struct TreeIdRow {
  uint64_t peer_idx = 0;
  int32_t counter = 0;
};
using TreeIdTable = ColumnarTable<TreeIdRow, DeltaRleColumn<&TreeIdRow::peer_idx>, DeltaRleColumn<&TreeIdRow::counter>>;

struct TreeNodeRow {
  uint64_t parent_idx_plus_two = 0;
  uint64_t last_set_peer_idx = 0;
  int32_t last_set_counter = 0;
  int32_t last_set_lamport_sub = 0;
  uint64_t fractional_index_idx = 0;
};
using TreeNodeTable =
    ColumnarTable<TreeNodeRow, DeltaRleColumn<&TreeNodeRow::parent_idx_plus_two>,
                  DeltaRleColumn<&TreeNodeRow::last_set_peer_idx>, DeltaRleColumn<&TreeNodeRow::last_set_counter>,
                  DeltaRleColumn<&TreeNodeRow::last_set_lamport_sub>,
                  PlainColumn<&TreeNodeRow::fractional_index_idx, VarintCodec>>;

// Byte fields are views of the decoded input (or of the caller's bytes when
// encoding) and must not outlive them.
struct TreeSnapshotRecord {
  std::vector<TreeIdRow> node_ids;
  std::vector<TreeNodeRow> nodes;
  ByteView positions;
  ByteView reserved;
  ColumnWriter encode() const;
  // A node-id table of more rows than the node table is refused
  // (ReaderCustom) before its runs are expanded.
  static Result<TreeSnapshotRecord, CompactError> decode(ByteView bytes);
};

struct PositionRow {
  uint64_t common_prefix_length = 0;
  std::vector<uint8_t> rest;
};
using PositionTable = ColumnarTable<PositionRow, RleColumn<&PositionRow::common_prefix_length>,
                                    PlainColumn<&PositionRow::rest, BytesCodec>>;

struct PositionRecord {
  std::vector<PositionRow> positions;
  ColumnWriter encode() const;
  static Result<PositionRecord, CompactError> decode(ByteView bytes);
};

// A movable list's slots (their meaning is the movable-list state's).
struct MovableSlotRow {
  uint64_t dead_after = 0;
  bool elem_is_slot = false;
  bool value_is_elem = false;
};
using MovableSlotTable =
    ColumnarTable<MovableSlotRow, DeltaRleColumn<&MovableSlotRow::dead_after>,
                  BoolRleColumn<&MovableSlotRow::elem_is_slot>, BoolRleColumn<&MovableSlotRow::value_is_elem>>;

struct ElemIdRow {
  uint64_t peer_idx = 0;
  uint32_t lamport = 0;
};
using ElemIdTable = ColumnarTable<ElemIdRow, DeltaRleColumn<&ElemIdRow::peer_idx>, DeltaRleColumn<&ElemIdRow::lamport>>;

// Read table by table, each column in one pass; the columns of a table of
// different lengths are refused.
struct MovableListSnapshotRecord {
  std::vector<MovableSlotRow> slot_rows;
  std::vector<IdRow> slot_ids;
  std::vector<ElemIdRow> moved_elem_ids;
  std::vector<ElemIdRow> set_value_ids;
  ColumnWriter encode() const;
  static Result<MovableListSnapshotRecord, CompactError> decode(ByteView bytes);
};

struct ContainerRow {
  bool is_root = false;
  uint8_t kind = 0;  // type code: Map 0, List 1, Text 2, Tree 3, MovableList 4
  uint64_t peer_idx = 0;
  int32_t key_idx_or_counter = 0;
};
// A sequence of rows: varint count, then each row.
void encode_container_rows(const std::vector<ContainerRow>& rows, ColumnWriter& out);
Result<std::vector<ContainerRow>, CompactError> decode_container_rows(ColumnReader& r);
// The same into `rows` (cleared first, its storage reused).
Result<void, CompactError> decode_container_rows_into(ColumnReader& r, std::vector<ContainerRow>& rows);

struct DeleteStartRow {
  uint64_t peer_idx = 0;
  int32_t counter = 0;
  int64_t len = 0;
};
using DeleteStartTable = ColumnarTable<DeleteStartRow, DeltaRleColumn<&DeleteStartRow::peer_idx>,
                                       DeltaRleColumn<&DeleteStartRow::counter>, DeltaRleColumn<&DeleteStartRow::len>>;

struct EncodedOpRow {
  uint32_t container_index = 0;
  int32_t prop = 0;
  uint8_t value_type = 0;
  uint32_t len = 0;
};
using EncodedOpTable =
    ColumnarTable<EncodedOpRow, DeltaRleColumn<&EncodedOpRow::container_index>, DeltaRleColumn<&EncodedOpRow::prop>,
                  RleColumn<&EncodedOpRow::value_type>, RleColumn<&EncodedOpRow::len>>;

}  // namespace kelp

#endif  // KELP_COLUMNAR_RECORDS_H_
