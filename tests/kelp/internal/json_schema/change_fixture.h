// Changes of every op kind, built straight on an arena, for the tests of
// the JSON writer, reader and import.
#ifndef TESTS_KELP_INTERNAL_JSON_SCHEMA_CHANGE_FIXTURE_H_
#define TESTS_KELP_INTERNAL_JSON_SCHEMA_CHANGE_FIXTURE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp::testing {

// Holds one arena with containers of several kinds registered on it, and builds ops against them.
// The ops carry container indexes and arena ranges, so they have to be read with the arena of the
// same fixture object. Counters are taken as given: the caller advances them by the number of
// atoms each op covers.
struct ChangeFixture {
  static constexpr PeerID kPeer = 42;

  // Has to stay ahead of the indexes below, whose initialisers register on it: members are
  // initialised in declaration order.
  SharedArena arena;
  ContainerIdx map = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  // The id carries peer 9 rather than kPeer, so an op on this list brings a second peer into a
  // peer table.
  ContainerIdx list = arena.register_container(ContainerID::new_normal(ID{9, 1}, ContainerType::List));
  ContainerIdx text = arena.register_container(ContainerID::new_root("body", ContainerType::Text));
  ContainerIdx mlist = arena.register_container(ContainerID::new_normal(ID{kPeer, 0}, ContainerType::MovableList));
  ContainerIdx tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  ContainerIdx future = arena.register_container(ContainerID::new_root("later", ContainerType::unknown(9)));

  // No value means the key is deleted, which is not the same as setting it to Null.
  Op map_set(Counter c, const char* key, std::optional<KelpValue> v) {
    return Op(c, map, OpContent(MapOpContent{key, std::move(v)}));
  }
  // The values are appended to the arena and the op keeps only their range. It covers one counter
  // per value: two values at counter 3 make 5 the next free counter.
  Op list_insert(Counter c, ContainerIdx where, std::vector<KelpValue> vals, uint64_t pos) {
    auto [s, e] = arena.alloc_values(vals);
    return Op(c, where, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{s, e}, pos})));
  }
  Op text_insert(Counter c, std::string_view s, uint32_t pos) {
    StrAllocResult r = arena.alloc_str(s);
    // Length in code points, not bytes: "héllo" is 6 bytes of UTF-8 but counts 5, so inserted at
    // counter 6 it leaves 11 as the next.
    auto chars = static_cast<uint32_t>(r.unicode_end - r.unicode_start);
    return Op(
        c, text,
        OpContent(StoredListOp(StoredListOp::InsertText{r.slice, static_cast<uint32_t>(r.unicode_start), chars, pos})));
  }
  // The length is signed and its absolute value is the number of counters covered: -2 at counter
  // 11 takes 11 and 12.
  Op del(Counter c, ContainerIdx where, ID start, int64_t pos, int64_t len) {
    return Op(c, where, OpContent(StoredListOp(StoredListOp::Delete{start, DeleteSpan{pos, len}})));
  }
  Op tree_op(Counter c, TreeOp::Kind k, TreeID target, std::optional<TreeID> parent, std::vector<uint8_t> pos) {
    auto t = std::make_shared<TreeOp>();
    t->kind = k;
    t->target = target;
    t->parent = parent;
    t->position = std::move(pos);
    return Op(c, tree, OpContent(TreeOpContent{t}));
  }
  Op future_op(Counter c, int32_t prop, OwnedValue v) {
    return Op(c, future, OpContent(UnknownOpContent{prop, std::make_shared<const OwnedValue>(std::move(v))}));
  }

  // The caller passes ops that start at counter and run on without gaps. Without a message
  // commit_msg is left unset, which differs from an empty one.
  static Change change(PeerID peer, Counter counter, Lamport lamport, std::vector<ID> deps, int64_t ts,
                       std::optional<std::string> msg, std::vector<Op> ops) {
    Change c;
    c.id = ID{peer, counter};
    c.lamport = lamport;
    c.deps = Frontiers::from_ids(std::move(deps));
    c.timestamp = ts;
    if (msg) c.commit_msg = std::make_shared<const std::string>(*msg);
    for (Op& op : ops) c.push_op(std::move(op));
    return c;
  }

  // Four changes of kPeer with every op kind of every container kind.
  std::vector<Change> every_op_kind() {
    OwnedValue str;
    str.kind = EncodedValueKind::Str;
    str.str = std::make_shared<const std::string>("later");
    OwnedValue bytes;
    bytes.kind = EncodedValueKind::Future;
    bytes.future_kind = 33;
    bytes.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 7, 255});
    // Each change starts where the one before ends: 3 atoms from 0, then 2 + 1 + 5 + 2 = 10 from
    // 3, 6 from 13 and 6 from 19.
    std::vector<Change> cs;
    cs.push_back(change(
        kPeer, 0, 10, {ID{5, 3}}, 1000, "first",
        {map_set(0, "title", KelpValue::from_text("hello")), map_set(1, "gone", std::nullopt),
         map_set(2, "child", KelpValue::from_container(ContainerID::new_normal(ID{kPeer, 2}, ContainerType::List)))}));
    cs.push_back(
        change(kPeer, 3, 13, {ID{kPeer, 2}}, 1000, std::nullopt,
               {list_insert(3, list, {KelpValue::from_i64(1), KelpValue::from_text("x")}, 0),
                del(5, list, ID{9, 2}, 1, 1), text_insert(6, "héllo", 0), del(11, text, ID{kPeer, 7}, 3, -2)}));
    // Lamport jumps to 40, past the 13 + 10 = 23 that would follow on directly. The movable list
    // ops name their element by peer and lamport: the insert at counter 13 has lamport 40, hence
    // IdLp{kPeer, 40}.
    cs.push_back(change(
        kPeer, 13, 40, {ID{kPeer, 12}, ID{7, 0}}, 2000, "third",
        {list_insert(13, mlist, {KelpValue::from_bool(true)}, 0),
         Op(14, mlist, OpContent(StoredListOp(StoredListOp::Move{0, IdLp{kPeer, 40}, 1}))),
         Op(15, mlist, OpContent(StoredListOp(StoredListOp::Set{IdLp{kPeer, 40}, KelpValue::from_double(2.5)}))),
         del(16, mlist, ID{kPeer, 13}, 0, 1),
         Op(17, text, OpContent(StoredListOp(StoredListOp::StyleStart{0, 3, "bold", KelpValue::from_bool(true), 1}))),
         Op(18, text, OpContent(StoredListOp(StoredListOp::StyleEnd{})))}));
    // A created node takes the id of the op creating it: counter 19 makes TreeID{kPeer, 19}, the
    // parent of the node made at 20.
    cs.push_back(change(kPeer, 19, 46, {ID{kPeer, 18}}, 2000, std::nullopt,
                        {tree_op(19, TreeOp::Create, TreeID{kPeer, 19}, std::nullopt, {0x80}),
                         tree_op(20, TreeOp::Create, TreeID{kPeer, 20}, TreeID{kPeer, 19}, {0x80, 0x10}),
                         tree_op(21, TreeOp::Move, TreeID{kPeer, 20}, std::nullopt, {0x7F}),
                         tree_op(22, TreeOp::Delete, TreeID{kPeer, 19}, std::nullopt, {}), future_op(23, 7, str),
                         future_op(24, -1, bytes)}));
    return cs;
  }
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_JSON_SCHEMA_CHANGE_FIXTURE_H_
