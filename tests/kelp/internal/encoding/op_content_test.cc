/*
 * Checks how an op's container type, encoded value and prop number combine into op content. The
 * value carries indices into peer, key, position and tree id tables, while a sequence deletion
 * takes its start and length from a separate row table read through a cursor. One test follows
 * good ops through decoding and back to their prop, others expect a corruption error for bad
 * references and lengths, and the last takes the deletion rows through their column form.
 */
#include "kelp/internal/encoding/op_content.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelp {
namespace {

// The lookup tables the encoded values point into. A tree id row holds a peer index and a counter,
// so {0, 3} means peer 7, counter 3. The deletion rows stay outside tables() because they are
// consumed in order through a cursor, not looked up by index.
struct Fixture {
  std::vector<PeerID> peers = {7, 8, 0xFFFFFFFFFFFFFFFFull};
  std::vector<InternalString> keys = {"title", "status"};
  std::vector<std::vector<uint8_t>> positions = {{0x80}};
  std::vector<std::pair<uint64_t, Counter>> tree_ids = {{0, 3}};
  std::vector<DeleteStartRow> deletes = {{1, 4, 2}, {0, 9, -3}};
  SharedArena arena;
  OpDecodeTables tables() const { return OpDecodeTables{peers, keys, positions, tree_ids}; }
};

// Sets the kind alone. The caller fills the payload field that belongs to that kind, and kinds
// without a payload are used as returned.
BorrowedValue value_of(EncodedValueKind k) {
  BorrowedValue v;
  v.kind = k;
  return v;
}

ContainerID cid(ContainerType t) { return ContainerID::new_normal(ID{7, 0}, t); }

TEST(OpContent, DecodesEveryContainerType) {
  Fixture f;
  // This is the same id as the fixture's tree id row. A tree move whose target equals the op's own
  // id decodes as a Create, so the tree cases below depend on these numbers.
  const ID op{7, 3};
  BorrowedValue text = value_of(EncodedValueKind::Str);
  // Six bytes but five characters; the decoded insert must report the length in characters.
  text.str = "h\xC3\xA9llo";
  BorrowedValue list = value_of(EncodedValueKind::KelpValue);
  list.value = KelpValue::from_list({KelpValue::from_i64(1), KelpValue::from_i64(2)});
  BorrowedValue set = value_of(EncodedValueKind::KelpValue);
  set.value = KelpValue::from_text("open");
  BorrowedValue mark = value_of(EncodedValueKind::MarkStart);
  // The mark gives a length, not an end: with prop 5 as the start, length 3 puts the end at 8.
  mark.mark_start = MarkStart{3, "bold", KelpValue::from_bool(true), 4};
  BorrowedValue move = value_of(EncodedValueKind::ListMove);
  // Moves from position 2 the element with peer index 1 and Lamport time 11, that is {8, 11}. The
  // destination is not in the value but comes from the prop.
  move.list_move = ListMoveValue{2, 1, 11};
  BorrowedValue lset = value_of(EncodedValueKind::ListSet);
  lset.list_set = ListSetValue{0, 12, KelpValue::from_i64(5)};
  BorrowedValue raw_create = value_of(EncodedValueKind::RawTreeMove);
  raw_create.raw_tree_move = RawTreeMove{0, 3, true, 0, 0, 0};
  BorrowedValue raw_delete = value_of(EncodedValueKind::RawTreeMove);
  // Peer index 2 is the all-ones peer. With the largest 32-bit counter it forms the parent that
  // marks a deletion, so this decodes as a Delete of {8, 1} and not as a move.
  raw_delete.raw_tree_move = RawTreeMove{1, 1, false, 2, 2147483647, 0};
  BorrowedValue tree_move = value_of(EncodedValueKind::TreeMove);
  tree_move.tree_move = EncodedTreeMove{0, true, 0, 0};

  struct Case {
    const char* name;
    ContainerType type;
    BorrowedValue value;
    int32_t prop;
    std::function<void(const OpContent&)> check;
  } cases[] = {
      {"text insert", ContainerType::Text, text, 4,
       [](const OpContent& c) {
         auto* ins = c.as_list()->get<StoredListOp::InsertText>();
         ASSERT_NE(ins, nullptr);
         EXPECT_EQ(ins->pos, 4u);
         EXPECT_EQ(ins->unicode_len, 5u);
         EXPECT_EQ(ins->slice.as_bytes(), "h\xC3\xA9llo");
       }},
      {"text delete takes the first row", ContainerType::Text, value_of(EncodedValueKind::DeleteSeq), 6,
       [](const OpContent& c) {
         auto* del = c.as_list()->get<StoredListOp::Delete>();
         ASSERT_NE(del, nullptr);
         // Row {1, 4, 2}: peer index 1 is peer 8, the counter is 4 and the length 2. The position
         // 6 comes from the prop.
         EXPECT_EQ(del->id_start, (ID{8, 4}));
         EXPECT_EQ(del->span, (DeleteSpan{6, 2}));
       }},
      {"list delete takes the second row", ContainerType::List, value_of(EncodedValueKind::DeleteSeq), 1,
       [](const OpContent& c) {
         auto* del = c.as_list()->get<StoredListOp::Delete>();
         ASSERT_NE(del, nullptr);
         EXPECT_EQ(del->id_start, (ID{7, 9}));
         EXPECT_EQ(del->span.signed_len, -3);
       }},
      {"style start", ContainerType::Text, mark, 5,
       [](const OpContent& c) {
         auto* s = c.as_list()->get<StoredListOp::StyleStart>();
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->start, 5u);
         EXPECT_EQ(s->end, 8u);
         EXPECT_EQ(s->key, std::string_view("bold"));
         EXPECT_EQ(s->info, 4);
       }},
      {"style end", ContainerType::Text, value_of(EncodedValueKind::Null), 0,
       [](const OpContent& c) { EXPECT_NE(c.as_list()->get<StoredListOp::StyleEnd>(), nullptr); }},
      {"map set", ContainerType::Map, set, 1,
       [](const OpContent& c) {
         ASSERT_NE(c.as_map(), nullptr);
         EXPECT_EQ(c.as_map()->key, std::string_view("status"));
         EXPECT_EQ(c.as_map()->value, KelpValue::from_text("open"));
       }},
      {"map delete", ContainerType::Map, value_of(EncodedValueKind::DeleteOnce), 0,
       [](const OpContent& c) {
         ASSERT_NE(c.as_map(), nullptr);
         EXPECT_FALSE(c.as_map()->value.has_value());
       }},
      {"list insert", ContainerType::List, list, 2,
       [](const OpContent& c) {
         auto* ins = c.as_list()->get<StoredListOp::Insert>();
         ASSERT_NE(ins, nullptr);
         EXPECT_EQ(ins->pos, 2u);
         EXPECT_EQ(ins->slice.len(), 2u);
       }},
      {"movable insert", ContainerType::MovableList, list, 0,
       [](const OpContent& c) { EXPECT_NE(c.as_list()->get<StoredListOp::Insert>(), nullptr); }},
      {"movable move", ContainerType::MovableList, move, 9,
       [](const OpContent& c) {
         auto* mv = c.as_list()->get<StoredListOp::Move>();
         ASSERT_NE(mv, nullptr);
         EXPECT_EQ(mv->from, 2u);
         EXPECT_EQ(mv->elem_id, (IdLp{8, 11}));
         EXPECT_EQ(mv->to, 9u);
       }},
      {"movable set", ContainerType::MovableList, lset, 0,
       [](const OpContent& c) {
         auto* s = c.as_list()->get<StoredListOp::Set>();
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->elem_id, (IdLp{7, 12}));
       }},
      {"raw tree create", ContainerType::Tree, raw_create, 0,
       [](const OpContent& c) {
         ASSERT_NE(c.as_tree(), nullptr);
         EXPECT_EQ(c.as_tree()->op->kind, TreeOp::Create);
         EXPECT_FALSE(c.as_tree()->op->parent.has_value());
       }},
      {"raw tree delete", ContainerType::Tree, raw_delete, 0,
       [](const OpContent& c) {
         EXPECT_EQ(c.as_tree()->op->kind, TreeOp::Delete);
         EXPECT_EQ(c.as_tree()->op->target, (TreeID{8, 1}));
       }},
      {"encoded tree move", ContainerType::Tree, tree_move, 0,
       [](const OpContent& c) {
         EXPECT_EQ(c.as_tree()->op->kind, TreeOp::Create);
         EXPECT_EQ(c.as_tree()->op->position, FractionalIndex::default_());
       }},
      {"unknown keeps prop and value", ContainerType::unknown(12), set, -4,
       [](const OpContent& c) {
         ASSERT_NE(c.as_unknown(), nullptr);
         EXPECT_EQ(c.as_unknown()->prop, -4);
         EXPECT_EQ(c.as_unknown()->value->value, KelpValue::from_text("open"));
       }},
  };
  // One cursor serves the whole table of cases, because each DeleteSeq takes the next row.
  // Reordering the two deletion cases, or adding one before them, changes which row they get.
  DeleteStartCursor cursor{f.deletes};
  for (const auto& c : cases) {
    auto got = decode_op_content(cid(c.type), c.value, c.prop, cursor, f.tables(), f.arena, op);
    ASSERT_TRUE(got.ok()) << c.name;
    c.check(*got);
    KeyRegister keys;
    // Same order as the fixture's keys, so that a map op's key goes back to its old index:
    // "status" is 1 again. Tree ops, style ends and movable sets have no position or key to give
    // back and yield 0.
    keys.register_value("title");
    keys.register_value("status");
    EXPECT_EQ(op_prop(*got, keys), c.type.kind == ContainerType::Tree ? 0
                                   : c.name == std::string("style end") || c.name == std::string("movable set")
                                       ? 0
                                       : c.prop)
        << c.name;
  }
}

TEST(OpContent, RefusesBadReferences) {
  Fixture f;
  BorrowedValue lset = value_of(EncodedValueKind::ListSet);
  // Peer index 3 is one past the three peers.
  lset.list_set = ListSetValue{3, 1, KelpValue()};
  BorrowedValue not_list = value_of(EncodedValueKind::KelpValue);
  not_list.value = KelpValue::from_i64(1);
  BorrowedValue raw = value_of(EncodedValueKind::RawTreeMove);
  // The target {7, 1} is the id of the op decoded below, which makes this a Create. Its position
  // index 1 is then one past the single position in the table.
  raw.raw_tree_move = RawTreeMove{0, 1, true, 0, 0, 1};
  BorrowedValue wide_from = value_of(EncodedValueKind::ListMove);
  // 2^32 needs 33 bits; cut down to 32 it would turn into a plausible position 0. The other fields
  // are valid, so that the width alone causes the refusal.
  wide_from.list_move = ListMoveValue{uint64_t{1} << 32, 0, 1};
  BorrowedValue wide_lamport = value_of(EncodedValueKind::ListMove);
  wide_lamport.list_move = ListMoveValue{0, 0, uint64_t{1} << 32};
  struct Case {
    const char* name;
    ContainerType type;
    BorrowedValue value;
    int32_t prop;
  } cases[] = {
      {"map key = table length", ContainerType::Map, value_of(EncodedValueKind::DeleteOnce), 2},
      {"map negative key", ContainerType::Map, value_of(EncodedValueKind::DeleteOnce), -1},
      {"str on a map", ContainerType::Map, value_of(EncodedValueKind::Str), 0},
      {"list insert of a scalar", ContainerType::List, not_list, 0},
      {"peer out of range", ContainerType::MovableList, lset, 0},
      {"a move from a position past 32 bits", ContainerType::MovableList, wide_from, 0},
      {"a move of an element whose Lamport time is past 32 bits", ContainerType::MovableList, wide_lamport, 0},
      {"position out of range", ContainerType::Tree, raw, 0},
      {"delete without a row", ContainerType::List, value_of(EncodedValueKind::DeleteSeq), 0},
  };
  for (const auto& c : cases) {
    // A fresh cursor without rows, so a DeleteSeq finds nothing to take.
    DeleteStartCursor none;
    auto got = decode_op_content(cid(c.type), c.value, c.prop, none, f.tables(), f.arena, ID{7, 1});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
  }
  // A refused op must not leave text or values behind in the shared arena.
  EXPECT_TRUE(f.arena.is_empty());
}

// A deletion's length comes from the peer: it must fit the 31 bits its
// positions and counters have, either way.
TEST(OpContent, DeleteLengthsBeyond31BitsAreRefused) {
  Fixture f;
  // The top is 2147483647. The range is symmetric, so -2147483648 is refused although an int32_t
  // could hold it: its magnitude does not fit. Zero is refused too.
  constexpr int64_t kTop = std::numeric_limits<int32_t>::max();
  struct Case {
    int64_t len;
    bool ok;
  } cases[] = {
      {1, true},
      {-1, true},
      {kTop, true},
      {-kTop, true},
      {0, false},
      {kTop + 1, false},
      {-kTop - 1, false},
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    std::vector<DeleteStartRow> rows = {{0, 0, c.len}};
    DeleteStartCursor cursor{rows};
    auto got = decode_op_content(cid(ContainerType::List), value_of(EncodedValueKind::DeleteSeq), 0, cursor, f.tables(),
                                 f.arena, ID{7, 1});
    ASSERT_EQ(got.ok(), c.ok) << c.len;
    if (c.ok) {
      // Negating here cannot overflow, because the smallest int64_t is among the refused lengths
      // and never reaches this branch.
      EXPECT_EQ(got->atom_len(), static_cast<uint64_t>(c.len < 0 ? -c.len : c.len)) << c.len;
    } else {
      EXPECT_EQ(got.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.len;
    }
  }
}

// The second row has a negative counter and a negative length, so a column that dropped the sign
// would show.
TEST(DeleteStarts, TableRoundTrips) {
  std::vector<DeleteStartRow> rows = {{0, 1, 5}, {2, -3, -7}};
  std::vector<uint8_t> out;
  encode_delete_starts(rows, out);
  EXPECT_EQ(out[0], 3);  // three columns
  ColumnReader r(out);
  auto back = decode_delete_starts(r);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].len, -7);
  EXPECT_EQ((*back)[1].counter, -3);
}

}  // namespace
}  // namespace kelp
