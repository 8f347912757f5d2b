// Ops of every kind and changes of them, built straight on an arena, for
// the tests of the change codecs (the block codec, the JSON form).
#ifndef TESTS_KELP_INTERNAL_CHANGE_STORE_CHANGE_FIXTURE_H_
#define TESTS_KELP_INTERNAL_CHANGE_STORE_CHANGE_FIXTURE_H_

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

// List and text inserts built here hold ranges into `arena`, not the data itself, so they can only
// be read together with the arena of the same fixture. The container members are initialised by
// calls on `arena`, which therefore has to stay declared before them.
struct ChangeFixture {
  static constexpr PeerID kPeer = 42;

  SharedArena arena;
  ContainerIdx map = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  ContainerIdx list = arena.register_container(ContainerID::new_normal(ID{9, 1}, ContainerType::List));
  ContainerIdx text = arena.register_container(ContainerID::new_root("body", ContainerType::Text));
  // This id carries kPeer while `list` carries peer 9, so a change by kPeer can meet a container
  // id of its own peer and one of another.
  ContainerIdx mlist = arena.register_container(ContainerID::new_normal(ID{kPeer, 0}, ContainerType::MovableList));
  ContainerIdx tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  ContainerIdx future = arena.register_container(ContainerID::new_root("later", ContainerType::unknown(9)));

  // An empty `v` is passed on as it is and gives a map op that carries no value.
  Op map_set(Counter c, const char* key, std::optional<KelpValue> v) {
    return Op(c, map, OpContent(MapOpContent{key, std::move(v)}));
  }
  Op list_insert(Counter c, ContainerIdx where, std::vector<KelpValue> vals, uint64_t pos) {
    auto [s, e] = arena.alloc_values(vals);
    return Op(c, where, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{s, e}, pos})));
  }
  Op text_insert(Counter c, std::string_view s, uint32_t pos) {
    StrAllocResult r = arena.alloc_str(s);
    // The length is counted in characters, not bytes: for "hé" it is 2, although UTF-8 takes three
    // bytes.
    auto chars = static_cast<uint32_t>(r.unicode_end - r.unicode_start);
    return Op(
        c, text,
        OpContent(StoredListOp(StoredListOp::InsertText{r.slice, static_cast<uint32_t>(r.unicode_start), chars, pos})));
  }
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

  // The id takes only the first counter, while the ops bring their own. Nothing here checks that
  // they start at `counter` and follow on without gaps, so the caller must number them that way.
  static Change change(PeerID peer, Counter counter, Lamport lamport, std::vector<ID> deps, int64_t ts,
                       std::optional<std::string> msg, std::vector<Op> ops) {
    Change c;
    c.id = ID{peer, counter};
    c.lamport = lamport;
    c.deps = Frontiers::from_ids(std::move(deps));
    c.timestamp = ts;
    // An empty string still sets a message; only nullopt leaves `commit_msg` unset.
    if (msg) c.commit_msg = std::make_shared<const std::string>(*msg);
    for (Op& op : ops) c.push_op(std::move(op));
    return c;
  }
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_CHANGE_STORE_CHANGE_FIXTURE_H_
