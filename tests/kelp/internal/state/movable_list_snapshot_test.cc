// The movable-list snapshot body: golden bytes, round trips, and the
// refusal of every body that would make a damaged state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelp/columnar/records.h"
#include "kelp/common/compact.h"
#include "kelp/internal/state/movable_list_state.h"

namespace kelp {
namespace movable_list_snapshot_test {

KelpValue text(const char* s) { return KelpValue::from_text(s); }

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    if (!out.empty()) out += ' ';
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

std::vector<uint8_t> encode(const MovableListState& s) {
  std::vector<uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

Result<MovableListState> decode(std::span<const uint8_t> body) {
  KELP_ASSIGN_OR_RETURN(auto v, MovableListState::decode_value(body));
  return MovableListState::decode_snapshot(ContainerIdx{}, v.first, v.second);
}

// Every slot in order: its id, and its element's id, value and value id.
std::string slots_of(const MovableListState& s) {
  std::string out;
  s.for_each_item([&](const ListItem& item) {
    out += item.id.debug_string();
    if (item.pointed_by) {
      const Element* e = s.element(*item.pointed_by);
      out += "=" + item.pointed_by->to_string() + ":" + e->value.debug_string() + ":" + e->value_id.to_string();
    }
    out += "; ";
  });
  return out;
}

// The state of the worked example: peer P = 7 inserted a (slot and element
// {P, 0, 0}) and b ({P, 1, 1}); a concurrent move of b to the front left
// the slots b's new one {P, 2, 2}, a's, b's old (dead) one.
MovableListState moved_example() {
  MovableListState s(ContainerIdx{});
  SharedArena arena;
  auto [a, b] = arena.alloc_values(std::vector<KelpValue>{text("a"), text("b")});
  s.apply_local_op(StoredListOp(StoredListOp::Insert{SliceRange{a, b}, 0}), IdFull{7, 0, 0}, arena);
  Delta slots;
  slots.push(SeqDeltaItem::insert(SliceWithId{SliceRange::placeholder(1), std::nullopt, IdFull{7, 2, 2}}));
  MovableListRawDiff d{std::move(slots), {}};
  d.elements[IdLp{7, 1}] = ElementDelta{IdLp{7, 2}, text("b"), false, IdLp{7, 1}};
  s.apply_diff(std::move(d), DiffMode::Import);
  return s;
}

TEST(MovableListSnapshotTest, GoldenBytes) {
  // Values [], peers [], then the leading row alone and three empty tables.
  EXPECT_EQ(hex(encode(MovableListState(ContainerIdx{}))),
            "00 00 04 03 02 01 00 02 00 01 02 00 01 03 00 00 00 02 00 00 02 00 00");
  // Values [b, a], peers [7]; slot rows {0, T, T} {0, F, T} {1, T, T};
  // slot ids {0, 2, 0} {0, 0, 0} {0, 1, 0}; moved element ids {0, 1}.
  EXPECT_EQ(hex(encode(moved_example())),
            "02 04 01 62 04 01 61 01 07 00 00 00 00 00 00 00 04 03 04 04 00 01 02 04 00 01 01 01 02 00 03 03 02 06 00 "
            "04 05 04 03 02 02 06 00 02 02 01 00 02 01 02 02 00 00");
}

TEST(MovableListSnapshotTest, RoundTrips) {
  struct Case {
    const char* name;
    std::function<void(MovableListState&, SharedArena&)> build;
  };
  auto insert = [](MovableListState& s, SharedArena& arena, uint64_t pos, std::vector<KelpValue> vs, IdFull id) {
    auto [a, b] = arena.alloc_values(vs);
    s.apply_local_op(StoredListOp(StoredListOp::Insert{SliceRange{a, b}, pos}), id, arena);
  };
  const Case cases[] = {
      {"empty", [](MovableListState&, SharedArena&) {}},
      {"the moved example", [](MovableListState& s, SharedArena&) { s = moved_example(); }},
      {"dead slots first, then between",
       [&](MovableListState& s, SharedArena& arena) {
         insert(s, arena, 0, {text("a"), text("b"), text("c")}, IdFull{3, 0, 0});
         Delta slots;
         slots.push(SeqDeltaItem::insert(SliceWithId{SliceRange::placeholder(2), std::nullopt, IdFull{4, 8, 5}}));
         slots.push(SeqDeltaItem::retain(2));
         slots.push(SeqDeltaItem::insert(SliceWithId{SliceRange::placeholder(1), std::nullopt, IdFull{5, 9, 1}}));
         s.apply_diff(MovableListRawDiff{std::move(slots), {}}, DiffMode::Import);
       }},
      {"a set value and a child container",
       [&](MovableListState& s, SharedArena& arena) {
         ContainerID child = ContainerID::new_normal(ID{3, 1}, ContainerType::Map);
         insert(s, arena, 0, {text("a"), KelpValue::from_container(child)}, IdFull{3, 0, 0});
         s.apply_local_op(StoredListOp(StoredListOp::Set{IdLp{3, 0}, text("A")}), IdFull{6, 40, 2}, arena);
       }},
      {"an element a move made before its value came",
       [&](MovableListState& s, SharedArena& arena) {
         insert(s, arena, 0, {text("a")}, IdFull{3, 0, 0});
         s.apply_local_op(StoredListOp(StoredListOp::Move{0, IdLp{9, 3}, 0}), IdFull{3, 5, 1}, arena);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovableListState s(ContainerIdx{});
    SharedArena arena;
    c.build(s, arena);
    std::vector<uint8_t> body = encode(s);
    auto back = decode(body);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(slots_of(*back), slots_of(s));
    EXPECT_EQ(back->get_value(), s.get_value());
    EXPECT_EQ(back->get_child_containers(), s.get_child_containers());
    EXPECT_EQ(encode(*back), body);
    // The value part alone is the list's value.
    EXPECT_EQ(MovableListState::decode_value(body)->first, s.get_value());
  }
}

// A body from its parts: the values, the peers and the four tables.
std::vector<uint8_t> body_of(const std::vector<KelpValue>& values, const std::vector<PeerID>& peers,
                             const MovableListSnapshotRecord& rec) {
  std::vector<uint8_t> out;
  write_uleb128(out, values.size());
  for (const KelpValue& v : values) v.serialize(out);
  write_uleb128(out, peers.size());
  for (PeerID p : peers) write_u64_le(out, p);
  ColumnWriter r = rec.encode();
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Good: two live slots (the second holding a moved element, its value
// set), one dead slot after the first.
MovableListSnapshotRecord good() {
  MovableListSnapshotRecord rec;
  rec.slot_rows = {{0, true, true}, {1, true, true}, {0, false, false}};
  rec.slot_ids = {{0, 0, 0}, {0, 1, 0}, {1, 2, 5}};
  rec.moved_elem_ids = {{1, 4}};
  rec.set_value_ids = {{0, 9}};
  return rec;
}

TEST(MovableListSnapshotTest, RefusesWhatWouldMakeADamagedState) {
  const std::vector<KelpValue> two = {text("a"), text("b")};
  const std::vector<PeerID> peers = {1, 2};
  struct Case {
    const char* name;
    std::function<void(MovableListSnapshotRecord&)> edit;
    std::vector<KelpValue> values;
    std::vector<PeerID> peers;
  };
  const Case cases[] = {
      {"a peer index past the table", [](auto& r) { r.slot_ids[2].peer_idx = 2; }, two, peers},
      {"an element peer index past the table", [](auto& r) { r.moved_elem_ids[0].peer_idx = 5; }, two, peers},
      {"two slots with one id", [](auto& r) { r.slot_ids[2] = r.slot_ids[0]; }, two, peers},
      {"two slots holding one element",
       [](auto& r) {
         r.moved_elem_ids[0] = {0, 0};
       },
       two, peers},
      {"an element id at Lamport 2^32 - 1", [](auto& r) { r.moved_elem_ids[0].lamport = 0xFFFFFFFFu; }, two, peers},
      {"a slot of the reserved peer", [](auto&) {}, two, {1, kMaxPeer}},
      {"a slot counter below 0", [](auto& r) { r.slot_ids[1].counter = -1; }, two, peers},
      {"values left over", [](auto&) {}, {text("a"), text("b"), text("c")}, peers},
      {"values run out", [](auto&) {}, {text("a")}, peers},
      {"slot ids run out", [](auto& r) { r.slot_rows[1].dead_after = 3; }, two, peers},
      {"slot ids left over",
       [](auto& r) {
         r.slot_ids.push_back({0, 7, 0});
       },
       two, peers},
      {"moved element ids run out", [](auto& r) { r.moved_elem_ids.clear(); }, two, peers},
      {"moved element ids left over", [](auto& r) { r.slot_rows[2].elem_is_slot = true; }, two, peers},
      {"set value ids run out", [](auto& r) { r.set_value_ids.clear(); }, two, peers},
      {"set value ids left over",
       [](auto& r) {
         r.set_value_ids.push_back({1, 3});
       },
       two, peers},
      {"a dead slot after the last id", [](auto& r) { r.slot_rows[2].dead_after = 1; }, two, peers},
      {"no leading row", [](auto& r) { r.slot_rows.clear(); }, {}, peers},
  };
  ASSERT_TRUE(decode(body_of(two, peers, good())).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovableListSnapshotRecord rec = good();
    c.edit(rec);
    auto back = decode(body_of(c.values, c.peers, rec));
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().kind(), KelpError::Kind::DecodeError);
  }
  // Every cut of a good body.
  std::vector<uint8_t> body = body_of(two, peers, good());
  for (size_t n = 0; n < body.size(); ++n) {
    std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(decode(cut).ok()) << "cut at " << n;
  }
}

TEST(MovableListSnapshotTest, UncommonFramingsReadAsTheCommonOne) {
  // Each of these writes the good tables in a form the encoder never
  // makes; the state read must be the one of the encoder's form.
  const std::vector<KelpValue> two = {text("a"), text("b")};
  const std::vector<PeerID> peers = {1, 2};
  MovableListSnapshotRecord rec = good();
  // A column given as its length and bytes, with `extra` bytes appended.
  auto column = [](auto encode, const std::vector<uint8_t>& extra) {
    ColumnWriter c;
    encode(c);
    c[0] = static_cast<uint8_t>(c[0] + extra.size());  // short columns: one length byte
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  };
  auto tables = [&](const std::vector<uint8_t>& bool_extra, uint64_t id_columns) {
    ColumnWriter out;
    write_record_header(out, 4);
    write_uleb128(out, 3);
    DeltaRleColumn<&MovableSlotRow::dead_after>::encode(rec.slot_rows, out);
    BoolRleColumn<&MovableSlotRow::elem_is_slot>::encode(rec.slot_rows, out);
    ColumnWriter last = column(
        [&](ColumnWriter& c) { BoolRleColumn<&MovableSlotRow::value_is_elem>::encode(rec.slot_rows, c); }, bool_extra);
    out.insert(out.end(), last.begin(), last.end());
    ColumnWriter ids;
    IdTable::encode(rec.slot_ids, ids);
    ids[0] = static_cast<uint8_t>(id_columns);  // more columns than read: the rest is not skipped
    out.insert(out.end(), ids.begin(), ids.end());
    ElemIdTable::encode(rec.moved_elem_ids, out);
    ElemIdTable::encode(rec.set_value_ids, out);
    return out;
  };
  auto body = [&](const ColumnWriter& t) {
    std::vector<uint8_t> out;
    write_uleb128(out, two.size());
    for (const KelpValue& v : two) v.serialize(out);
    write_uleb128(out, peers.size());
    for (PeerID p : peers) write_u64_le(out, p);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  auto common = decode(body_of(two, peers, rec));
  ASSERT_TRUE(common.ok());
  ASSERT_EQ(body(tables({}, 3)), body_of(two, peers, rec));
  struct Case {
    const char* name;
    std::vector<uint8_t> bool_extra;
    uint64_t id_columns;
    bool ok;
  };
  const Case cases[] = {
      {"a run of no values at a bool column's end", {0x00}, 3, true},
      {"two of them", {0x00, 0x00}, 3, true},
      {"an unreadable run length at the end", {0x80}, 3, true},
      {"a slot id table declaring a fourth column", {}, 4, true},
      {"a run of one more value", {0x01}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode(body(tables(c.bool_extra, c.id_columns)));
    ASSERT_EQ(back.ok(), c.ok);
    if (c.ok) EXPECT_EQ(slots_of(*back), slots_of(*common));
  }
}

TEST(MovableListSnapshotTest, ALongRunOfSlotsIsStepped) {
  // A few bytes claiming a huge dead run: refused once the slot ids are
  // used up, without making the slots.
  MovableListSnapshotRecord rec;
  rec.slot_rows = {{uint64_t{1} << 40, true, true}};
  auto back = decode(body_of({}, {}, rec));
  ASSERT_FALSE(back.ok());
}

}  // namespace movable_list_snapshot_test
}  // namespace kelp
