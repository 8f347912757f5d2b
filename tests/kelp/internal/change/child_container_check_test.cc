/*
 * Checks that check_child_containers accepts a container value just when it is a child made by the
 * atom that carries it, with the change's peer and that atom's counter. The fixture stores list
 * values in an arena and puts their index range in the op, so the check needs the same arena to
 * read them, while a map op carries its value itself.
 */
#include "kelp/internal/change/child_container_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelp/internal/arena/shared_arena.h"

namespace kelp {
namespace {

constexpr PeerID kPeer = 7;

ContainerID child(PeerID peer, Counter c, ContainerType t = ContainerType::Map) {
  return ContainerID::new_normal(ID{peer, c}, t);
}
KelpValue cv(const ContainerID& id) { return KelpValue::from_container(id); }

struct Fixture {
  // Has to stay the first member: the initializers of list and map register containers in it, and
  // members are initialized in declaration order.
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));

  // An insert spans one counter per value, so the value at index i belongs to counter c + i.
  Op insert(Counter c, std::vector<KelpValue> vals) {
    auto [s, e] = arena.alloc_values(vals);
    return Op(c, list, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{s, e}, 0})));
  }
  Op set(Counter c, KelpValue v) { return Op(c, map, OpContent(MapOpContent{"k", std::move(v)})); }
};

// A change of kPeer starting at the first op's counter.
Change change_of(std::vector<Op> ops) {
  Change c;
  // The list must not be empty, and its first op must have the lowest counter.
  c.id = ID{kPeer, ops.front().counter};
  for (Op& op : ops) c.push_op(std::move(op));
  return c;
}

TEST(ChildContainerCheckTest, RefusesContainerValuesTheirOpDoesNotCreate) {
  Fixture f;
  struct Case {
    const char* name;
    Change change;
    bool ok;
  };
  // In the accepted insert at 3, the plain value uses counter 3, so its children carry 4 and 5. In
  // the last case the child sits at index 1 and would need 4, but has 3.
  const Case cases[] = {
      {"map set of its own child", change_of({f.set(5, cv(child(kPeer, 5)))}), true},
      {"own child of an unknown kind", change_of({f.set(5, cv(child(kPeer, 5, ContainerType::unknown(7))))}), true},
      {"plain values and a deletion",
       change_of({f.set(5, KelpValue::from_i64(1)), Op(6, f.map, OpContent(MapOpContent{"k", std::nullopt}))}), true},
      {"list insert of children at their own counters",
       change_of(
           {f.insert(3, {KelpValue::from_i64(1), cv(child(kPeer, 4, ContainerType::List)), cv(child(kPeer, 5))})}),
       true},
      {"the second of two ops, each with its own child",
       change_of({f.set(2, cv(child(kPeer, 2))), f.set(3, cv(child(kPeer, 3)))}), true},
      {"map set of another peer's container", change_of({f.set(5, cv(child(9, 5)))}), false},
      {"map set of the container of an earlier op",
       change_of({f.set(2, cv(child(kPeer, 2))), f.set(3, cv(child(kPeer, 2)))}), false},
      {"map set of a root", change_of({f.set(5, cv(ContainerID::new_root("m", ContainerType::Map)))}), false},
      {"list insert naming one child twice", change_of({f.insert(3, {cv(child(kPeer, 3)), cv(child(kPeer, 3))})}),
       false},
      {"list insert whose child is off by one", change_of({f.insert(3, {KelpValue(), cv(child(kPeer, 3))})}), false},
  };
  for (const Case& c : cases) {
    Result<void> r = check_child_containers(c.change, f.arena);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelp
