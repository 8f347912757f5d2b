/*
 * Checks which list, text and movable-list ops a change may hold before they reach the tracker.
 * The fixture builds single ops against one arena, change_of and change_of_ops wrap them into a
 * change, and a table pairs each change with the expected verdict. Most limits are probed from
 * both sides or just past the edge, and a refusal must be reported as data corruption.
 */
#include "kelp/internal/change/sequence_op_check.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kelp/internal/arena/shared_arena.h"

namespace kelp {
namespace {

// Counters must stay below this value. Three atoms from kTop - 3 end on kTop - 1 and pass; from
// kTop - 2 they would use kTop itself and are refused.
constexpr Counter kTop = std::numeric_limits<int32_t>::max();  // 0x7FFFFFFF

// Builds ops for a few root containers of one arena. The container members are initialised by
// calls on arena, so arena has to stay declared before them.
struct Fixture {
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));

  // The op refers to a range of n values in the arena, which gives it n atoms. The position is 64
  // bits wide so that a case can pass 2^31.
  Op insert(Counter c, uint32_t n, uint64_t pos) {
    std::vector<KelpValue> vals(n, KelpValue::from_i64(1));
    auto [s, e] = arena.alloc_values(vals);
    return Op(c, list, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{s, e}, pos})));
  }
  // A negative len is a delete that runs backwards from pos, as in the case with pos 1 and len -3,
  // which would need positions 1, 0 and -1.
  Op del(Counter c, ID start, int64_t pos, int64_t len) {
    return Op(c, list, OpContent(StoredListOp(StoredListOp::Delete{start, DeleteSpan{pos, len}})));
  }

  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  ContainerIdx text2 = arena.register_container(ContainerID::new_root("u", ContainerType::Text));
  // The text is ASCII, so n is both its byte and its character count. unicode_start is taken from
  // the caller and not from the arena's result, which lets a case claim an offset near 2^32
  // without storing that much text.
  Op type(Counter c, uint32_t unicode_start, uint32_t n, uint32_t pos) {
    StrAllocResult r = arena.alloc_str(std::string(n, 'x'));
    StoredListOp::InsertText t;
    t.slice = r.slice;
    t.unicode_start = unicode_start;
    t.unicode_len = n;
    t.pos = pos;
    return Op(c, text, OpContent(StoredListOp(std::move(t))));
  }
  Op style_start(Counter c, uint32_t start, uint32_t end) {
    StoredListOp::StyleStart st;
    st.start = start;
    st.end = end;
    st.key = InternalString("bold");
    st.value = KelpValue::from_bool(true);
    return Op(c, text, OpContent(StoredListOp(std::move(st))));
  }
  // Takes the container as an argument so that a case can put the End in another text than its
  // Start.
  Op style_end(Counter c, ContainerIdx in) { return Op(c, in, OpContent(StoredListOp(StoredListOp::StyleEnd{}))); }
  Op text_del(Counter c, ID start, int64_t pos, int64_t len) {
    return Op(c, text, OpContent(StoredListOp(StoredListOp::Delete{start, DeleteSpan{pos, len}})));
  }

  ContainerIdx movable = arena.register_container(ContainerID::new_root("ml", ContainerType::MovableList));
  // Builds a plain list insert and then points it at the movable list, since both kinds of list
  // share the same insert content.
  Op ml_insert(Counter c, uint32_t n) {
    Op op = insert(c, n, 0);
    op.container = movable;
    return op;
  }
  Op ml_move(Counter c, IdLp elem, uint32_t from = 0, uint32_t to = 1) {
    return Op(c, movable, OpContent(StoredListOp(StoredListOp::Move{from, elem, to})));
  }
  Op ml_set(Counter c, IdLp elem) {
    return Op(c, movable, OpContent(StoredListOp(StoredListOp::Set{elem, KelpValue::from_i64(2)})));
  }
  // Pairs text content with a container that is not a text, a mismatch the check has to refuse.
  Op ml_type(Counter c) {
    Op op = type(c, 0, 1, 0);
    op.container = movable;
    return op;
  }
};

// The change starts at the op's own counter, so the two agree whatever counter a case picks.
Change change_of(PeerID peer, Lamport lamport, Op op) {
  Change c;
  c.id = ID{peer, op.counter};
  c.lamport = lamport;
  c.push_op(std::move(op));
  return c;
}

// Needs at least one op, and the ops should come in counter order without gaps. An op's Lamport is
// the change's Lamport plus its counter's distance from the first op.
Change change_of_ops(PeerID peer, Lamport lamport, std::vector<Op> ops) {
  Change c;
  c.id = ID{peer, ops.front().counter};
  c.lamport = lamport;
  for (Op& op : ops) c.push_op(std::move(op));
  return c;
}

TEST(SequenceOpCheckTest, RefusesWhatTheTrackerCannotHold) {
  Fixture f;
  struct Case {
    const char* name;
    Change change;
    bool ok;
  };
  // The largest peer id is reserved, so it may neither author sequence ops nor be named by a
  // delete, move or set.
  const PeerID kMax = std::numeric_limits<PeerID>::max();
  // Three atoms from Lamport 0xFFFFFFFD end exactly on 2^32 - 1, which a plain list accepts and a
  // movable list refuses. In the accepted movable-list case the insert at Lamport 5 makes elements
  // 5 and 6, and the move at 7 and the set at 8 name those older elements. An End that opens a
  // change at counter 5 passes because its Start may lie in an earlier change, while at counter 0
  // nothing can precede it.
  const Case cases[] = {
      {"plain insert", change_of(1, 0, f.insert(0, 3, 0)), true},
      {"last counter just below the top", change_of(1, 0, f.insert(kTop - 3, 3, 0)), true},
      {"run reaching counter 0x7FFFFFFF", change_of(1, 0, f.insert(kTop - 2, 3, 0)), false},
      {"the reserved peer", change_of(kMax, 0, f.insert(0, 1, 0)), false},
      {"Lamport ending at 2^32 - 1", change_of(1, 0xFFFFFFFDu, f.insert(0, 3, 0)), true},
      {"Lamport past 2^32 - 1", change_of(1, 0xFFFFFFFEu, f.insert(0, 3, 0)), false},
      {"insert position past 2^31 - 1", change_of(1, 0, f.insert(0, 1, uint64_t{1} << 31)), false},
      {"plain delete", change_of(1, 0, f.del(5, ID{2, 0}, 0, 3)), true},
      {"delete of the reserved peer's ids", change_of(1, 0, f.del(5, ID{kMax, 0}, 0, 1)), false},
      {"delete of ids reaching the top", change_of(1, 0, f.del(5, ID{2, kTop - 1}, 0, 2)), false},
      {"backward delete before position 0", change_of(1, 0, f.del(5, ID{2, 0}, 1, -3)), false},
      {"plain typing", change_of(1, 0, f.type(0, 0, 3, 0)), true},
      {"typing by the reserved peer", change_of(kMax, 0, f.type(0, 0, 1, 0)), false},
      {"typing Lamport past 2^32 - 1", change_of(1, 0xFFFFFFFEu, f.type(0, 0, 3, 0)), false},
      {"typing reaching counter 0x7FFFFFFF", change_of(1, 0, f.type(kTop - 2, 0, 3, 0)), false},
      {"typing position past 2^31 - 1", change_of(1, 0, f.type(0, 0, 1, 0x80000000u)), false},
      {"text run reaching the reserved chunk values", change_of(1, 0, f.type(0, 0xFFFFFFFAu, 2, 0)), false},
      {"text delete of the reserved peer's ids", change_of(1, 0, f.text_del(5, ID{kMax, 0}, 0, 1)), false},
      {"a mark: Start then End", change_of_ops(1, 0, {f.style_start(4, 0, 2), f.style_end(5, f.text)}), true},
      {"a mark over nothing", change_of_ops(1, 0, {f.style_start(4, 2, 2), f.style_end(5, f.text)}), true},
      {"a mark ending before it starts", change_of_ops(1, 0, {f.style_start(4, 3, 2), f.style_end(5, f.text)}), false},
      {"End after typing", change_of_ops(1, 0, {f.type(0, 0, 3, 0), f.style_end(3, f.text)}), false},
      {"End closing a Start of another text", change_of_ops(1, 0, {f.style_start(4, 0, 2), f.style_end(5, f.text2)}),
       false},
      {"End as a peer's very first op", change_of(1, 0, f.style_end(0, f.text)), false},
      {"End opening a change (its Start earlier)", change_of(1, 5, f.style_end(5, f.text)), true},
      {"movable-list insert, move and set",
       change_of_ops(1, 5, {f.ml_insert(0, 2), f.ml_move(2, IdLp{1, 5}), f.ml_set(3, IdLp{1, 6})}), true},
      {"movable-list element at Lamport 2^32 - 1", change_of(1, 0xFFFFFFFDu, f.ml_insert(0, 3)), false},
      {"a move at Lamport 2^32 - 1", change_of(1, 0xFFFFFFFFu, f.ml_move(0, IdLp{2, 4})), false},
      {"a move of an element not older than itself", change_of(1, 4, f.ml_move(0, IdLp{2, 4})), false},
      {"a set of an element not older than itself", change_of(1, 4, f.ml_set(0, IdLp{2, 9})), false},
      {"a move of the reserved peer's element", change_of(1, 4, f.ml_move(0, IdLp{kMax, 1})), false},
      {"a set of the reserved peer's element", change_of(1, 4, f.ml_set(0, IdLp{kMax, 1})), false},
      {"a move to a position past 2^31 - 1", change_of(1, 4, f.ml_move(0, IdLp{2, 1}, 0, 0x80000000u)), false},
      {"a move from a position past 2^31 - 1", change_of(1, 4, f.ml_move(0, IdLp{2, 1}, 0x80000000u, 0)), false},
      {"text in a movable list", change_of(1, 0, f.ml_type(0)), false},
      {"map set by the reserved peer (not a sequence)",
       change_of(kMax, 0, Op(0, f.map, OpContent(MapOpContent{"k", KelpValue::from_i64(1)}))), true},
  };
  // The cases carry on after a mismatch, and the name in the message tells which one failed.
  for (const Case& c : cases) {
    Result<void> r = check_sequence_ops(c.change);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelp
