#include "kelp/internal/change_store/block_codec.h"

#include <algorithm>
#include <set>
#include <string>
#include <type_traits>

#include "kelp/columnar/column_writer.h"
#include "kelp/columnar/records.h"
#include "kelp/common/debug.h"
#include "kelp/internal/change/block_value_tables.h"
#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/encoding/encoding_arenas.h"
#include "kelp/internal/encoding/op_content.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

namespace {

KelpError block_error(const std::string& what) { return KelpError::DecodeError("Decode block error " + what); }

// The value an op stores, with any delete-start row; peers and keys it
// names are registered.
BorrowedValue op_value(const Op& op, const SharedArena& arena, PeerRegister& peers,
                       const std::vector<std::vector<uint8_t>>& positions, std::vector<DeleteStartRow>& deletes) {
  BorrowedValue v;
  const OpContent& c = op.content;
  if (const MapOpContent* m = c.as_map()) {
    if (m->value) {
      v.kind = EncodedValueKind::KelpValue;
      v.value = *m->value;
    } else {
      v.kind = EncodedValueKind::DeleteOnce;
    }
    return v;
  }
  if (const StoredListOp* l = c.as_list()) {
    if (auto* ins = l->get<StoredListOp::Insert>()) {
      ContainerType t = op.container.get_type();
      if (!(t == ContainerType::List || t == ContainerType::MovableList)) {
        fatal(
            "assertion failed: matches!(op.container.get_type(), ContainerType::List |\n    "
            "ContainerType::MovableList)");
      }
      std::vector<KelpValue> vals;
      if (ins->slice.end > ins->slice.start) vals = arena.get_values(ins->slice.start, ins->slice.end);
      v.kind = EncodedValueKind::KelpValue;
      v.value = KelpValue::from_values(vals);
    } else if (auto* txt = l->get<StoredListOp::InsertText>()) {
      v.kind = EncodedValueKind::Str;
      v.str = txt->slice.as_str();
    } else if (auto* del = l->get<StoredListOp::Delete>()) {
      v.kind = EncodedValueKind::DeleteSeq;
      deletes.push_back(
          DeleteStartRow{peers.register_value(del->id_start.peer), del->id_start.counter, del->span.signed_len});
    } else if (auto* mv = l->get<StoredListOp::Move>()) {
      v.kind = EncodedValueKind::ListMove;
      v.list_move = ListMoveValue{mv->from, peers.register_value(mv->elem_id.peer), mv->elem_id.lamport};
    } else if (auto* set = l->get<StoredListOp::Set>()) {
      v.kind = EncodedValueKind::ListSet;
      v.list_set.peer_idx = peers.register_value(set->elem_id.peer);
      v.list_set.lamport = set->elem_id.lamport;
      v.list_set.value = set->value;
    } else if (auto* st = l->get<StoredListOp::StyleStart>()) {
      v.kind = EncodedValueKind::MarkStart;
      v.mark_start = MarkStart{st->end - st->start, st->key, st->value, st->info};
    } else {
      v.kind = EncodedValueKind::Null;  // style end
    }
    return v;
  }
  if (const TreeOpContent* t = c.as_tree()) {
    const TreeOp& op_ = *t->op;
    RawTreeMove& r = v.raw_tree_move;
    v.kind = EncodedValueKind::RawTreeMove;
    r.subject_peer_idx = peers.register_value(op_.target.peer);
    r.subject_cnt = op_.target.counter;
    if (op_.kind == TreeOp::Delete) {
      r.is_parent_null = false;
      r.parent_peer_idx = peers.register_value(kDeletedTreeRoot.peer);
      r.parent_cnt = kDeletedTreeRoot.counter;
      r.position_idx = 0;
    } else {
      r.is_parent_null = !op_.parent.has_value();
      if (op_.parent) {
        r.parent_peer_idx = peers.register_value(op_.parent->peer);
        r.parent_cnt = op_.parent->counter;
      }
      std::span<const uint8_t> pos = op_.position.bytes();
      auto it = std::lower_bound(positions.begin(), positions.end(), pos,
                                 [](const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
                                   return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
                                 });
      r.position_idx = static_cast<uint64_t>(it - positions.begin());
    }
    return v;
  }
  const UnknownOpContent* u = c.as_unknown();
  if (!u || !u->value) fatal("op without content");
  return u->value->as_borrowed();
}

}  // namespace

namespace {

// The value of a list insert, written as encode_value writes the list of
// the inserted values, read in place from the arena instead of copied into
// a list first; false, with nothing written, for any other op.
bool append_inserted_values(const Op& op, const SharedArena& arena, KeyRegister& keys, std::vector<uint8_t>& out) {
  const StoredListOp* l = op.content.as_list();
  const StoredListOp::Insert* ins = l ? l->get<StoredListOp::Insert>() : nullptr;
  if (!ins) return false;
  ContainerType t = op.container.get_type();
  if (!(t == ContainerType::List || t == ContainerType::MovableList)) {
    fatal(
        "assertion failed: matches!(op.container.get_type(), ContainerType::List |\n    "
        "ContainerType::MovableList)");
  }
  struct Write {
    uint32_t start, end;
    KeyRegister& keys;
    std::vector<uint8_t>& out;
  } w{ins->slice.start, std::max(ins->slice.start, ins->slice.end), keys, out};
  write_u8(out, 7);
  write_uleb128(out, w.end - w.start);
  if (w.end == w.start) return true;
  // One reference captured: the callback needs no allocation.
  arena.with_values([&w](const std::vector<KelpValue>& vals) {
    if (w.end > vals.size()) fatal("value range outside the value arena");
    for (uint32_t i = w.start; i < w.end; ++i) write_nested_value(w.out, vals[i], w.keys);
  });
  return true;
}

// The tables of the block being encoded, kept between the calls of one
// thread: a block of a few ops is then written without allocating.
struct EncodeScratch {
  PeerRegister peers;
  KeyRegister keys;
  ContainerRegister containers;
  std::vector<ContainerRow> container_rows;
  std::vector<EncodedOpRow> rows;
  std::vector<DeleteStartRow> deletes;
  std::vector<uint8_t> values, cids, key_bytes, ops, del_bytes;
  std::vector<BlockChangeMeta> metas;
  std::vector<PeerID> peer_table;
  BlockMetaBytes meta;
  bool in_use = false;  // an encode runs on it

  // Lets go of interned text and container names, and of storage a large
  // block made grow.
  void release() {
    peers.clear(), keys.clear(), containers.clear();
    metas.clear();
    auto trim = [](auto& v) {
      if (v.capacity() > kKeptItems) std::decay_t<decltype(v)>().swap(v);
    };
    trim(container_rows), trim(rows), trim(deletes), trim(values), trim(cids), trim(key_bytes), trim(ops),
        trim(del_bytes), trim(metas), trim(peer_table), trim(meta.header), trim(meta.change_meta);
  }
  static constexpr size_t kKeptItems = 1024;
};

// GCC 12 at -O3 reads the bound of an inlined memcmp of two position vectors
// as larger than any object (GCC bug 106757); the vectors are real.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
void encode_block_with(std::span<const Change> changes, const SharedArena& arena, EncodeScratch& s,
                       std::vector<uint8_t>& out) {
  if (changes.empty()) fatal("Empty block");
  PeerRegister& peers = s.peers;
  KeyRegister& keys = s.keys;
  ContainerRegister& containers = s.containers;
  peers.register_value(changes[0].id.peer);

  // Tree positions, sorted and distinct.
  std::set<std::vector<uint8_t>> pos_set;
  for (const Change& ch : changes) {
    for (const Op& op : ch.ops) {
      if (const TreeOpContent* t = op.content.as_tree()) {
        if (t->op->kind != TreeOp::Delete) pos_set.insert(t->op->position.to_vec());
      }
    }
  }
  std::vector<std::vector<uint8_t>> positions(pos_set.begin(), pos_set.end());

  std::vector<EncodedOpRow>& rows = s.rows;
  std::vector<DeleteStartRow>& deletes = s.deletes;
  std::vector<uint8_t>& values = s.values;
  rows.clear(), deletes.clear(), values.clear();
  for (const Change& ch : changes) {
    for (const Op& op : ch.ops) {
      auto cid = arena.idx_to_id(op.container);
      if (!cid) fatal("op of a container that is not registered");
      EncodedOpRow row;
      row.container_index = static_cast<uint32_t>(containers.register_value(*cid));
      row.prop = op_prop(op.content, keys);
      if (!append_inserted_values(op, arena, keys, values)) {
        BorrowedValue v = op_value(op, arena, peers, positions, deletes);
        auto [kind, n] = encode_value(values, v, keys);
        (void)n;
        row.value_type = stored_kind_byte(kind, v.future_kind);
      } else {
        row.value_type = stored_kind_byte(EncodedValueKind::KelpValue, 0);
      }
      row.len = static_cast<uint32_t>(op.atom_len());
      rows.push_back(row);
    }
  }
  s.container_rows.clear();
  ContainerArena::rows_from_ids(containers.values(), peers, keys, s.container_rows);
  s.cids.clear();
  encode_container_rows(s.container_rows, s.cids);
  s.key_bytes.clear();
  encode_keys(keys.values(), s.key_bytes);
  std::vector<uint8_t> pos_bytes = PositionArena::from_positions(positions).encode_or_empty();
  std::vector<uint8_t>& ops = s.ops;
  ops.clear();
  write_record_header(ops, 1);
  EncodedOpTable::encode(rows, ops);
  s.del_bytes.clear();
  if (!deletes.empty()) {
    write_record_header(s.del_bytes, 1);
    encode_delete_starts(deletes, s.del_bytes);
  }

  std::vector<BlockChangeMeta>& metas = s.metas;
  metas.clear();
  for (const Change& ch : changes) {
    BlockChangeMeta m;
    m.counter = ch.id.counter;
    m.atom_len = static_cast<Counter>(ch.atom_len());
    m.lamport = ch.lamport;
    m.deps = &ch.deps;
    m.timestamp = ch.timestamp;
    if (ch.commit_msg) m.commit_msg = std::string_view(*ch.commit_msg);
    metas.push_back(m);
  }
  s.peer_table.assign(peers.values().begin(), peers.values().end());
  encode_block_meta_into(metas, s.peer_table, s.meta);

  const Change& first = changes.front();
  const Change& last = changes.back();
  EncodedBlock b;
  b.ranges.counter_start = static_cast<uint32_t>(first.id.counter);
  b.ranges.counter_len = static_cast<uint32_t>(last.ctr_end()) - static_cast<uint32_t>(first.id.counter);
  b.ranges.lamport_start = first.lamport;
  b.ranges.lamport_len = last.lamport + static_cast<Lamport>(last.atom_len()) - first.lamport;
  b.ranges.n_changes = static_cast<uint32_t>(changes.size());
  b.header = s.meta.header;
  b.change_meta = s.meta.change_meta;
  b.cids = s.cids;
  b.keys = s.key_bytes;
  b.positions = pos_bytes;
  b.ops = ops;
  b.delete_id_starts = s.del_bytes;
  b.values = values;
  write_encoded_block(b, out);
}
#pragma GCC diagnostic pop

// Runs f(scratch) on the thread's scratch, or on a fresh one when an encode
// already runs on it.
template <typename F>
void with_encode_scratch(F&& f) {
  thread_local EncodeScratch scratch;
  if (scratch.in_use) {
    EncodeScratch own;
    f(own);
    return;
  }
  scratch.in_use = true;
  f(scratch);
  scratch.release();
  scratch.in_use = false;
}

}  // namespace

std::vector<uint8_t> encode_block(std::span<const Change> changes, const SharedArena& arena) {
  std::vector<uint8_t> out;
  with_encode_scratch([&](EncodeScratch& s) { encode_block_with(changes, arena, s, out); });
  return out;
}

void append_encoded_block(std::span<const Change> changes, const SharedArena& arena, std::vector<uint8_t>& out) {
  with_encode_scratch([&](EncodeScratch& s) {
    write_len_prefixed(out, [&](std::vector<uint8_t>& w) { encode_block_with(changes, arena, s, w); });
  });
}

Result<BlockNames> decode_block_names(std::span<const uint8_t> bytes) {
  KELP_ASSIGN_OR_RETURN(EncodedBlock env, parse_encoded_block(bytes));
  KELP_ASSIGN_OR_RETURN(BlockHeader h, decode_block_meta(env.header, env.ranges));
  BlockNames out;
  KELP_ASSIGN_OR_RETURN(out.keys, decode_keys(env.keys));
  KELP_ASSIGN_OR_RETURN(ContainerArena carena, ContainerArena::decode(env.cids));
  out.containers.reserve(carena.rows.size());
  for (const ContainerRow& row : carena.rows) {
    KELP_ASSIGN_OR_RETURN(auto&& id, decode_op_container(row, h.peers, out.keys));
    out.containers.push_back(std::move(id));
  }
  return out;
}

namespace {

// The tables of the block being decoded, kept between the calls of one
// thread: a block of a few ops then allocates little more than the changes
// it returns.
struct BlockScratch {
  BlockHeader header;
  std::vector<ChangeMetaRow> meta;
  std::vector<InternalString> keys;
  std::vector<ContainerRow> container_rows;
  std::vector<ContainerID> cids;
  std::vector<std::optional<ContainerIdx>> registered;
  std::vector<DeleteStartRow> deletes;
  std::vector<EncodedOpRow> rows;
  std::vector<KelpValue> scalars;  // the values of a list insert being read
  bool in_use = false;             // a decode runs on it

  // Lets go of interned text and shared dependency maps, and of storage a
  // large block made grow.
  void release() {
    keys.clear();
    cids.clear();
    meta.clear();
    scalars.clear();
    header.deps.clear();
    auto trim = [](auto& v) {
      if (v.capacity() > kKeptRows) std::decay_t<decltype(v)>().swap(v);
    };
    trim(header.peers), trim(header.counters), trim(header.lamports), trim(header.deps), trim(meta), trim(keys),
        trim(container_rows), trim(cids), trim(registered), trim(deletes), trim(rows), trim(scalars);
  }
  static constexpr size_t kKeptRows = 1024;
};

// The op rows from `from` on that a change covering counters [start, end)
// takes, as far as their lengths tell: what its op list reserves.
size_t rows_of_change(const std::vector<EncodedOpRow>& rows, size_t from, int64_t start, int64_t end) {
  size_t k = from;
  for (; k < rows.size() && start < end; k++) start += rows[k].len;
  return k - from;
}

Result<std::vector<Change>> decode_block_with(std::span<const uint8_t> bytes, const SharedArena& arena,
                                              const BlockHeader* given, BlockScratch& s) {
  KELP_ASSIGN_OR_RETURN(EncodedBlock env, parse_encoded_block(bytes));
  if (!given) KELP_TRY(decode_block_meta_into(env.header, env.ranges, s.header));
  // A header decoded here gives its dependencies up to the changes.
  BlockHeader* own = given ? nullptr : &s.header;
  const BlockHeader& h = given ? *given : s.header;
  const size_t n = h.n_changes;
  KELP_TRY(decode_change_meta_into(env.change_meta, n, s.meta));
  KELP_TRY(decode_keys_into(env.keys, s.keys));
  KELP_TRY(ContainerArena::decode_rows_into(env.cids, s.container_rows));
  s.cids.clear();
  s.cids.reserve(s.container_rows.size());
  for (const ContainerRow& row : s.container_rows) {
    KELP_ASSIGN_OR_RETURN(auto&& id, decode_op_container(row, h.peers, s.keys));
    s.cids.push_back(std::move(id));
  }
  KELP_ASSIGN_OR_RETURN(PositionArena parena, PositionArena::decode_or_empty(env.positions));
  KELP_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> positions, parena.into_positions());
  s.deletes.clear();
  if (!env.delete_id_starts.empty()) {
    ColumnReader dr(env.delete_id_starts);
    auto fields = read_varint_u64(dr);
    if (!fields.ok() || *fields != 1) return block_error("(delete starts)");
    KELP_TRY(decode_delete_starts_into(dr, s.deletes));
  }
  ColumnReader opr(env.ops);
  auto fields = read_varint_u64(opr);
  if (!fields.ok() || *fields != 1) return block_error("(ops)");
  KELP_TRY_MAP(EncodedOpTable::decode_into(opr, s.rows), compact_decode_error);

  std::vector<Change> changes(n);
  for (size_t i = 0; i < n; i++) {
    Change& c = changes[i];
    c.id = ID{h.peer, h.counters[i]};
    c.lamport = h.lamports[i];
    c.deps = own ? std::move(own->deps[i]) : h.deps[i];
    c.timestamp = s.meta[i].timestamp;
    if (s.meta[i].commit_msg) c.commit_msg = std::make_shared<const std::string>(std::move(*s.meta[i].commit_msg));
  }
  DeleteStartCursor cursor{s.deletes, 0};
  OpDecodeTables tables{h.peers, s.keys, positions, {}};
  // The value column reads the block's tables through the view the decoder
  // lends it; it never names a container by index.
  BlockValueTables value_tables{s.keys, h.peers};
  ValueReader vr(env.values);
  s.registered.assign(s.cids.size(), std::nullopt);
  // One value serves every op in turn; each op's content takes it over.
  BorrowedValue value;
  size_t ci = 0;
  int64_t counter = h.counters[0];
  for (size_t ri = 0; ri < s.rows.size(); ri++) {
    const EncodedOpRow& row = s.rows[ri];
    if (ci >= n) return block_error("(more ops than changes)");
    if (row.container_index >= s.cids.size()) return block_error("(container index)");
    if (row.len == 0) return block_error("(op length)");
    const ContainerID& cid = s.cids[row.container_index];
    uint8_t future = 0;
    EncodedValueKind kind = kind_from_stored_byte(row.value_type, &future);
    ID op_id{h.peer, static_cast<Counter>(counter)};
    // A list insert of scalars is read into the scratch's values, with no
    // list value made and dropped.
    bool scalars = false;
    const ContainerType::Kind type = cid.container_type().kind;
    if (kind == EncodedValueKind::KelpValue && (type == ContainerType::List || type == ContainerType::MovableList)) {
      KELP_ASSIGN_OR_RETURN(scalars, vr.read_scalars_into(op_id, s.scalars));
    }
    if (!scalars) KELP_TRY(decode_value_into(kind, future, vr, value_tables.keys(), op_id, value));
    KELP_ASSIGN_OR_RETURN(auto&& content,
                          scalars ? decode_list_insert(s.scalars, row.prop, arena)
                                  : decode_op_content(cid, std::move(value), row.prop, cursor, tables, arena, op_id));
    if (content.atom_len() != row.len) return block_error("(op length)");
    // An op never crosses the boundary between two changes.
    if (counter + row.len > h.counters[ci + 1]) return block_error("(op crosses a change boundary)");
    // Each container of the block is registered once, when its first op
    // is met.
    std::optional<ContainerIdx>& idx = s.registered[row.container_index];
    if (!idx) idx = arena.register_container(cid);
    if (changes[ci].ops.empty()) changes[ci].ops.reserve(rows_of_change(s.rows, ri, counter, h.counters[ci + 1]));
    changes[ci].push_op(Op(static_cast<Counter>(counter), *idx, std::move(content)));
    counter += row.len;
    if (counter == h.counters[ci + 1]) ci++;
  }
  if (ci != n) return block_error("(ops end before the changes do)");
  for (const Change& c : changes) KELP_TRY(check_change(c));
  return changes;
}

}  // namespace

Result<std::vector<Change>> decode_block(std::span<const uint8_t> bytes, const SharedArena& arena,
                                         const BlockHeader* given) {
  thread_local BlockScratch scratch;
  if (scratch.in_use) {
    BlockScratch own;
    return decode_block_with(bytes, arena, given, own);
  }
  scratch.in_use = true;
  auto changes = decode_block_with(bytes, arena, given, scratch);
  scratch.release();
  scratch.in_use = false;
  return changes;
}

}  // namespace kelp
