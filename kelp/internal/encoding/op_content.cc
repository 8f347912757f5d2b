/*
 * Turns the stored form of an op, a value and a prop, into its OpContent, and gives the prop back
 * for writing. Decoding branches on the container's type, then on the value kind; indexes are
 * resolved through the block's tables, and inserted text and list values go into the shared arena.
 * Deletes also take a row from a cursor shared by the ops of a block, so ops must be decoded in
 * the order their deletion starts were written. op_prop has to mirror the meaning that decoding
 * gives to prop.
 */
#include "kelp/internal/encoding/op_content.h"

#include <limits>

#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

namespace {

KelpError corrupt() { return KelpError::DecodeDataCorruptionError(); }

// The index is compared at its full 64-bit width before it is used as a subscript. Deletes, raw
// tree moves, list moves and list sets resolve their peers here.
Result<PeerID> peer_at(const OpDecodeTables& t, uint64_t i) {
  if (i >= t.peers.size()) return corrupt();
  return t.peers[i];
}

// A deletion covers at most 2^31 - 1 positions either way: the positions
// and counters it runs over are 32-bit.
constexpr int64_t kMaxDeleteLen = std::numeric_limits<int32_t>::max();

// Joins two sources: the position comes from the op's prop, the first deleted id and the signed
// length from the next deletion start. The row is used up even when it is then refused.
Result<OpContent> decode_delete(int32_t prop, DeleteStartCursor& deletes, const OpDecodeTables& t) {
  const DeleteStartRow* row = deletes.take();
  if (!row || row->len == 0 || row->len > kMaxDeleteLen || row->len < -kMaxDeleteLen) return corrupt();
  KELP_ASSIGN_OR_RETURN(PeerID peer, peer_at(t, row->peer_idx));
  StoredListOp::Delete del;
  del.id_start = ID{peer, row->counter};
  // The sign of the length gives the direction: position 5 with length 3 covers 5 to 7, while
  // position 5 with length -3 covers 3 to 5.
  del.span = DeleteSpan{prop, row->len};
  return OpContent(StoredListOp(del));
}

Result<OpContent> decode_list_insert(const BorrowedValue& value, int32_t prop, const SharedArena& arena) {
  if (value.kind != EncodedValueKind::KelpValue || !value.value.is_list()) return corrupt();
  // The qualified name selects the function declared in the header, which takes the elements
  // themselves, not this helper of the same name.
  return kelp::decode_list_insert(std::span<const KelpValue>(value.value.as_list()), prop, arena);
}

// Accepts two payload forms. A TreeMove is resolved by its own converter with the position and
// tree id tables; a RawTreeMove names target and parent by peer index and counter and is resolved
// here.
Result<OpContent> decode_tree(const BorrowedValue& value, const OpDecodeTables& t, ID op_id) {
  if (value.kind == EncodedValueKind::TreeMove) {
    KELP_ASSIGN_OR_RETURN(TreeOp op,
                          encoded_tree_move_to_tree_op(value.tree_move, t.peers, t.positions, t.tree_ids, op_id));
    return OpContent(TreeOpContent{std::make_shared<const TreeOp>(std::move(op))});
  }
  if (value.kind != EncodedValueKind::RawTreeMove) return corrupt();
  const RawTreeMove& m = value.raw_tree_move;
  KELP_ASSIGN_OR_RETURN(PeerID target_peer, peer_at(t, m.subject_peer_idx));
  TreeOp op;
  op.target = TreeID{target_peer, m.subject_cnt};
  if (!m.is_parent_null) {
    KELP_ASSIGN_OR_RETURN(PeerID parent_peer, peer_at(t, m.parent_peer_idx));
    TreeID parent{parent_peer, m.parent_cnt};
    // A deletion is stored as a move under the deleted root. It returns before position_idx is
    // examined, so that index need not be valid, but the parent's peer index must be.
    if (parent == kDeletedTreeRoot) {
      op.kind = TreeOp::Delete;
      return OpContent(TreeOpContent{std::make_shared<const TreeOp>(std::move(op))});
    }
    op.parent = parent;
  }
  if (m.position_idx >= t.positions.size()) return corrupt();
  op.position = FractionalIndex::from_bytes(t.positions[m.position_idx]);
  // A node takes the id of the op that creates it. For an op with counter 12, a target with the
  // same peer and counter 12 is a Create; a target with counter 9 is a Move.
  op.kind = (op.target.peer == op_id.peer && op.target.counter == op_id.counter) ? TreeOp::Create : TreeOp::Move;
  return OpContent(TreeOpContent{std::make_shared<const TreeOp>(std::move(op))});
}

// The KelpValue fields of a value being decoded: copied from a value the
// caller keeps, moved from one it gives up.
const KelpValue& take(const KelpValue& v) { return v; }
KelpValue&& take(KelpValue& v) { return std::move(v); }

// Value is deduced as const or non-const BorrowedValue from the overload that calls, and take
// copies or moves accordingly. Each branch checks prop itself where it needs to, as its meaning
// differs: a position, a key index, or nothing at all.
template <typename Value>
Result<OpContent> decode_content(const ContainerID& container, Value& value, int32_t prop, DeleteStartCursor& deletes,
                                 const OpDecodeTables& t, const SharedArena& arena, ID op_id) {
  switch (container.container_type().kind) {
    case ContainerType::Text:
      switch (value.kind) {
        case EncodedValueKind::Str: {
          // Tested before the arena is touched, so a refused op leaves no text behind in it.
          if (prop < 0) return corrupt();
          KELP_ASSIGN_OR_RETURN(StrAllocResult r, arena.try_alloc_str(value.str));
          StoredListOp::InsertText ins;
          ins.slice = r.slice;
          // Two coordinates meet here: unicode_start and unicode_len locate the text in the arena,
          // while pos is where it goes in the container. An arena range of 10 to 14 gives a length
          // of 4.
          ins.unicode_start = static_cast<uint32_t>(r.unicode_start);
          ins.unicode_len = static_cast<uint32_t>(r.unicode_end - r.unicode_start);
          ins.pos = static_cast<uint32_t>(prop);
          return OpContent(StoredListOp(std::move(ins)));
        }
        case EncodedValueKind::DeleteSeq: return decode_delete(prop, deletes, t);
        case EncodedValueKind::MarkStart: {
          // Summed in 64 bits so that an end beyond 32 bits is noticed: prop 2147483647 with
          // length 2147483649 gives 4294967296 and is refused. The sign test is needed too, since
          // prop -1 with length 3 would wrap round to an end of 2.
          uint64_t end = static_cast<uint64_t>(prop) + value.mark_start.len;
          if (prop < 0 || end > UINT32_MAX) return corrupt();
          StoredListOp::StyleStart s;
          s.start = static_cast<uint32_t>(prop);
          s.end = static_cast<uint32_t>(end);
          s.key = value.mark_start.key;
          s.value = take(value.mark_start.value);
          s.info = value.mark_start.info;
          return OpContent(StoredListOp(std::move(s)));
        }
        // The end of a style carries no data of its own, so prop is ignored; op_prop writes 0 for
        // it.
        case EncodedValueKind::Null: return OpContent(StoredListOp(StoredListOp::StyleEnd{}));
        default: return corrupt();
      }
    case ContainerType::Map: {
      if (prop < 0 || static_cast<uint64_t>(prop) >= t.keys.size()) return corrupt();
      const InternalString& key = t.keys[prop];
      // Removal is an absent value, which stays distinct from a key set to a null value.
      if (value.kind == EncodedValueKind::DeleteOnce) return OpContent(MapOpContent{key, std::nullopt});
      if (value.kind == EncodedValueKind::KelpValue) return OpContent(MapOpContent{key, take(value.value)});
      return corrupt();
    }
    case ContainerType::List:
      if (value.kind == EncodedValueKind::DeleteSeq) return decode_delete(prop, deletes, t);
      return decode_list_insert(value, prop, arena);
    case ContainerType::MovableList:
      switch (value.kind) {
        case EncodedValueKind::DeleteSeq: return decode_delete(prop, deletes, t);
        // The destination is the prop and the source position is in the payload. The element is
        // named by peer and Lamport time, so it is identified apart from its position.
        case EncodedValueKind::ListMove: {
          // Positions and Lamport times are 32-bit: a wider one would wrap.
          if (prop < 0 || value.list_move.from > UINT32_MAX || value.list_move.lamport > UINT32_MAX) return corrupt();
          KELP_ASSIGN_OR_RETURN(PeerID peer, peer_at(t, value.list_move.from_idx));
          StoredListOp::Move mv;
          mv.from = static_cast<uint32_t>(value.list_move.from);
          mv.elem_id = IdLp{peer, static_cast<Lamport>(value.list_move.lamport)};
          mv.to = static_cast<uint32_t>(prop);
          return OpContent(StoredListOp(mv));
        }
        // The element is found by its id, not by position, so prop plays no part.
        case EncodedValueKind::ListSet: {
          KELP_ASSIGN_OR_RETURN(PeerID peer, peer_at(t, value.list_set.peer_idx));
          return OpContent(
              StoredListOp(StoredListOp::Set{IdLp{peer, value.list_set.lamport}, take(value.list_set.value)}));
        }
        // Other kinds fall through to the list insert, which itself refuses whatever is not a list
        // value.
        default: return decode_list_insert(value, prop, arena);
      }
    case ContainerType::Tree: return decode_tree(value, t, op_id);
    // Nothing is checked against the tables here: prop and value are kept as they came, and
    // op_prop returns that same prop when the op is written again.
    case ContainerType::Unknown:
      return OpContent(UnknownOpContent{prop, std::make_shared<const OwnedValue>(OwnedValue::from_borrowed(value))});
  }
  // Reached for a container kind outside the cases above, as each of them returns.
  return corrupt();
}

}  // namespace

// The position is tested first, so a refused insert adds no values to the arena. The content keeps
// the arena range, not the values.
Result<OpContent> decode_list_insert(std::span<const KelpValue> values, int32_t prop, const SharedArena& arena) {
  if (prop < 0) return corrupt();
  auto [start, end] = arena.alloc_values(values);
  return OpContent(StoredListOp(StoredListOp::Insert{SliceRange{start, end}, static_cast<uint64_t>(prop)}));
}

Result<OpContent> decode_op_content(const ContainerID& container, const BorrowedValue& value, int32_t prop,
                                    DeleteStartCursor& deletes, const OpDecodeTables& t, const SharedArena& arena,
                                    ID op_id) {
  return decode_content(container, value, prop, deletes, t, arena, op_id);
}

Result<OpContent> decode_op_content(const ContainerID& container, BorrowedValue&& value, int32_t prop,
                                    DeleteStartCursor& deletes, const OpDecodeTables& t, const SharedArena& arena,
                                    ID op_id) {
  // A named rvalue reference is an lvalue, but a non-const one, so take moves the style, map or
  // list-set value out and the caller must not rely on it afterwards. List elements are still
  // passed on as const.
  return decode_content(container, value, prop, deletes, t, arena, op_id);
}

// The inverse of how decode_content reads prop: a change to either must be matched in the other.
// The rest of a content, such as a delete's length and first id or a move's source, is not covered
// by prop and has to be stored elsewhere.
int32_t op_prop(const OpContent& content, KeyRegister& keys) {
  if (const StoredListOp* l = content.as_list()) {
    if (auto* ins = l->get<StoredListOp::Insert>()) return static_cast<int32_t>(ins->pos);
    if (auto* txt = l->get<StoredListOp::InsertText>()) return static_cast<int32_t>(txt->pos);
    if (auto* del = l->get<StoredListOp::Delete>()) return static_cast<int32_t>(del->span.pos);
    if (auto* mv = l->get<StoredListOp::Move>()) return static_cast<int32_t>(mv->to);
    if (auto* st = l->get<StoredListOp::StyleStart>()) return static_cast<int32_t>(st->start);
    return 0;  // Set, StyleEnd
  }
  // Registering can extend the key table, so the table must be written after the props of its ops
  // are gathered, or a new index would point past its end.
  if (const MapOpContent* m = content.as_map()) return static_cast<int32_t>(keys.register_value(m->key));
  if (const UnknownOpContent* u = content.as_unknown()) return u->prop;
  return 0;  // Tree
}

// Rows must stand in the order of the block's delete ops, because decoding takes them front to
// back without any index linking the two.
void encode_delete_starts(std::span<const DeleteStartRow> rows, std::vector<uint8_t>& out) {
  DeleteStartTable::encode(rows, out);
}

Result<std::vector<DeleteStartRow>> decode_delete_starts(ColumnReader& r) {
  std::vector<DeleteStartRow> rows;
  KELP_TRY(decode_delete_starts_into(r, rows));
  return rows;
}

Result<void> decode_delete_starts_into(ColumnReader& r, std::vector<DeleteStartRow>& rows) {
  KELP_TRY_MAP(DeleteStartTable::decode_into(r, rows), compact_decode_error);
  return {};
}

}  // namespace kelp
