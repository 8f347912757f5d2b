// MovableListState: the snapshot body (drawn in movable_list_state.h).

#include <algorithm>
#include <string>
#include <unordered_set>

#include "kelp/columnar/records.h"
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

int32_t lamport_minus_counter(const IdFull& id) {
  return static_cast<int32_t>(id.lamport - static_cast<uint32_t>(id.counter));
}

// The next row of a table whose row count was checked against the rows the
// reader asks for: stepping it cannot run out or fail.
template <typename Iter>
auto next_row(Iter& it) {
  auto row = it.next();
  if (!row.ok() || !row->has_value()) fatal("a measured movable-list table ran out");
  return std::move(**row);
}

}  // namespace

void MovableListState::encode_snapshot(std::vector<uint8_t>& out) const {
  write_uleb128(out, len());
  ValueRegister<PeerID> peers;
  MovableListSnapshotRecord rec;
  rec.slot_rows.reserve(len() + 1);
  rec.slot_ids.reserve(slot_count());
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

Result<std::pair<KelpValue, std::span<const uint8_t>>> MovableListState::decode_value(std::span<const uint8_t> body) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return ml_value_failed();
  // A value takes at least one byte: a count above what is left cannot be.
  if (*n > r.remaining()) return ml_value_failed();
  std::vector<KelpValue> values;
  values.reserve(std::min<uint64_t>(*n, 65536));
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = KelpValue::deserialize_compact(r);
    if (!v) return ml_value_failed();
    values.push_back(std::move(*v));
  }
  return std::make_pair(KelpValue::from_list(std::move(values)), r.rest());
}

Result<MovableListState> MovableListState::decode_snapshot(ContainerIdx idx, const KelpValue& value,
                                                           std::span<const uint8_t> rest) {
  if (!value.is_list()) fatal("movable list state decoded from a value that is not a list");
  const std::vector<KelpValue>& values = value.as_list();
  CompactReader r(rest);
  auto p = r.read_leb128_u64();
  if (!p || *p > r.remaining() / 8) return ml_state_failed("peer table cut short");
  std::vector<PeerID> peers;
  peers.reserve(*p);
  for (uint64_t i = 0; i < *p; ++i) peers.push_back(*r.read_u64_le());
  auto lazy = MovableListSnapshotRecord::decode_lazy(r.rest());
  if (!lazy.ok()) return ml_state_failed("slot tables do not decode");
  MovableListSnapshotRecord::Lazy& t = *lazy;

  // Every table is read to its end, no further: what the rows ask of each
  // other table must match its length exactly.
  if (t.slot_rows.count == 0) return ml_state_failed("no leading slot row");
  if (t.slot_rows.count - 1 != values.size()) return ml_state_failed("live slots and values differ in number");
  auto peer_of = [&](uint64_t i) -> std::optional<PeerID> {
    if (i >= peers.size()) return std::nullopt;
    return peers[i];
  };
  uint64_t slots_left = t.slot_ids.count;
  uint64_t moved_left = t.moved_elem_ids.count;
  uint64_t sets_left = t.set_value_ids.count;
  auto next_slot = [&]() -> Result<IdFull> {
    if (slots_left-- == 0) return ml_state_failed("slot ids run out");
    IdRow row = next_row(t.slot_ids.rows);
    std::optional<PeerID> peer = peer_of(row.peer_idx);
    if (!peer) return ml_state_failed("peer index out of range");
    if (*peer == kMaxPeer || row.counter < 0) return ml_state_failed("a slot id no op can have");
    return IdFull{*peer, static_cast<uint32_t>(row.counter) + static_cast<uint32_t>(row.lamport_sub), row.counter};
  };
  auto next_elem_id = [&](uint64_t& left, auto& rows) -> Result<IdLp> {
    if (left-- == 0) return ml_state_failed("element ids run out");
    ElemIdRow row = next_row(rows);
    std::optional<PeerID> peer = peer_of(row.peer_idx);
    if (!peer) return ml_state_failed("peer index out of range");
    return IdLp{*peer, row.lamport};
  };

  std::vector<ListItem> items;
  std::vector<std::pair<IdLp, Element>> elems;
  items.reserve(std::min<uint64_t>(t.slot_ids.count, 65536));
  elems.reserve(std::min<size_t>(values.size(), 65536));
  std::unordered_set<IdLp, IdLpHash> elem_ids;
  elem_ids.reserve(values.size());
  for (uint64_t k = 0; k < t.slot_rows.count; ++k) {
    MovableSlotRow row = next_row(t.slot_rows.rows);
    if (k > 0) {
      KELP_ASSIGN_OR_RETURN(IdFull slot, next_slot());
      IdLp e{slot.peer, slot.lamport};
      if (!row.elem_is_slot) {
        KELP_ASSIGN_OR_RETURN(e, next_elem_id(moved_left, t.moved_elem_ids.rows));
      }
      IdLp value_id = e;
      if (!row.value_is_elem) {
        KELP_ASSIGN_OR_RETURN(value_id, next_elem_id(sets_left, t.set_value_ids.rows));
      }
      if (e.peer == kMaxPeer || e.lamport == kMaxLamport) return ml_state_failed("an element id no insert can have");
      if (!elem_ids.insert(e).second) return ml_state_failed("two slots hold one element");
      items.push_back(ListItem{slot, e});
      elems.emplace_back(e, Element{values[k - 1], value_id, IdLp{slot.peer, slot.lamport}});
    }
    // Each dead slot takes a slot id, which bounds the count.
    if (row.dead_after > slots_left) return ml_state_failed("slot ids run out");
    for (uint64_t d = 0; d < row.dead_after; ++d) {
      KELP_ASSIGN_OR_RETURN(IdFull slot, next_slot());
      items.push_back(ListItem{slot, std::nullopt});
    }
  }
  if (slots_left != 0 || moved_left != 0 || sets_left != 0) return ml_state_failed("ids left over");

  MovableListState s(idx);
  s.list_ = BTree<ListItems>::from_elements(std::move(items));
  s.id_to_list_leaf_.reserve(s.slot_count());
  auto it = s.list_.iter();
  while (auto leaf = it.next()) {
    const IdFull& id = leaf->elem->id;
    if (!s.id_to_list_leaf_.try_emplace(IdLp{id.peer, id.lamport}, leaf->leaf).second) {
      return ml_state_failed("two slots with one id");
    }
  }
  s.elements_.reserve(elems.size());
  for (auto& [e, el] : elems) {
    s.note_child(el.value, e);
    s.elements_.emplace(e, std::move(el));
  }
  return s;
}

}  // namespace kelp
