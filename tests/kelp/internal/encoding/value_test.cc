/*
 * Checks the byte form of op values in both directions. A value is written as a payload without
 * its kind, which is stored apart as one byte, so the reader must be told the kind; nested values
 * instead carry a kind byte at each level. Map and mark keys are written as indices into a key
 * register, and containers inside a value get their ids from the op being read. The tests cover
 * fixed byte vectors, kinds not known here, malformed input, reuse of one output slot, and tree
 * moves.
 */
#include "kelp/internal/encoding/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "tests/kelp/internal/encoding/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

BorrowedValue scalar(EncodedValueKind k) {
  BorrowedValue v;
  v.kind = k;
  return v;
}

// The key register is thrown away, so this suits only values that name no keys.
std::string encode_hex(const BorrowedValue& v) {
  KeyRegister keys;
  std::vector<uint8_t> out;
  encode_value(out, v, keys);
  return to_hex(out);
}

// Reads one payload from its start, with 0 as the future kind. Callers keep the byte vector in a
// named local while they use the result, since a borrowed value may point into it.
Result<BorrowedValue> decode(EncodedValueKind k, const std::vector<uint8_t>& bytes,
                             std::span<const InternalString> keys = {}, ID op = ID{7, 10}) {
  ValueReader r(bytes);
  return decode_value(k, 0, r, keys, op);
}

TEST(ValueEncoding, ScalarVectors) {
  struct Case {
    const char* name;
    BorrowedValue v;
    const char* bytes;
  } cases[] = {
      {"i64 -1",
       [] {
         auto v = scalar(EncodedValueKind::I64);
         v.i64 = -1;
         return v;
       }(),
       "7F"},
      {"i64 64",
       [] {
         auto v = scalar(EncodedValueKind::I64);
         // Signed LEB128 uses bit 6 of the last byte as the sign, so 64 in the single byte 40
         // would read as -64. The extra 00 keeps it positive.
         v.i64 = 64;
         return v;
       }(),
       "C0 00"},
      {"delta -65",
       [] {
         auto v = scalar(EncodedValueKind::DeltaInt);
         // The low seven bits of -65 are 3F, giving BF with the continuation bit. The rest is -1,
         // written 7F.
         v.delta_int = -65;
         return v;
       }(),
       "BF 7F"},
      {"f64 1.0",
       [] {
         auto v = scalar(EncodedValueKind::F64);
         // Eight bytes, most significant first, not a varint.
         v.f64 = 1.0;
         return v;
       }(),
       "3F F0 00 00 00 00 00 00"},
      {"str",
       [] {
         auto v = scalar(EncodedValueKind::Str);
         v.str = "hi";
         return v;
       }(),
       "02 68 69"},
      {"container idx",
       [] {
         auto v = scalar(EncodedValueKind::ContainerIdx);
         // 300 is 44 + 2 * 128: 2C with the continuation bit is AC, then 02.
         v.container_idx = 300;
         return v;
       }(),
       "AC 02"},
      {"raw tree move -1",
       [] {
         auto v = scalar(EncodedValueKind::RawTreeMove);
         // The counter is sign-extended to 64 bits and written unsigned, so -1 takes ten bytes.
         // The position index 2 and the null-parent flag follow, and with that flag set no parent
         // is written.
         v.raw_tree_move = RawTreeMove{1, -1, true, 0, 0, 2};
         return v;
       }(),
       "01 FF FF FF FF FF FF FF FF FF 01 02 01"},
      {"tree move to root",
       [] {
         auto v = scalar(EncodedValueKind::TreeMove);
         v.tree_move = EncodedTreeMove{3, true, 0, 4};
         return v;
       }(),
       "03 01 04"},
      {"list move",
       [] {
         auto v = scalar(EncodedValueKind::ListMove);
         v.list_move = ListMoveValue{1, 2, 3};
         return v;
       }(),
       "01 02 03"},
      {"delete seq", scalar(EncodedValueKind::DeleteSeq), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hex(c.v), c.bytes) << c.name;
    auto bytes = hex(c.bytes);
    auto back = decode(c.v.kind, bytes);
    ASSERT_TRUE(back.ok()) << c.name;
    // Compared in owned form, which holds the contents themselves.
    EXPECT_TRUE(OwnedValue::from_borrowed(*back) == OwnedValue::from_borrowed(c.v)) << c.name;
  }
}

TEST(ValueEncoding, StoredKindBytes) {
  uint8_t fk = 0;
  // The top bit is ignored when the low seven bits name a known kind: 83 is kind 3.
  EXPECT_EQ(kind_from_stored_byte(0x83, &fk), EncodedValueKind::I64);
  EXPECT_EQ(kind_from_stored_byte(0x11, &fk), EncodedValueKind::Future);
  EXPECT_EQ(fk, 0x11);
  // A future kind is written with the top bit set, 11 becoming 91, while known kinds are written
  // without it.
  EXPECT_EQ(stored_kind_byte(EncodedValueKind::Future, 0x11), 0x91);
  // 16 is a known kind and 17 (hex 11) already is not, so adding a kind moves this border.
  EXPECT_EQ(kind_from_stored_byte(16, &fk), EncodedValueKind::RawTreeMove);
  EXPECT_EQ(stored_kind_byte(EncodedValueKind::ListSet, 0), 15);
}

TEST(ValueEncoding, FutureKindRoundTrips) {
  std::vector<uint8_t> payload = {9, 8, 7};
  BorrowedValue v = scalar(EncodedValueKind::Future);
  v.future_kind = 0x22;
  v.bytes = payload;
  KeyRegister keys;
  std::vector<uint8_t> out;
  auto [kind, n] = encode_value(out, v, keys);
  EXPECT_EQ(kind, EncodedValueKind::Future);
  // One length byte and three payload bytes.
  EXPECT_EQ(n, 4u);
  uint8_t fk = 0;
  // Goes through the stored byte as a real reader would: 22 is written as A2 and read back as
  // Future with 22 kept aside. Losing that number would make it impossible to write the value out
  // again.
  auto stored = kind_from_stored_byte(stored_kind_byte(kind, v.future_kind), &fk);
  ValueReader r(out);
  auto back = decode_value(stored, fk, r, {}, ID{1, 1});
  ASSERT_TRUE(back.ok());
  OwnedValue owned = OwnedValue::from_borrowed(*back);
  EXPECT_EQ(owned.future_kind, 0x22);
  EXPECT_EQ(*owned.bytes, payload);
  std::vector<uint8_t> again;
  encode_value(again, owned.as_borrowed(), keys);
  EXPECT_EQ(again, out);
}

// The ids given here do not survive: only a container's type is written. On reading, the
// containers take the op's id and the counters after it in the order they are met, going into the
// map before the next list element. With op 7@10 they become 10, 11 and 12.
TEST(ValueEncoding, NestedValuesRoundTripAndTakeIds) {
  KeyRegister keys;
  KelpValueMap m;
  m.emplace("k", KelpValue::from_container(ContainerID::new_normal(ID{0, 0}, ContainerType::Text)));
  KelpValue list = KelpValue::from_list({
      KelpValue::from_container(ContainerID::new_normal(ID{0, 0}, ContainerType::Map)),
      KelpValue::from_map(std::move(m)),
      KelpValue::from_container(ContainerID::new_normal(ID{0, 0}, ContainerType::unknown(7))),
  });
  std::vector<uint8_t> out;
  write_nested_value(out, list, keys);
  // Taken after writing, because writing is what registers the key "k".
  std::vector<InternalString> table = keys.values();
  ValueReader r(out);
  auto back = r.read_nested_value(table, ID{7, 10});
  ASSERT_TRUE(back.ok());
  const auto& l = back->as_list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].as_container(), ContainerID::new_normal(ID{7, 10}, ContainerType::Map));
  EXPECT_EQ(l[1].as_map().at("k").as_container(), ContainerID::new_normal(ID{7, 11}, ContainerType::Text));
  EXPECT_EQ(l[2].as_container(), ContainerID::new_normal(ID{7, 12}, ContainerType::unknown(7)));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ValueEncoding, DeepNestingDoesNotRecurse) {
  std::vector<uint8_t> bytes;
  // 7 is the kind of a list and 1 its length, so this is 100000 lists inside each other with a
  // Null at the bottom.
  for (int i = 0; i < 100000; ++i) bytes.insert(bytes.end(), {7, 1});
  bytes.push_back(0);
  ValueReader r(bytes);
  auto v = r.read_nested_value({}, ID{1, 1});
  // Either accepted or refused, never a crash.
  if (v.ok()) {
    EXPECT_TRUE(v->is_list());
  }
}

TEST(ValueEncoding, RefusesMalformedPayloads) {
  // The single key makes index 1 the first bad one, as used by the map and mark cases.
  std::vector<InternalString> one_key = {"a"};
  // A signed tenth byte may only extend the sign, so 01 is too much; an unsigned one has room for
  // one bit, so 02 is too much. The list counts are 2^28 + 1 and 2^28; the second must fail for
  // want of elements. The binary claims 2^32 - 1 bytes and has none.
  struct Case {
    const char* name;
    EncodedValueKind kind;
    const char* bytes;
  } cases[] = {
      {"f64 short", EncodedValueKind::F64, "3F F0 00"},
      {"str past the end", EncodedValueKind::Str, "05 61"},
      {"str not utf-8", EncodedValueKind::Str, "01 FF"},
      {"i64 tenth byte", EncodedValueKind::I64, "80 80 80 80 80 80 80 80 80 01"},
      {"usize overlong", EncodedValueKind::ContainerIdx, "FF FF FF FF FF FF FF FF FF 02"},
      {"cut varint", EncodedValueKind::ContainerIdx, "80"},
      {"nested kind 10", EncodedValueKind::KelpValue, "0A"},
      {"map key out of range", EncodedValueKind::KelpValue, "08 01 01 00"},
      {"list over the limit", EncodedValueKind::KelpValue, "07 81 80 80 80 01"},
      {"list at the limit, elements missing", EncodedValueKind::KelpValue, "07 80 80 80 80 01"},
      {"mark key out of range", EncodedValueKind::MarkStart, "00 03 01 00"},
      {"mark without info", EncodedValueKind::MarkStart, ""},
      {"binary past the end", EncodedValueKind::Binary, "FF FF FF FF 0F"},
      {"container without code", EncodedValueKind::KelpValue, "09"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto got = decode(c.kind, bytes, one_key);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
  }
}

// Every field, whatever the kind says.
void expect_same_fields(const BorrowedValue& a, const BorrowedValue& b, const char* name) {
  EXPECT_EQ(a.kind, b.kind) << name;
  EXPECT_EQ(a.i64, b.i64) << name;
  // Compared as bits, so that a NaN equals itself and the two zeros differ.
  EXPECT_EQ(std::bit_cast<uint64_t>(a.f64), std::bit_cast<uint64_t>(b.f64)) << name;
  EXPECT_EQ(a.delta_int, b.delta_int) << name;
  EXPECT_EQ(a.container_idx, b.container_idx) << name;
  EXPECT_EQ(a.str, b.str) << name;
  EXPECT_TRUE(std::ranges::equal(a.bytes, b.bytes)) << name;
  EXPECT_EQ(a.future_kind, b.future_kind) << name;
  EXPECT_EQ(a.value, b.value) << name;
  EXPECT_EQ(a.mark_start, b.mark_start) << name;
  EXPECT_EQ(a.tree_move, b.tree_move) << name;
  EXPECT_EQ(a.raw_tree_move, b.raw_tree_move) << name;
  EXPECT_EQ(a.list_move, b.list_move) << name;
  EXPECT_EQ(a.list_set, b.list_set) << name;
}

TEST(ValueEncoding, OneSlotServesValuesInTurn) {
  std::vector<InternalString> keys = {"k", "style"};
  // Neighbours in this table use different payload fields, so what one case leaves in the slot is
  // stale for the next. Keep them mixed when adding cases.
  struct Case {
    const char* name;
    EncodedValueKind kind;
    uint8_t future_kind;
    const char* bytes;
  } cases[] = {
      {"mark start", EncodedValueKind::MarkStart, 0, "04 03 01 05 01 78"},
      {"str", EncodedValueKind::Str, 0, "02 68 69"},
      {"list", EncodedValueKind::KelpValue, 0, "07 02 03 02 09 01"},
      {"i64", EncodedValueKind::I64, 0, "7F"},
      {"list set", EncodedValueKind::ListSet, 0, "01 09 08 01 00 01"},
      {"binary", EncodedValueKind::Binary, 0, "02 AA BB"},
      {"future", EncodedValueKind::Future, 0x22, "01 07"},
      {"tree move", EncodedValueKind::TreeMove, 0, "03 00 04 02"},
      {"raw tree move", EncodedValueKind::RawTreeMove, 0, "01 02 03 00 04 05"},
      {"list move", EncodedValueKind::ListMove, 0, "01 02 03"},
      {"delta", EncodedValueKind::DeltaInt, 0, "BF 7F"},
      {"f64", EncodedValueKind::F64, 0, "3F F0 00 00 00 00 00 00"},
      {"container idx", EncodedValueKind::ContainerIdx, 0, "AC 02"},
      {"string value", EncodedValueKind::KelpValue, 0, "05 01 61"},
      {"null", EncodedValueKind::Null, 0, ""},
      {"delete once", EncodedValueKind::DeleteOnce, 0, ""},
  };
  // Lives across the loop on purpose. Decoding into it must also reset the fields the new kind
  // does not use, otherwise the comparison with a freshly decoded value fails.
  BorrowedValue slot;
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    ValueReader fresh_reader(bytes), slot_reader(bytes);
    auto fresh = decode_value(c.kind, c.future_kind, fresh_reader, keys, ID{7, 10});
    ASSERT_TRUE(fresh.ok()) << c.name;
    ASSERT_TRUE(decode_value_into(c.kind, c.future_kind, slot_reader, keys, ID{7, 10}, slot).ok()) << c.name;
    expect_same_fields(slot, *fresh, c.name);
    EXPECT_EQ(slot_reader.pos, fresh_reader.pos) << c.name;
  }
}

TEST(ValueEncoding, NestedScalarsReadAsCollectionsReadThem) {
  std::vector<InternalString> keys = {"k"};
  // Traced for "07 02 08 01 00 09 02 09 01": a list of two, first a map whose key 0 holds a
  // container, then a container. They get 7@10 and 7@11, so the count must carry on after the map.
  const char* inputs[] = {
      "00", "01", "02", "03 7F", "03 80 80 80 80 80 80 80 80 80 01", "04 3F F0 00 00 00 00 00 00", "04 3F",
      "05 02 68 69", "05 05 61", "05 01 FF", "06 02 AA BB", "06 09", "09 01", "09 07", "09", "0A", "FF", "",
      "07 02 00 05 01 61", "08 01 00 09 02", "07 01", "08 01 01 00",
      // Lists of scalars, and lists that turn out to hold a collection
      // after some scalars: containers count on from the op's counter.
      "07 00", "07 03 09 01 09 02 09 00", "07 03 03 7F 07 01 09 01 09 02", "07 02 08 01 00 09 02 09 01",
      "07 02 03 7F", "07 02 03 01 0A", "07 81 80 80 80 01", "07 02 09 01 07 00",
  };
  for (const char* in : inputs) {
    auto bytes = hex(in);
    ValueReader whole(bytes), into(bytes);
    auto want = whole.read_nested_value(keys, ID{7, 10});
    // A marker for the failing inputs: a list cut short after good elements must not leave its
    // first part here.
    KelpValue got = KelpValue::from_i64(-1);
    auto read = into.read_nested_value_into(keys, ID{7, 10}, got);
    ASSERT_EQ(read.ok(), want.ok()) << in;
    if (want.ok()) {
      EXPECT_EQ(got, *want) << in;
      EXPECT_EQ(into.pos, whole.pos) << in;
    } else {
      EXPECT_EQ(read.error().kind(), want.error().kind()) << in;
      EXPECT_EQ(got, KelpValue::from_i64(-1)) << in;  // left as it was
    }
  }
}

TEST(TreeMoves, EncodeAndDecodeEveryKind) {
  PeerRegister peers;
  TreeIdRegister ids;
  PositionRegister positions;
  std::vector<uint8_t> pos = {0x80};
  positions.register_value(pos);
  // Equal to the first case's target. The encoded form has no field for the kind, so this match is
  // what tells a Create from a Move on the way back.
  ID op_id{5, 3};
  struct Case {
    const char* name;
    TreeOp op;
  } cases[] = {
      {"create at root", TreeOp{TreeOp::Create, TreeID{5, 3}, std::nullopt, pos}},
      {"move under a node", TreeOp{TreeOp::Move, TreeID{6, 1}, TreeID{5, 3}, pos}},
      {"delete", TreeOp{TreeOp::Delete, TreeID{6, 1}, std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    EncodedTreeMove m = encoded_tree_move_from_tree_op(c.op, peers, ids, positions);
    // The value tables are read after encoding, since encoding adds the peers and tree ids it
    // meets.
    auto back = encoded_tree_move_to_tree_op(m, peers.values(), positions.values(), ids.values(), op_id);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.op) << c.name;
  }
  // Target index 99 is far past the few tree ids registered above.
  EncodedTreeMove bad{99, true, 0, 0};
  auto refused = encoded_tree_move_to_tree_op(bad, peers.values(), positions.values(), ids.values(), op_id);
  EXPECT_FALSE(refused.ok());
  // The target is valid here and only the position index is out of range.
  EncodedTreeMove bad_pos{0, true, 0, 5};
  EXPECT_FALSE(encoded_tree_move_to_tree_op(bad_pos, peers.values(), positions.values(), ids.values(), op_id).ok());
}

}  // namespace
}  // namespace kelp
