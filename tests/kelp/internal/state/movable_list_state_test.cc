/*
 * Drives MovableListState by local ops and by calculated diffs, then checks the list as JSON, the
 * slot count, the index lookups and the event. Fixture builds both kinds of change: its op helpers
 * draw ids from one running counter, so expected ids can be worked out by hand, and apply turns an
 * event into a short string. Slots and elements are separate: an element's pos names the slot it
 * lives in, and a slot without an element is dead, counted by op indexes but not by user indexes.
 */
#include "kelp/internal/state/movable_list_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kelp/internal/event/doc_event.h"

namespace kelp {
namespace movable_list_state_test {

KelpValue text(const char* s) { return KelpValue::from_text(s); }

// A movable list and the arena its local inserts read values from, edited
// by peer 1 unless an op says otherwise.
struct Fixture {
  // An insert op carries just a range into this arena, so the same arena has to be passed along
  // when the op is applied.
  SharedArena arena;
  MovableListState s{ContainerIdx{}};
  // Serves as counter and lamport at once, for all peers alike. After a first insert of three
  // values by peer 1 their ids are {1, 0}, {1, 1} and {1, 2}, and the next op gets 3 whichever
  // peer makes it.
  Counter next = 0;

  // Takes a single id. insert steps `next` by itself instead, because each of its values uses up
  // one.
  IdFull next_id(PeerID peer = 1) {
    IdFull id{peer, static_cast<Lamport>(next), next};
    next += 1;
    return id;
  }
  // Inserts `values` at op index `pos`; returns the first element's id.
  IdLp insert(uint64_t pos, std::vector<KelpValue> values, PeerID peer = 1) {
    auto [a, b] = arena.alloc_values(values);
    IdFull id{peer, static_cast<Lamport>(next), next};
    // One id per value, so that the i-th value of the insert can be named as the returned lamport
    // plus i.
    next += static_cast<Counter>(values.size());
    s.apply_local_op(StoredListOp(StoredListOp::Insert{SliceRange{a, b}, pos}), id, arena);
    return IdLp{id.peer, id.lamport};
  }
  // Returns the child containers that went with the deleted elements. A negative length deletes
  // backwards and includes pos: (1, -2) removes indexes 1 and 0.
  std::vector<ContainerID> del(int64_t pos, int64_t signed_len) {
    // The span's id is the same {1, 0} for each delete, so what goes is decided by pos and
    // signed_len.
    return s.apply_local_op(StoredListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{pos, signed_len}}), next_id(), arena);
  }
  // `elem` is the id the element got at its insert; it stays the same through later moves. The
  // returned id is that of the move op, which names the new slot and becomes the element's pos.
  IdLp move(uint32_t from, uint32_t to, IdLp elem) {
    IdFull id = next_id();
    s.apply_local_op(StoredListOp(StoredListOp::Move{from, elem, to}), id, arena);
    return IdLp{id.peer, id.lamport};
  }
  // Returns the child containers the new value pushed out. A set by another peer still takes its
  // lamport from `next`, which lets a test put two sets on the same lamport and leave the peer to
  // decide.
  std::vector<ContainerID> set(IdLp elem, KelpValue v, PeerID peer = 1) {
    return s.apply_local_op(StoredListOp(StoredListOp::Set{elem, std::move(v)}), next_id(peer), arena);
  }
  std::string values() const { return s.get_value().to_json_value().dump(); }
  // The event of applying `diff` in `mode`, in a short form: "R2" retains
  // 2, "D1" deletes 1, "I[..]" inserts ("*": from a move).
  std::string apply(MovableListRawDiff diff, DiffMode mode) {
    // The event is taken from the same call that changes the state, so a test can compare both
    // sides of one diff.
    StateEventDiff ev = s.apply_diff_and_convert(std::move(diff), mode, arena);
    std::string out;
    for (const auto& item : std::get<ListEventDiff>(ev.diff).delta.items()) {
      if (!out.empty()) out += " ";
      if (const auto* r = item.as_retain()) {
        out += "R" + std::to_string(r->len);
        continue;
      }
      const auto& rep = *item.as_replace();
      // One item may insert and delete at once. It then prints without a space, as in I["by 3"]D1
      // for a value replaced in place, while separate items are spaced apart.
      if (rep.value.size() > 0) {
        out += "I[";
        for (size_t i = 0; i < rep.value.size(); ++i) out += (i ? "," : "") + rep.value[i].to_json_value().dump();
        out += std::string("]") + (rep.attr.from_move ? "*" : "");
      }
      if (rep.delete_ > 0) out += "D" + std::to_string(rep.delete_);
    }
    // The event's own empty flag has to agree with its items. This runs on each apply, also on
    // those that merely set up a case.
    EXPECT_EQ(ev.empty, out.empty());
    return out;
  }
};

// A slot delta; `slot(id)` is one new slot.
SeqDeltaItem slot(IdFull id) { return SeqDeltaItem::insert(SliceWithId{SliceRange::placeholder(1), std::nullopt, id}); }
Delta slots(std::vector<SeqDeltaItem> items) {
  Delta d;
  for (SeqDeltaItem& i : items) d.push(std::move(i));
  return d;
}
// Here `updated` tells a new value from one that is just carried along: a plain move passes the
// current value and its id with false, a set passes true with the id of the set.
ElementDelta at(IdLp pos, KelpValue v, IdLp value_id, bool updated = false) {
  return ElementDelta{pos, std::move(v), updated, value_id};
}

TEST(MovableListStateTest, EmptyAndDeadSlots) {
  Fixture f;
  EXPECT_EQ(f.values(), "[]");
  EXPECT_TRUE(f.s.is_state_empty());
  // A slot with no element is dead: the list reads empty, but is not.
  f.apply(MovableListRawDiff{slots({slot(IdFull{2, 0, 0})}), {}}, DiffMode::Import);
  EXPECT_EQ(f.values(), "[]");
  // The slot is counted although nothing is seen in it, which is why is_state_empty is false below
  // while the JSON reads [].
  EXPECT_EQ(f.s.slot_count(), 1u);
  EXPECT_FALSE(f.s.is_state_empty());
  EXPECT_EQ(f.s.get_element_at(0, IndexKind::Op), nullptr);
}

TEST(MovableListStateTest, LocalOps) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    const char* want;
    // Expected slots, dead ones included: 3 after a move shows that a local move also removes the
    // slot it leaves.
    uint64_t slots;
  };
  const Case cases[] = {
      // The new slot goes after c (op index 3), the old one goes: a ends at
      // op index 2.
      {"move 0 to 2",
       [](Fixture& f) {
         f.move(0, 2, IdLp{1, 0});
       },
       R"(["b","c","a"])", 3},
      {"move 2 to 0",
       [](Fixture& f) {
         f.move(2, 0, IdLp{1, 2});
       },
       R"(["c","a","b"])", 3},
      {"set b",
       [](Fixture& f) {
         f.set(IdLp{1, 1}, text("B"));
       },
       R"(["a","B","c"])", 3},
      {"delete backwards two from 1", [](Fixture& f) { f.del(1, -2); }, R"(["c"])", 1},
      {"delete nothing", [](Fixture& f) { f.del(1, 0); }, R"(["a","b","c"])", 3},
      {"insert inside",
       [](Fixture& f) {
         f.insert(1, {text("x"), text("y")});
       },
       R"(["a","x","y","b","c"])", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts anew, so a, b and c have the ids {1, 0}, {1, 1} and {1, 2} that the edits
    // name.
    Fixture f;
    f.insert(0, {text("a"), text("b"), text("c")});
    c.edit(f);
    EXPECT_EQ(f.values(), c.want);
    EXPECT_EQ(f.s.slot_count(), c.slots);
  }
  Fixture f;
  f.insert(0, {text("a"), text("b"), text("c")});
  // The insert used 0 to 2, so this move is {1, 3}. It is the new pos of a and is found at op
  // index 2, while the old slot id {1, 0} no longer leads anywhere, although it still names the
  // element.
  IdLp moved = f.move(0, 2, IdLp{1, 0});
  EXPECT_EQ(f.s.get_element_at(2, IndexKind::Op)->pos, moved);
  EXPECT_EQ(f.s.index_of_pos(moved, IndexKind::Op), 2u);
  EXPECT_FALSE(f.s.index_of_pos(IdLp{1, 0}, IndexKind::Op).has_value());
}

TEST(MovableListStateTest, ManyLocalMovesKeepEveryIndexRight) {
  // Enough slots for a tree of several levels, so that a move's removal
  // and insertion touch nodes apart; checked against a plain vector.
  Fixture f;
  std::vector<int64_t> model;
  std::vector<KelpValue> values;
  for (int64_t i = 0; i < 300; ++i) {
    model.push_back(i);
    values.push_back(KelpValue::from_i64(i));
  }
  f.insert(0, values);
  // A xorshift generator with a fixed start, so each run makes the same moves. The start must not
  // be zero, as zero would stay zero.
  uint64_t x = 88172645463325252ull;
  for (int step = 0; step < 400; ++step) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint32_t from = static_cast<uint32_t>(x % model.size());
    // Other bits of the same number, so that `to` does not simply follow `from`.
    uint32_t to = static_cast<uint32_t>((x >> 20) % model.size());
    if (from == to) continue;
    // move wants an op index and this is a user index. The two agree here because local moves
    // leave no dead slots, which the slot_count check below confirms after each move.
    auto e = f.s.get_elem_at(from, IndexKind::User);
    ASSERT_TRUE(e.has_value());
    f.move(from, to, e->first);
    int64_t v = model[from];
    // `to` is where the value ends up after it has been taken out, in both directions: moving 0 to
    // 2 in [0, 1, 2] gives [1, 2], then [1, 2, 0].
    model.erase(model.begin() + from);
    model.insert(model.begin() + to, v);
    ASSERT_EQ(f.s.len(), model.size()) << step;
    ASSERT_EQ(f.s.slot_count(), model.size()) << step;
    // The lengths are compared after each move; the walk over all 300 values is done on multiples
    // of 50.
    if (step % 50 != 0) continue;
    for (uint64_t i = 0; i < model.size(); ++i) {
      const Element* at = f.s.get_element_at(i, IndexKind::User);
      ASSERT_NE(at, nullptr) << step << " " << i;
      ASSERT_EQ(at->value.as_i64(), model[i]) << step << " " << i;
    }
  }
}

TEST(MovableListStateTest, IndexKindsCountDeadSlotsOrNot) {
  Fixture f;
  f.insert(0, {text("a"), text("b"), text("c")});
  // A dead slot before b: op indexes count it, user indexes do not.
  f.apply(MovableListRawDiff{slots({SeqDeltaItem::retain(1), slot(IdFull{2, 9, 0})}), {}}, DiffMode::Import);
  EXPECT_EQ(f.values(), R"(["a","b","c"])");
  EXPECT_EQ(*f.s.convert_index(1, IndexKind::User, IndexKind::Op), 2u);
  // Op index 1 is the dead slot itself. It converts to the number of live slots before it, which
  // is 1, the same as for b at op index 2.
  EXPECT_EQ(*f.s.convert_index(1, IndexKind::Op, IndexKind::User), 1u);
  // The end of the list is a valid index to convert: three live elements lead to op index 4, past
  // all four slots. Going further, as with op index 5 below, gives nothing.
  EXPECT_EQ(*f.s.convert_index(3, IndexKind::User, IndexKind::Op), 4u);
  EXPECT_FALSE(f.s.convert_index(5, IndexKind::Op, IndexKind::User).has_value());
  EXPECT_EQ(f.s.get_element_at(1, IndexKind::Op), nullptr);
  EXPECT_EQ(f.s.get_element_at(1, IndexKind::User)->value, text("b"));
  // The end can be converted but holds no element, so the lookup returns null.
  EXPECT_EQ(f.s.get_element_at(3, IndexKind::User), nullptr);
}

// A tree of several levels with dead slots spread through it: an index of
// either kind converts to the other as a count of the slots before it does,
// and live_at finds that slot in one descent.
TEST(MovableListStateTest, IndexConversionsMatchACountOfTheSlots) {
  Fixture f;
  std::vector<KelpValue> values;
  for (int64_t i = 0; i < 300; ++i) values.push_back(KelpValue::from_i64(i));
  f.insert(0, values);
  Delta dead;
  for (int i = 0; i < 300; ++i) {
    // A dead slot goes before each third element: 100 of them among 300 live ones, hence the 400
    // slots checked below. The pattern runs dead, live, live, live.
    if (i % 3 == 0) dead.push(slot(IdFull{2, static_cast<Lamport>(1000 + i), i}));
    dead.push(SeqDeltaItem::retain(1));
  }
  f.apply(MovableListRawDiff{std::move(dead), {}}, DiffMode::Import);
  std::vector<bool> live;
  // pointed_by is set just for slots that an element lives in, which gives a flat list to count
  // against.
  f.s.for_each_item([&](const ListItem& item) { live.push_back(item.pointed_by.has_value()); });
  ASSERT_EQ(live.size(), 400u);
  uint64_t user = 0;
  for (uint64_t op = 0; op < live.size(); ++op) {
    // Holds for dead slots too: op indexes 0 and 1 both give user index 0, since the slot at 0 is
    // dead.
    ASSERT_EQ(*f.s.convert_index(op, IndexKind::Op, IndexKind::User), user) << op;
    if (!live[op]) continue;
    // The way back lands on the live slot and not on a dead one before it: user index 0 gives op
    // index 1.
    ASSERT_EQ(*f.s.convert_index(user, IndexKind::User, IndexKind::Op), op) << user;
    auto at = f.s.live_at(user);
    ASSERT_TRUE(at.has_value()) << user;
    EXPECT_EQ(at->op_index, op);
    EXPECT_EQ(at->element->value, KelpValue::from_i64(static_cast<int64_t>(user)));
    // The values went in as one insert by peer 1 from id 0, so the element at user index 7 sits in
    // slot {1, 7, 7}.
    EXPECT_EQ(at->slot, (IdFull{1, static_cast<Lamport>(user), static_cast<Counter>(user)}));
    ++user;
  }
  EXPECT_FALSE(f.s.live_at(300).has_value());
}

// Applying calculated diffs: the state after, and the event.
TEST(MovableListStateTest, DiffsAndTheirEvents) {
  // The ids the three values get from the insert that opens each case.
  const IdLp x{1, 0}, y{1, 1}, z{1, 2};
  struct Case {
    const char* name;
    DiffMode mode;
    // Gets the fixture so that a case can first bring the state into position with a set or an
    // earlier diff; the diff it returns is the one under test.
    std::function<MovableListRawDiff(Fixture&)> diff;
    const char* want;
    const char* event;
  };
  const Case cases[] = {
      {"a move of x to the end: its slot deleted, a new one made", DiffMode::Import,
       [&](Fixture&) {
         IdFull m{2, 10, 0};
         MovableListRawDiff d{slots({SeqDeltaItem::del(1), SeqDeltaItem::retain(2), slot(m)}), {}};
         // The pos has to match the peer and lamport of the new slot; its counter plays no part.
         // With no such slot in the list the element would drop out of view.
         d.elements[x] = at(IdLp{2, 10}, text("x"), x);
         return d;
       },
       R"(["y","z","x"])", R"(D1 R2 I["x"]*)"},
      {"a move of x whose old slot stays (another move took it): insert at 3, delete at 0", DiffMode::Import,
       [&](Fixture&) {
         // The old slot of x stays as a dead one, so the slots differ from the case above while
         // list and event are the same.
         MovableListRawDiff d{slots({SeqDeltaItem::retain(3), slot(IdFull{2, 10, 0})}), {}};
         d.elements[x] = at(IdLp{2, 10}, text("x"), x);
         return d;
       },
       R"(["y","z","x"])", R"(D1 R2 I["x"]*)"},
      {"z to the front: insert at 0, delete at 3", DiffMode::Import,
       [&](Fixture&) {
         MovableListRawDiff d{slots({slot(IdFull{2, 10, 0})}), {}};
         d.elements[z] = at(IdLp{2, 10}, text("z"), z);
         return d;
       },
       R"(["z","x","y"])", R"(I["z"]* R2 D1)"},
      {"a move and a set of x: the set first, then the move, not from a move", DiffMode::Import,
       [&](Fixture&) {
         MovableListRawDiff d{slots({SeqDeltaItem::retain(3), slot(IdFull{2, 10, 0})}), {}};
         // `updated` is true and the value id is the set's own, {2, 11}. The event shows a plain
         // insert, without the star, because the value that arrives is not the one that left.
         d.elements[x] = at(IdLp{2, 10}, text("X"), IdLp{2, 11}, true);
         return d;
       },
       R"(["y","z","X"])", R"(D1 R2 I["X"])"},
      {"x's slot deleted while x moves: x keeps its value and value id", DiffMode::ImportGreaterUpdates,
       [&](Fixture&) {
         MovableListRawDiff d{slots({SeqDeltaItem::del(1), SeqDeltaItem::retain(2), slot(IdFull{2, 10, 0})}), {}};
         // No value and no value id: the delta says where x goes and nothing else. The element
         // must outlive its deleted slot, or "x" would be lost.
         d.elements[x] = ElementDelta{IdLp{2, 10}, KelpValue::null(), false, std::nullopt};
         return d;
       },
       R"(["y","z","x"])", R"(D1 R2 I["x"]*)"},
      {"the slot it lives in already: nothing", DiffMode::Import,
       [&](Fixture&) {
         MovableListRawDiff d;
         d.elements[y] = at(y, text("y"), y);
         return d;
       },
       R"(["x","y","z"])", ""},
      {"a move to a deleted slot: gone from its old place", DiffMode::Checkout,
       [&](Fixture&) {
         MovableListRawDiff d;
         // No slot of the list has the id {7, 70}, so y has nowhere to show.
         d.elements[y] = at(IdLp{7, 70}, text("y"), y);
         return d;
       },
       R"(["x","z"])", "R1 D1"},
      {"deleting the dead slot left by a move shows nothing", DiffMode::Import,
       [&](Fixture& f) {
         f.apply(MovableListRawDiff{slots({SeqDeltaItem::retain(3), slot(IdFull{2, 10, 0})}),
                                    {{y, at(IdLp{2, 10}, text("y"), y)}}},
                 DiffMode::Import);
         return MovableListRawDiff{slots({SeqDeltaItem::retain(1), SeqDeltaItem::del(1)}), {}};
       },
       R"(["x","z","y"])", ""},
      {"the greater set wins an import: {3, 5} over {2, 5}", DiffMode::Import,
       [&](Fixture& f) {
         // Three values came before, so this set is {2, 3}. The incoming {3, 3} ties on lamport
         // and wins by its greater peer; in the next case {1, 3} loses in the same way.
         f.set(y, text("by 2"), 2);
         MovableListRawDiff d;
         d.elements[y] = at(y, text("by 3"), IdLp{3, 3}, true);
         return d;
       },
       R"(["x","by 3","z"])", R"(R1 I["by 3"]D1)"},
      {"the smaller set loses an import: {1, 3} under {2, 3}", DiffMode::Import,
       [&](Fixture& f) {
         f.set(y, text("by 2"), 2);
         MovableListRawDiff d;
         d.elements[y] = at(y, text("by 1"), IdLp{1, 3}, true);
         return d;
       },
       R"(["x","by 2","z"])", ""},
      {"the smaller move loses an import", DiffMode::Import,
       [&](Fixture& f) {
         f.apply(MovableListRawDiff{slots({SeqDeltaItem::retain(3), slot(IdFull{3, 10, 0})}),
                                    {{x, at(IdLp{3, 10}, text("x"), x)}}},
                 DiffMode::Import);
         // x already lives in {3, 10}, and {2, 10} ties on lamport with a smaller peer. x stays
         // put and the new front slot is left dead, so the event is empty.
         MovableListRawDiff d{slots({slot(IdFull{2, 10, 0})}), {}};
         d.elements[x] = at(IdLp{2, 10}, text("x"), x);
         return d;
       },
       R"(["y","z","x"])", ""},
      {"a checkout takes the older move as given", DiffMode::Checkout,
       [&](Fixture& f) {
         f.apply(MovableListRawDiff{slots({SeqDeltaItem::retain(3), slot(IdFull{3, 10, 0})}),
                                    {{x, at(IdLp{3, 10}, text("x"), x)}}},
                 DiffMode::Import);
         // The same two moves as above, but a checkout does not compare ids: x goes to {2, 10}
         // though {3, 10} is greater.
         MovableListRawDiff d{slots({slot(IdFull{2, 10, 0})}), {}};
         d.elements[x] = at(IdLp{2, 10}, text("x"), x);
         return d;
       },
       R"(["x","y","z"])", R"(I["x"]* R2 D1)"},
      // What only crafted data brings: left out, never a stop.
      {"a new element without a slot or a value", DiffMode::Import,
       [&](Fixture&) {
         MovableListRawDiff d{slots({slot(IdFull{2, 10, 0})}), {}};
         // The first delta lacks a pos, the second a value id. Neither element comes into being,
         // and the new slot stays dead.
         d.elements[IdLp{2, 10}] = ElementDelta{std::nullopt, text("w"), true, IdLp{2, 10}};
         d.elements[IdLp{2, 11}] = ElementDelta{IdLp{2, 10}, text("w"), true, std::nullopt};
         return d;
       },
       R"(["x","y","z"])", ""},
      {"a move into the slot another element lives in", DiffMode::Checkout,
       [&](Fixture&) {
         MovableListRawDiff d;
         // z keeps its slot. x has already left its own, so it is the one that disappears, and the
         // event deletes it at 0.
         d.elements[x] = at(z, text("x"), x);
         return d;
       },
       R"(["y","z"])", "D1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.insert(0, {text("x"), text("y"), text("z")});
    // Must run before the apply below: it may change `f` itself, and events of that preparation
    // are not compared.
    MovableListRawDiff d = c.diff(f);
    EXPECT_EQ(f.apply(std::move(d), c.mode), c.event);
    EXPECT_EQ(f.values(), c.want);
  }
}

TEST(MovableListStateTest, AMovedElementKeepsItsValueId) {
  Fixture f;
  f.insert(0, {text("x"), text("y")});
  // Two values came before, so the set by peer 4 is {4, 2}, which is the value id expected at the
  // end.
  f.set(IdLp{1, 0}, text("X"), 4);
  MovableListRawDiff d{slots({SeqDeltaItem::del(1), SeqDeltaItem::retain(1), slot(IdFull{2, 10, 0})}), {}};
  // Slot deleted and element moved in one diff, with no value sent along: value and value id have
  // to come from the element as it was.
  d.elements[IdLp{1, 0}] = ElementDelta{IdLp{2, 10}, KelpValue::null(), false, std::nullopt};
  f.apply(std::move(d), DiffMode::ImportGreaterUpdates);
  const Element* e = f.s.get_element_at(1, IndexKind::User);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, text("X"));
  EXPECT_EQ(e->value_id, (IdLp{4, 2}));
  EXPECT_EQ(e->pos, (IdLp{2, 10}));
}

TEST(MovableListStateTest, ChildContainers) {
  Fixture f;
  ContainerID a = ContainerID::new_normal(ID{1, 0}, ContainerType::Map);
  ContainerID b = ContainerID::new_normal(ID{1, 1}, ContainerType::MovableList);
  f.insert(0, {KelpValue::from_container(a), KelpValue::from_container(b), text("c")});
  EXPECT_EQ(f.s.get_child_index(b), Index::seq(1));
  EXPECT_EQ(f.s.get_child_containers().size(), 2u);
  // Replaced by a plain value: the set reports it removed, and it is no
  // longer a child though the index still names it.
  EXPECT_EQ(f.set(IdLp{1, 0}, text("a")), std::vector<ContainerID>{a});
  EXPECT_FALSE(f.s.get_child_index(a).has_value());
  EXPECT_FALSE(f.s.contains_child(a));
  // Moved: found where it went.
  f.move(1, 2, IdLp{1, 1});
  EXPECT_EQ(f.s.get_child_index(b), Index::seq(2));
  // Deleted with its element.
  EXPECT_EQ(f.del(2, 1), std::vector<ContainerID>{b});
  EXPECT_FALSE(f.s.get_child_index(b).has_value());
  EXPECT_TRUE(f.s.get_child_containers().empty());
}

TEST(MovableListStateTest, WholeListAsOneInsert) {
  Fixture f;
  EXPECT_TRUE(f.s.to_diff(f.arena).empty);
  std::vector<KelpValue> many;
  for (int i = 0; i < 10; ++i) many.push_back(KelpValue::from_i64(i));
  f.insert(0, std::move(many));
  // The order is now 1 to 9 and then 0.
  f.move(0, 9, IdLp{1, 0});
  StateEventDiff ev = f.s.to_diff(f.arena);
  auto items = std::get<ListEventDiff>(ev.diff).delta.items();
  // The ten values come in two pieces. The last value, 0, is at index 1 of the second piece, so
  // the first one holds eight.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_replace()->value[0], KelpValue::from_i64(1));
  EXPECT_EQ(items[1].as_replace()->value[1], KelpValue::from_i64(0));
  // 0 did arrive by a move, but a diff that builds the list from nothing has no earlier place to
  // move it from.
  EXPECT_FALSE(items[1].as_replace()->attr.from_move);
}

TEST(MovableListStateTest, ForkSharesNothing) {
  Fixture f;
  f.insert(0, {text("a"), text("b")});
  MovableListState copy = f.s.fork();
  // Changes the original after the fork; the copy must still read in the old order.
  f.move(0, 1, IdLp{1, 0});
  EXPECT_EQ(copy.get_value().to_json_value().dump(), R"(["a","b"])");
  EXPECT_EQ(f.values(), R"(["b","a"])");
}

}  // namespace movable_list_state_test
}  // namespace kelp
