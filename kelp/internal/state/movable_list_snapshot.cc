// MovableListState: the snapshot body (drawn in movable_list_state.h).

#include <algorithm>
#include <string>

#include "kelp/columnar/records.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/encoding/value_register.h"
#include "kelp/internal/state/movable_list_state.h"

namespace kelp {

namespace {

KelpError ml_value_failed() { return KelpError::DecodeError("Decode list value failed"); }
KelpError ml_state_failed(const std::string& why) {
  return KelpError::DecodeError("Decode movable list state failed: " + why);
}

// The subtraction runs in unsigned arithmetic and may wrap; both readers undo it by adding the
// counter back as uint32_t. Lamport 5 with counter 9 gives -4, and 9 + (-4) is 5 again modulo
// 2^32.
int32_t lamport_minus_counter(const IdFull& id) {
  return static_cast<int32_t>(id.lamport - static_cast<uint32_t>(id.counter));
}

// The slots of a well-formed body (see DeltaRleSteps) and the value id of
// each live one; false, leaving both to be cleared, for any other body.
bool read_slots_in_one_pass(ByteView tables, const std::vector<PeerID>& peers, size_t live,
                            std::vector<ListItem>& items, std::vector<IdLp>& value_ids) {
  ColumnReader r(tables);
  if (!read_declared_count(r, 4).ok()) return false;
  auto rows_t = MovableSlotTable::read_columns(r);
  if (!rows_t.ok()) return false;
  auto ids_t = IdTable::read_columns(r);
  if (!ids_t.ok()) return false;
  auto moved_t = ElemIdTable::read_columns(r);
  if (!moved_t.ok()) return false;
  auto set_t = ElemIdTable::read_columns(r);
  if (!set_t.ok()) return false;
  DeltaRleSteps<uint64_t> dead_after((*rows_t)[0]);
  BoolRleSteps elem_is_slot((*rows_t)[1]), value_is_elem((*rows_t)[2]);
  DeltaRleSteps<uint64_t> slot_peer((*ids_t)[0]);
  DeltaRleSteps<int32_t> slot_counter((*ids_t)[1]), slot_lamport_sub((*ids_t)[2]);
  DeltaRleSteps<uint64_t> moved_peer((*moved_t)[0]), set_peer((*set_t)[0]);
  DeltaRleSteps<uint32_t> moved_lamport((*moved_t)[1]), set_lamport((*set_t)[1]);
  auto slot_id = [&](IdFull& id) {
    uint64_t p;
    int32_t counter, sub;
    if (!slot_peer.next(p) || !slot_counter.next(counter) || !slot_lamport_sub.next(sub)) return false;
    if (p >= peers.size() || peers[p] == kMaxPeer || counter < 0) return false;
    id = IdFull{peers[p], static_cast<uint32_t>(counter) + static_cast<uint32_t>(sub), counter};
    return true;
  };
  auto elem_id = [&](DeltaRleSteps<uint64_t>& peer, DeltaRleSteps<uint32_t>& lamport, IdLp& id) {
    uint64_t p;
    uint32_t l;
    if (!peer.next(p) || !lamport.next(l) || p >= peers.size()) return false;
    id = IdLp{peers[p], l};
    return true;
  };
  // Row 0 is the leading row and brings no live slot, only the dead ones before the first; rows 1
  // to live each bring one. The loop therefore takes live + 1 rows.
  for (size_t k = 0; k <= live; ++k) {
    uint64_t dead;
    bool same_elem, same_value;
    if (!dead_after.next(dead) || !elem_is_slot.next(same_elem) || !value_is_elem.next(same_value)) return false;
    if (k > 0) {
      IdFull slot;
      if (!slot_id(slot)) return false;
      IdLp e{slot.peer, slot.lamport};
      if (!same_elem && !elem_id(moved_peer, moved_lamport, e)) return false;
      // The value id takes its default after a moved id has replaced the slot's, since
      // value_is_elem compares with the element and not with the slot.
      IdLp value_id = e;
      if (!same_value && !elem_id(set_peer, set_lamport, value_id)) return false;
      // Only the element id is held to this: a value id may carry kMaxPeer, because kNoId marks a
      // value that has not arrived.
      if (e.peer == kMaxPeer || e.lamport == kMaxLamport) return false;
      items.push_back(ListItem{slot, e});
      value_ids.push_back(value_id);
    }
    for (uint64_t d = 0; d < dead; ++d) {
      IdFull slot;
      if (!slot_id(slot)) return false;
      items.push_back(ListItem{slot, std::nullopt});
    }
  }
  // Values left in any column mean that the tables disagree in length, so the body is refused here
  // even though every row was read.
  return dead_after.done() && elem_is_slot.done() && value_is_elem.done() && slot_peer.done() && slot_counter.done() &&
         slot_lamport_sub.done() && moved_peer.done() && moved_lamport.done() && set_peer.done() && set_lamport.done();
}

// The same for any body, through the general table reader: slower, and the
// one that says what is wrong.
Result<void> read_slots_by_tables(ByteView tables, const std::vector<PeerID>& peers, size_t live,
                                  std::vector<ListItem>& items, std::vector<IdLp>& value_ids) {
  auto rec = MovableListSnapshotRecord::decode(tables);
  if (!rec.ok()) return ml_state_failed("slot tables do not decode");
  const MovableListSnapshotRecord& t = *rec;

  // Every table is read to its end, no further: what the rows ask of each
  // other table must match its length exactly.
  if (t.slot_rows.empty()) return ml_state_failed("no leading slot row");
  if (t.slot_rows.size() - 1 != live) return ml_state_failed("live slots and values differ in number");
  size_t next_slot = 0, next_moved = 0, next_set = 0;
  bool bad_peer = false;
  // An index out of range only raises bad_peer and yields peer 0, which lets the row loop go on
  // without a check per id. Items built that way are never used, since the flag is tested right
  // after the loop.
  auto peer_at = [&](uint64_t i) {
    if (i < peers.size()) return peers[i];
    bad_peer = true;
    return PeerID{0};
  };
  auto slot_id = [&](const IdRow& row) {
    return IdFull{peer_at(row.peer_idx), static_cast<uint32_t>(row.counter) + static_cast<uint32_t>(row.lamport_sub),
                  row.counter};
  };
  auto elem_id = [&](const ElemIdRow& row) { return IdLp{peer_at(row.peer_idx), row.lamport}; };

  // The slots in order, then the elements: each pass walks its table.
  items.reserve(t.slot_ids.size());
  for (size_t k = 0; k < t.slot_rows.size(); ++k) {
    const MovableSlotRow& row = t.slot_rows[k];
    if (k > 0) {
      if (next_slot == t.slot_ids.size()) return ml_state_failed("slot ids run out");
      IdFull slot = slot_id(t.slot_ids[next_slot++]);
      IdLp e{slot.peer, slot.lamport};
      if (!row.elem_is_slot) {
        if (next_moved == t.moved_elem_ids.size()) return ml_state_failed("element ids run out");
        e = elem_id(t.moved_elem_ids[next_moved++]);
      }
      IdLp value_id = e;
      if (!row.value_is_elem) {
        if (next_set == t.set_value_ids.size()) return ml_state_failed("value ids run out");
        value_id = elem_id(t.set_value_ids[next_set++]);
      }
      if (e.peer == kMaxPeer || e.lamport == kMaxLamport) return ml_state_failed("an element id no insert can have");
      items.push_back(ListItem{slot, e});
      value_ids.push_back(value_id);
    }
    // Comparing with the ids left, instead of adding to next_slot, keeps a huge dead_after from
    // overflowing; next_slot never passes the table's size, so the subtraction does not wrap.
    if (row.dead_after > t.slot_ids.size() - next_slot) return ml_state_failed("slot ids run out");
    for (uint64_t d = 0; d < row.dead_after; ++d)
      items.push_back(ListItem{slot_id(t.slot_ids[next_slot++]), std::nullopt});
  }
  if (bad_peer) return ml_state_failed("peer index out of range");
  if (next_slot != t.slot_ids.size() || next_moved != t.moved_elem_ids.size() || next_set != t.set_value_ids.size()) {
    return ml_state_failed("ids left over");
  }
  for (const ListItem& item : items) {
    if (item.id.peer == kMaxPeer || item.id.counter < 0) return ml_state_failed("a slot id no op can have");
  }
  return {};
}

}  // namespace

// The walk writes each live value straight to out while the ids gather in rec, because the peer
// table must precede the slot tables but is complete only after the walk. Slots dead, A, dead,
// dead, B give two values, five slot ids and rows with dead_after 1, 2 and 0.
void MovableListState::encode_snapshot(std::vector<uint8_t>& out) const {
  write_uleb128(out, len());
  ValueRegister<PeerID> peers;
  MovableListSnapshotRecord rec;
  rec.slot_rows.reserve(len() + 1);
  rec.slot_ids.reserve(slot_count());
  // This row gives the dead slots ahead of the first live one a place to be counted, so back() is
  // valid below from the first item on.
  rec.slot_rows.push_back(MovableSlotRow{0, true, true});
  for_each_item([&](const ListItem& item) {
    IdRow id{peers.register_value(item.id.peer), item.id.counter, lamport_minus_counter(item.id)};
    if (!item.pointed_by) {
      ++rec.slot_rows.back().dead_after;
      rec.slot_ids.push_back(id);
      return;
    }
    IdLp e = *item.pointed_by;
    const Element* el = element(e);
    if (el == nullptr) fatal("no entry found for key");
    el->value.serialize(out);
    // An id that can be derived is left out. An element still in its insert's slot with its first
    // value sets both flags and costs only the slot id; a later set adds one row to set_value_ids,
    // a later move one to moved_elem_ids.
    MovableSlotRow row{0, e == IdLp{item.id.peer, item.id.lamport}, el->value_id == e};
    rec.slot_rows.push_back(row);
    rec.slot_ids.push_back(id);
    if (!row.elem_is_slot) rec.moved_elem_ids.push_back(ElemIdRow{peers.register_value(e.peer), e.lamport});
    if (!row.value_is_elem) {
      rec.set_value_ids.push_back(ElemIdRow{peers.register_value(el->value_id.peer), el->value_id.lamport});
    }
  });
  write_uleb128(out, peers.size());
  for (PeerID p : peers.values()) write_u64_le(out, p);
  ColumnWriter body = rec.encode();
  out.insert(out.end(), body.begin(), body.end());
}

// The span returned views the bytes of body after the last value, so body must outlive it;
// decode_snapshot takes it as rest.
Result<std::pair<KelpValue, std::span<const uint8_t>>> MovableListState::decode_value(std::span<const uint8_t> body) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return ml_value_failed();
  // A value takes at least one byte: a count above what is left cannot be.
  if (*n > r.remaining()) return ml_value_failed();
  std::vector<KelpValue> values;
  // The count is bounded only by the bytes left, and a KelpValue takes more memory than one byte,
  // so the first reservation is capped; a longer list grows as its values decode.
  values.reserve(std::min<uint64_t>(*n, 65536));
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = KelpValue::deserialize_compact(r);
    if (!v) return ml_value_failed();
    values.push_back(std::move(*v));
  }
  return std::make_pair(KelpValue::from_list(std::move(values)), r.rest());
}

// Rebuilds in three stages: ids into items and value_ids, then elements keyed by id, then the tree
// with its leaf table. The number of values fixes how many live slots the tables must have.
Result<MovableListState> MovableListState::decode_snapshot(ContainerIdx idx, const KelpValue& value,
                                                           std::span<const uint8_t> rest) {
  if (!value.is_list()) fatal("movable list state decoded from a value that is not a list");
  const std::vector<KelpValue>& values = value.as_list();
  CompactReader r(rest);
  auto p = r.read_leb128_u64();
  // Dividing what is left avoids the overflow of a multiplication: a count of 2^61 times 8 would
  // wrap to 0 and pass. The bound also means that each read_u64_le below finds its eight bytes.
  if (!p || *p > r.remaining() / 8) return ml_state_failed("peer table cut short");
  std::vector<PeerID> peers;
  peers.reserve(*p);
  for (uint64_t i = 0; i < *p; ++i) peers.push_back(*r.read_u64_le());
  std::vector<ListItem> items;
  std::vector<IdLp> value_ids;
  value_ids.reserve(values.size());
  items.reserve(values.size());
  // A failed first pass may have pushed part of the slots, hence the clearing before the second
  // reader starts again from the same bytes.
  if (!read_slots_in_one_pass(r.rest(), peers, values.size(), items, value_ids)) {
    items.clear();
    value_ids.clear();
    KELP_TRY(read_slots_by_tables(r.rest(), peers, values.size(), items, value_ids));
  }

  // The tables are filled with the lookups of a few keys ahead in flight:
  // the tags of the keys 2 * kAhead on, the entries of those kAhead on.
  constexpr size_t kAhead = 16;
  MovableListState s(idx);
  s.elements_.reserve(values.size());
  // i walks every slot while live counts only those with an element, and indexes values and
  // value_ids. Either reader has yielded exactly values.size() live slots, so live stays in range.
  for (size_t i = 0, live = 0; i < items.size(); ++i) {
    if (i + 2 * kAhead < items.size() && items[i + 2 * kAhead].pointed_by) {
      s.elements_.prefetch(*items[i + 2 * kAhead].pointed_by);
    }
    if (i + kAhead < items.size() && items[i + kAhead].pointed_by) {
      s.elements_.prefetch_place(*items[i + kAhead].pointed_by);
    }
    const ListItem& item = items[i];
    if (!item.pointed_by) continue;
    const KelpValue& v = values[live];
    if (!s.elements_.try_emplace(*item.pointed_by, Element{v, value_ids[live], IdLp{item.id.peer, item.id.lamport}})
             .second) {
      return ml_state_failed("two slots hold one element");
    }
    s.note_child(v, *item.pointed_by);
    ++live;
  }
  std::vector<IdLp> slot_ids;
  slot_ids.reserve(items.size());
  for (const ListItem& item : items) slot_ids.push_back(IdLp{item.id.peer, item.id.lamport});
  s.list_ = BTree<ListItems>::from_elements(std::move(items));
  s.id_to_list_leaf_.reserve(slot_ids.size());
  // The tree keeps one slot per leaf in the order given, so the i-th leaf of the walk holds the
  // slot of slot_ids[i].
  auto it = s.list_.iter();
  for (size_t i = 0; i < slot_ids.size(); ++i) {
    if (i + 2 * kAhead < slot_ids.size()) s.id_to_list_leaf_.prefetch(slot_ids[i + 2 * kAhead]);
    if (i + kAhead < slot_ids.size()) s.id_to_list_leaf_.prefetch_place(slot_ids[i + kAhead]);
    auto leaf = it.next();
    if (!s.id_to_list_leaf_.try_emplace(slot_ids[i], leaf->leaf).second)
      return ml_state_failed("two slots with one id");
  }
  return s;
}

}  // namespace kelp
