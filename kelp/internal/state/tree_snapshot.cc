// TreeState::encode_snapshot and TreeState::decode_snapshot: the tree's
// snapshot body, drawn in tree_state.h.

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kelp/columnar/records.h"
#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/common/error.h"
#include "kelp/internal/encoding/encoding_arenas.h"
#include "kelp/internal/encoding/value_register.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp {

namespace {

KelpError tree_body_failed(const std::string& why) {
  return KelpError::DecodeError("Decode tree state failed: " + why);
}

}  // namespace

void TreeState::encode_snapshot(std::vector<uint8_t>& out) const {
  std::vector<TreeNodeRecord> rows = alive_node_records();
  std::vector<TreeNodeRecord> deleted = deleted_node_records();
  rows.insert(rows.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));

  ValueRegister<PeerID> peers;
  std::map<FractionalIndex, uint64_t> positions;
  std::unordered_map<TreeID, uint64_t, TreeIDHash> row_of;
  row_of.reserve(rows.size());
  TreeSnapshotRecord rec;
  rec.node_ids.reserve(rows.size());
  rec.nodes.reserve(rows.size());
  for (const TreeNodeRecord& r : rows) {
    positions.emplace(r.position, 0);
    rec.node_ids.push_back(TreeIdRow{peers.register_value(r.id.peer), r.id.counter});
    row_of.emplace(r.id, row_of.size());
  }
  uint64_t n = 0;
  for (auto& [pos, number] : positions) number = n++;
  for (const TreeNodeRecord& r : rows) {
    TreeNodeRow row;
    switch (r.parent.kind) {
      case TreeParentId::Root: row.parent_idx_plus_two = 0; break;
      case TreeParentId::Deleted: row.parent_idx_plus_two = 1; break;
      case TreeParentId::Node: row.parent_idx_plus_two = row_of.at(r.parent.node) + 2; break;
      case TreeParentId::Unexist: fatal("internal error: entered unreachable code");
    }
    const IdFull& by = entry(r.id)->placed_by;
    row.last_set_peer_idx = peers.register_value(by.peer);
    row.last_set_counter = by.counter;
    row.last_set_lamport_sub = static_cast<int32_t>(by.lamport - static_cast<uint32_t>(by.counter));
    row.fractional_index_idx = positions.at(r.position);
    rec.nodes.push_back(row);
  }
  std::vector<std::vector<uint8_t>> sorted;
  sorted.reserve(positions.size());
  for (const auto& [pos, number] : positions) sorted.push_back(pos.to_vec());
  std::vector<uint8_t> arena = PositionArena::from_positions(sorted).encode();
  rec.positions = ByteView(arena.data(), arena.size());

  write_uleb128(out, peers.size());
  for (PeerID p : peers.values()) write_u64_le(out, p);
  ColumnWriter body = rec.encode();
  out.insert(out.end(), body.begin(), body.end());
}

Result<TreeState> TreeState::decode_snapshot(std::span<const uint8_t> body, ContainerIdx idx, PeerID peer) {
  CompactReader r(body);
  auto count = r.read_leb128_u64();
  if (!count) return tree_body_failed("peer count cut short");
  if (*count > r.remaining() / 8) return tree_body_failed("peer table cut short");
  std::vector<PeerID> peers;
  peers.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto p = r.read_u64_le();
    if (!p) return tree_body_failed("peer table cut short");
    peers.push_back(*p);
  }
  KELP_ASSIGN_OR_RETURN_MAP(TreeSnapshotRecord rec, TreeSnapshotRecord::decode(r.rest()),
                            [](CompactError e) { return compact_decode_error(e, "Decode tree state failed"); });
  KELP_ASSIGN_OR_RETURN(PositionArena arena, PositionArena::decode(rec.positions));
  KELP_ASSIGN_OR_RETURN(std::vector<FractionalIndex> positions, arena.into_fractional_indexes());
  if (rec.node_ids.size() != rec.nodes.size()) return tree_body_failed("node ids and nodes differ in number");

  std::vector<TreeID> ids;
  ids.reserve(rec.node_ids.size());
  for (const TreeIdRow& row : rec.node_ids) {
    if (row.peer_idx >= peers.size()) return tree_body_failed("node peer out of range");
    // Peer 2^64 - 1 makes no ops: its ids are the detached trees' and the
    // deleted nodes' hidden parent.
    if (peers[row.peer_idx] == kMaxPeer) return tree_body_failed("a node of the reserved peer");
    ids.push_back(TreeID{peers[row.peer_idx], row.counter});
  }

  TreeState s(idx, peer);
  if (ids.size() >= kUpAbsent) return tree_body_failed("more nodes than a tree holds");
  s.slot_of_.reserve(ids.size());
  s.ids_.reserve(ids.size());
  s.up_.reserve(ids.size());
  // Siblings come together: each run of rows under one parent joins its
  // list in one step (values of the children table stay where they are).
  // Slots are handed out in row order, so a parent row's slot is its
  // index: no lookup by id.
  uint32_t last_up = kUpAbsent;
  uint32_t run_list = kNoList;  // the list of last_up, made on its first child
  std::vector<ChildEntry> siblings;
  auto add_siblings = [&] {
    if (siblings.empty()) return true;
    ChildrenList& list = s.lists_[run_list];
    bool ok = true;
    if (list.empty()) {
      ok = list.assign_sorted(siblings);
    } else {
      for (ChildEntry& e : siblings) ok = ok && list.try_append_sorted(std::move(e.pos), e.id);
    }
    siblings.clear();
    return ok;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    const TreeNodeRow& row = rec.nodes[i];
    TreeParentId parent;
    uint32_t up = kUpRoot;
    if (row.parent_idx_plus_two == 0) {
      parent = TreeParentId::root();
    } else if (row.parent_idx_plus_two == 1) {
      parent = TreeParentId::deleted();
      up = kUpDeleted;
    } else {
      // Parents come first: a parent row at or after its child's (itself,
      // a later row, a cycle) is refused.
      uint64_t p = row.parent_idx_plus_two - 2;
      if (p >= i) return tree_body_failed("a parent row that does not come before its child");
      parent = TreeParentId::node_of(ids[p]);
      up = static_cast<uint32_t>(p);
    }
    if (row.last_set_peer_idx >= peers.size()) return tree_body_failed("placer peer out of range");
    if (row.fractional_index_idx >= positions.size()) return tree_body_failed("position out of range");
    IdFull by{peers[row.last_set_peer_idx],
              static_cast<Lamport>(static_cast<uint32_t>(row.last_set_counter) +
                                   static_cast<uint32_t>(row.last_set_lamport_sub)),
              row.last_set_counter};
    const FractionalIndex& position = positions[row.fractional_index_idx];
    // Row i takes slot i; a repeated id finds the slot of its first row.
    if (!s.slot_of_.find_or_insert(ids[i], static_cast<uint32_t>(i)).second) {
      return tree_body_failed("a node listed twice");
    }
    if (last_up != up) {
      if (!add_siblings()) return tree_body_failed("siblings out of order");
      last_up = up;
      uint32_t& list = s.list_index_below(up);
      s.list_mut(list);
      run_list = list;
    }
    // The node's record is made whole in its place, listed in its
    // parent's list.
    Slot& slot = s.slots_.emplace_back();
    slot.entry.parent = parent;
    slot.entry.position = position;
    slot.entry.placed_by = by;
    s.ids_.push_back(ids[i]);
    s.up_.push_back(kUpAbsent);
    s.hang(static_cast<uint32_t>(i), slot, up, run_list);
    siblings.push_back(ChildEntry{NodePosition{position, by.idlp()}, ids[i]});
  }
  if (!add_siblings()) return tree_body_failed("siblings out of order");
  return s;
}

}  // namespace kelp
