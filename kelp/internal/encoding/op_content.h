// Op content decoding: a change block stores each op as a row (container
// index, value kind, prop, length) plus its value payload and, for deletes,
// a row of the deletion-start table. The container's type decides how the
// value and prop are read back:
//
//   Text         Str -> InsertText at prop; DeleteSeq -> Delete (next
//                deletion start); MarkStart -> StyleStart [prop, prop+len);
//                Null -> StyleEnd
//   Map          key = keys[prop]; DeleteOnce -> removal; KelpValue -> set
//   List         DeleteSeq -> Delete; KelpValue list -> Insert at prop
//   MovableList  as List, plus ListMove -> Move to prop, ListSet -> Set
//   Tree         TreeMove or RawTreeMove -> Create, Move or Delete
//   unknown      Future {prop, value}, kept as decoded
//
// Deletion-start table: a columnar table of three DeltaRle columns,
// peer_idx (u64), counter (i32), len (i64, negative for backward deletes).
#ifndef KELP_INTERNAL_ENCODING_OP_CONTENT_H_
#define KELP_INTERNAL_ENCODING_OP_CONTENT_H_

#include <span>
#include <vector>

#include "kelp/columnar/records.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/op/op.h"

namespace kelp {

// The block's tables an op refers into.
struct OpDecodeTables {
  std::span<const PeerID> peers;
  std::span<const InternalString> keys;
  std::span<const std::vector<uint8_t>> positions;
  std::span<const std::pair<uint64_t, Counter>> tree_ids;
};

// The deletion starts of a block, taken front to back by its delete ops.
struct DeleteStartCursor {
  std::span<const DeleteStartRow> rows;
  size_t next = 0;
  const DeleteStartRow* take() { return next < rows.size() ? &rows[next++] : nullptr; }
};

// The op's content, or DecodeDataCorruptionError for an index outside its
// table, a delete with no deletion start left or a length of 0 or beyond
// 2^31 - 1 either way, or a value kind the container type does not take.
// Text and list values are appended to `arena` only for ops that decode.
Result<OpContent> decode_op_content(const ContainerID& container, const BorrowedValue& value, int32_t prop,
                                    DeleteStartCursor& deletes, const OpDecodeTables& tables, const SharedArena& arena,
                                    ID op_id);
// The same from a value given up: its KelpValue fields are moved into the
// content, not copied.
Result<OpContent> decode_op_content(const ContainerID& container, BorrowedValue&& value, int32_t prop,
                                    DeleteStartCursor& deletes, const OpDecodeTables& tables, const SharedArena& arena,
                                    ID op_id);

// The insert of a list or a movable list whose value, a list of scalars,
// was read as its elements `values` (ValueReader::read_scalars_into): the
// content decode_op_content gives for that value.
Result<OpContent> decode_list_insert(std::span<const KelpValue> values, int32_t prop, const SharedArena& arena);

// The prop the block writer stores for an op's content (a map key is
// registered when new).
int32_t op_prop(const OpContent& content, KeyRegister& keys);

// Appends the deletion-start table.
void encode_delete_starts(std::span<const DeleteStartRow> rows, std::vector<uint8_t>& out);
// Reads it; failures are the column codec's, as KelpError.
Result<std::vector<DeleteStartRow>> decode_delete_starts(ColumnReader& r);
// The same into `rows` (cleared first, its storage reused).
Result<void> decode_delete_starts_into(ColumnReader& r, std::vector<DeleteStartRow>& rows);

}  // namespace kelp

#endif  // KELP_INTERNAL_ENCODING_OP_CONTENT_H_
