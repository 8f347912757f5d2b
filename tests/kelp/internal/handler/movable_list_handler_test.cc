// Movable-list handles, attached and detached: every edit with its bounds
// and refusals, the ops they record (op indexes, one element each), reads,
// cursors, the peers of an element, attaching, and a list delta replayed
// onto a list.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

namespace kelp {
namespace movable_list_handler_test {

KelpValue text(std::string_view s) { return KelpValue::from_text(s); }
// The dump has no spaces, so expected strings must be written compactly, as in ["a","b"].
std::string json(const KelpValue& v) { return v.to_json_value().dump(); }

// HandlerFixture calls start_auto_commit itself. Documents from new_public are edited through
// handles here without that call, and each test commits where it needs an op boundary.
KelpDocImpl doc_with_peer(PeerID peer) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

// The ops of the open transaction, by content.
std::vector<std::string> txn_ops(KelpDocImpl& doc) {
  // Only the open transaction is visible here, so a test that wants its own ops alone commits the
  // setup first.
  Result<std::vector<std::string>> r = doc.with_txn([](Transaction& t) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const Op& op : t.local_ops()) {
      const StoredListOp* l = op.content.as_list();
      // Ops on other containers keep their place as a marker, so the indexes in the result still
      // match the order of the ops.
      out.push_back(l ? l->debug_string() : "not a list op");
    }
    return out;
  });
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<std::string>();
}

// The base class is built before ml, so the document already has its peer and is in auto-commit
// mode when the list handle is taken.
struct Fixture : HandlerFixture {
  MovableListHandler ml = doc.get_movable_list("ml");

  std::vector<std::string> ops() { return txn_ops(doc); }
  // The list is a parameter so that one helper fills the attached ml and detached lists alike.
  void push_all(const MovableListHandler& l, std::vector<const char*> values) {
    for (const char* v : values) EXPECT_TRUE(l.push(text(v)).ok());
  }
};

// The same edit on an attached and a detached list of the same values:
// the same result, or the same error.
TEST(MovableListHandlerTest, EditsAttachedAndDetached) {
  struct Case {
    const char* name;
    std::function<Result<void>(const MovableListHandler&)> edit;
    const char* want;  // the values after, or the error's text
  };
  // The four-element list shows where the bounds differ: insert accepts 4, which appends, while
  // set and both ends of a move stop at 3. A move's target is the index after removal: moving b
  // from 1 to 3 takes it out of [a,b,c,d] and puts it at 3 of [a,c,d], giving [a,c,d,b]. A delete
  // reports the end of its range, 2 + 3 = 5, and an end that would wrap is held at the largest
  // 64-bit value. A delete of length 0 passes at any position.
  const Case cases[] = {
      {"insert", [](auto& l) { return l.insert(1, text("x")); }, R"(["a","x","b","c","d"])"},
      {"insert at the end", [](auto& l) { return l.insert(4, text("x")); }, R"(["a","b","c","d","x"])"},
      {"insert past the end", [](auto& l) { return l.insert(5, text("x")); }, "pos is 5, but the length is 4"},
      {"insert a container value",
       [](auto& l) { return l.insert(0, KelpValue::from_container(ContainerID::new_root("r", ContainerType::Map))); },
       "Cannot insert a KelpValue::Container directly"},
      {"push a container value",
       [](auto& l) { return l.push(KelpValue::from_container(ContainerID::new_root("r", ContainerType::Map))); },
       "Cannot insert a KelpValue::Container directly"},
      {"move forward", [](auto& l) { return l.move_element(1, 3); }, R"(["a","c","d","b"])"},
      {"move back", [](auto& l) { return l.move_element(3, 1); }, R"(["a","d","b","c"])"},
      {"move from past the end", [](auto& l) { return l.move_element(4, 0); }, "pos is 4, but the length is 4"},
      {"move to past the end", [](auto& l) { return l.move_element(0, 4); }, "pos is 4, but the length is 4"},
      {"set", [](auto& l) { return l.set(2, text("C")); }, R"(["a","b","C","d"])"},
      {"set past the end", [](auto& l) { return l.set(4, text("x")); }, "pos is 4, but the length is 4"},
      {"set a container value",
       [](auto& l) { return l.set(0, KelpValue::from_container(ContainerID::new_root("r", ContainerType::Map))); },
       "Cannot insert a KelpValue::Container directly"},
      {"delete", [](auto& l) { return l.delete_(1, 2); }, R"(["a","d"])"},
      {"delete nothing past the end", [](auto& l) { return l.delete_(9, 0); }, R"(["a","b","c","d"])"},
      {"delete past the end: the range's end", [](auto& l) { return l.delete_(2, 3); },
       "pos is 5, but the length is 4"},
      {"delete a length that wraps", [](auto& l) { return l.delete_(2, UINT64_MAX); },
       "pos is 18446744073709551615, but the length is 4"},
      {"pop", [](auto& l) { return l.pop().ok() ? Result<void>() : KelpError::ArgErr("pop"); }, R"(["a","b","c"])"},
      {"clear", [](auto& l) { return l.clear(); }, "[]"},
  };
  for (const Case& c : cases) {
    for (bool attached : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ", detached"));
      // Each run gets a fresh document, so no case sees another's edits.
      Fixture f;
      MovableListHandler l = attached ? f.ml : MovableListHandler::new_detached();
      f.push_all(l, {"a", "b", "c", "d"});
      Result<void> r = c.edit(l);
      // The branch follows what happened, not what was expected. If an edit that should be refused
      // succeeds, its list is compared with the error text and the test still fails.
      if (r.ok()) {
        EXPECT_EQ(json(l.get_value()), c.want);
      } else {
        EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << r.error().to_string();
        // A refused edit must leave the list untouched, so bounds and value kinds have to be
        // checked before anything is changed.
        EXPECT_EQ(json(l.get_value()), R"(["a","b","c","d"])");
      }
    }
  }
}

// Random moves and sets in one transaction on a list deep enough for a
// tree of several levels, against a vector doing the same.
TEST(MovableListHandlerTest, RandomMovesAndSetsMatchAVector) {
  Fixture f;
  constexpr int64_t kItems = 3000;
  std::vector<int64_t> want;
  for (int64_t i = 0; i < kItems; ++i) {
    ASSERT_TRUE(f.ml.push(KelpValue::from_i64(i)).ok());
    want.push_back(i);
  }
  std::mt19937_64 rng(5);
  for (int64_t i = 0; i < 2 * kItems; ++i) {
    uint64_t a = rng() % kItems, b = rng() % kItems;
    // Of the 6000 steps every third is a set, so there are 2000 sets and 4000 moves. A set writes
    // kItems + i, at least 3002, which can't be mistaken for a starting value (0 to 2999) or for
    // another set's.
    if (i % 3 == 2) {
      ASSERT_TRUE(f.ml.set(a, KelpValue::from_i64(kItems + i)).ok());
      want[a] = kItems + i;
      continue;
    }
    ASSERT_TRUE(f.ml.move_element(a, b).ok());
    int64_t v = want[a];
    // Erasing before inserting makes b an index into the shortened vector, the same meaning
    // move_element gives its target. With the two swapped, forward moves would land one place
    // short.
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(a));
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(b), v);
  }
  std::vector<KelpValue> values;
  for (int64_t v : want) values.push_back(KelpValue::from_i64(v));
  // The list is read before the commit, so what is checked is the state the open transaction built
  // up over all the pushes, moves and sets.
  EXPECT_EQ(f.ml.get_value(), KelpValue::from_list(std::move(values)));
  f.doc.commit();
}

TEST(MovableListHandlerTest, MovingToItselfChecksNothingWhenAttached) {
  Fixture f;
  f.push_all(f.ml, {"a", "b"});
  size_t before = f.ops().size();
  // Index 3 is past the end of a two-element list. An attached move with equal ends returns before
  // looking at the bounds and records no op.
  EXPECT_TRUE(f.ml.move_element(3, 3).ok());
  EXPECT_EQ(f.ops().size(), before);
  MovableListHandler detached = MovableListHandler::new_detached();
  f.push_all(detached, {"a", "b"});
  // The detached list checks the bounds first, so the same call is refused. Callers can't rely on
  // equal indexes being accepted in both states.
  Result<void> r = detached.move_element(3, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::OutOfBound);
}

TEST(MovableListHandlerTest, OpsCarryOpIndexes) {
  Fixture f;
  f.push_all(f.ml, {"a", "b", "c", "d"});
  // The commit closes the transaction holding the four pushes, so ops() below returns just the
  // move and the two sets.
  f.doc.commit();
  // The element is named by the push that made it: b came second, hence L1@7. The name stays with
  // the element when it moves, while from and to are positions at the time of the op.
  ASSERT_TRUE(f.ml.move_element(1, 3).ok());
  ASSERT_TRUE(f.ml.set(0, text("A")).ok());
  ASSERT_TRUE(f.ml.set(0, text("A")).ok());  // the same value is set again
  EXPECT_EQ(f.ops(), (std::vector<std::string>{"Move { from: 1, elem_id: L1@7, to: 3 }",
                                               R"(Set { elem_id: L0@7, value: String(KelpStringValue("A")) })",
                                               R"(Set { elem_id: L0@7, value: String(KelpStringValue("A")) })"}));
}

// [a, x, b, c] with x dead (visible [a, b, c]): peer 1 moved x after a
// while peer 2, who wins, moved it to the end.
struct DeadSlot {
  KelpDocImpl one = doc_with_peer(1);
  KelpDocImpl two = doc_with_peer(2);
  // The handle is taken while the list is still empty. It refers to the container and not to a
  // copy of its values, so it shows the merged list once the constructor is done.
  MovableListHandler l = one.get_movable_list("ml");

  DeadSlot() {
    MovableListHandler base = one.get_movable_list("ml");
    for (const char* v : {"x", "a", "b", "c"}) EXPECT_TRUE(base.push(text(v)).ok());
    one.commit();
    // Both documents start from the same snapshot of [x, a, b, c], whose pushes are ops 0 to 3 of
    // peer 1.
    EXPECT_TRUE(two.import(*one.export_(ExportMode::snapshot())).ok());
    // Neither document has seen the other's move when it makes its own. Peer 1 gets [a, x, b, c]
    // and peer 2 gets [a, b, c, x].
    EXPECT_TRUE(one.get_movable_list("ml").move_element(0, 1).ok());
    EXPECT_TRUE(two.get_movable_list("ml").move_element(0, 3).ok());
    one.commit();
    two.commit();
    // Only what peer 1 lacks is exported, which is peer 2's move. After the import the slots are
    // a, the dead x, b, c and the live x: five op indexes for four visible elements.
    EXPECT_TRUE(one.import(*two.export_(ExportMode::updates(one.oplog_vv()))).ok());
  }
  std::vector<std::string> ops() { return txn_ops(one); }
};

TEST(MovableListHandlerTest, DeadSlotsCountInOpIndexesOnly) {
  {
    DeadSlot d;
    ASSERT_EQ(json(d.l.get_value()), R"(["a","b","c","x"])");
    EXPECT_EQ(d.l.op_index_to_user_index(1), 1u);  // the dead slot: a before it
    // An op index beyond the five slots gives the visible length, 4.
    EXPECT_EQ(d.l.op_index_to_user_index(9), 4u);
    ASSERT_TRUE(d.l.insert(1, text("y")).ok());
    ASSERT_TRUE(d.l.insert(5, text("z")).ok());
    // User index 1 becomes op index 2, so y lands behind the dead slot. That leaves six slots with
    // five visible elements, and inserting at the visible end, 5, becomes op index 6. The slices
    // 4..5 and 5..6 follow the four values pushed during setup.
    EXPECT_EQ(d.ops(), (std::vector<std::string>{"Insert { slice: SliceRange(4..5), pos: 2 }",
                                                 "Insert { slice: SliceRange(5..6), pos: 6 }"}));
  }
  {
    DeadSlot d;
    // b and c: each delete brings the next one to op index 2.
    // (The transaction folds the two deletes into one run.)
    ASSERT_TRUE(d.l.delete_(1, 2).ok());
    // The run starts at op index 2, past a and the dead slot. Its id_start is 2@1 because b was
    // peer 1's third push, and the length of 2 takes in c, pushed right after it.
    EXPECT_EQ(d.ops(), (std::vector<std::string>{
                           "Delete(DeleteSpanWithId { id_start: 2@1, span: DeleteSpan { pos: 2, signed_len: 2 } })"}));
    // The live x at the end stays, though its dead slot lies just before the deleted run.
    EXPECT_EQ(json(d.l.get_value()), R"(["a","x"])");
  }
}

TEST(MovableListHandlerTest, DetachedTxnEditsNameTheirMethod) {
  Fixture f;
  MovableListHandler d = MovableListHandler::new_detached();
  f.push_all(d, {"a"});
  (void)f.doc.with_txn([&](Transaction& t) {
    // The text in parentheses tells which method refused. set_with_txn gives a different one from
    // insert and delete, so these strings break if the methods' error labels change.
    EXPECT_NE(d.set_with_txn(t, 0, text("b")).error().to_string().find("(inner_state)"), std::string::npos);
    EXPECT_NE(d.insert_with_txn(t, 0, text("b")).error().to_string().find("(with_state)"), std::string::npos);
    EXPECT_NE(d.delete_with_txn(t, 0, 1).error().to_string().find("(with_state)"), std::string::npos);
    // Bounds come first.
    EXPECT_EQ(d.insert_with_txn(t, 5, text("b")).error().kind(), KelpError::Kind::OutOfBound);
    return Result<void>();
  });
  EXPECT_FALSE(d.get_deep_value_with_id().ok());
}

TEST(MovableListHandlerTest, Reads) {
  Fixture f;
  MapHandler child = MapHandler::new_detached();
  ASSERT_TRUE(f.ml.push(text("a")).ok());
  ASSERT_TRUE(f.ml.insert_container(1, Handler(child)).ok());
  EXPECT_EQ(f.ml.len(), 2u);
  EXPECT_EQ(*f.ml.get(0), text("a"));
  // The same child reads in two ways: get gives a plain value carrying the container's id, while
  // get_value_or_handler gives a handle that can be edited.
  EXPECT_TRUE(f.ml.get(1)->is_container());
  EXPECT_FALSE(f.ml.get(2).has_value());
  EXPECT_TRUE(f.ml.get_value_or_handler(1)->is_handler());
  EXPECT_TRUE(f.ml.get_child_handler(1).ok());
  EXPECT_NE(f.ml.get_child_handler(0).error().to_string().find("Expected container at index 0, but found String"),
            std::string::npos);
  // Reading past the end is an empty optional from get but an error from get_child_handler, which
  // also fails on an element that isn't a container.
  Result<Handler> past = f.ml.get_child_handler(2);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().to_string().find("pos is 2, but the length is 2"), std::string::npos);
  EXPECT_EQ(f.ml.debug_string(), "MovableListHandler cid:root-ml:MovableList");
  EXPECT_EQ(MovableListHandler::new_detached().debug_string(),
            "MovableListHandler cid:0@18446744073709551615:MovableList");
  // The last element as read, a child as its handle.
  Result<std::optional<ValueOrHandler>> popped = f.ml.pop_value_or_handler();
  // The result is checked before the optional inside it, and both before the dereference below. A
  // pop can succeed and still hold nothing.
  ASSERT_TRUE(popped.ok() && popped->has_value());
  EXPECT_TRUE((*popped)->is_handler());
  EXPECT_EQ(f.ml.len(), 1u);
  ASSERT_TRUE(f.ml.pop().ok());
  // The list is empty by now. Popping it is not an error: it succeeds with no value and records no
  // op, so the count must stay as it is.
  size_t before = f.ops().size();
  Result<std::optional<KelpValue>> none = f.ml.pop();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(f.ops().size(), before);
}

TEST(MovableListHandlerTest, Cursors) {
  Fixture f;
  // An empty list has no slot to name, so the cursor has no id. The side asked for, Middle, is
  // replaced by Left.
  std::optional<Cursor> empty = f.ml.get_cursor(0, Side::Middle);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->id.has_value());
  EXPECT_EQ(empty->side, Side::Left);
  EXPECT_EQ(empty->origin_pos, 0u);
  f.push_all(f.ml, {"a", "b"});
  // Position 5 is cut to the length, 2. Past the last element the cursor again has no id, and its
  // side becomes Right whatever was asked for.
  std::optional<Cursor> end = f.ml.get_cursor(5, Side::Left);
  EXPECT_FALSE(end->id.has_value());
  EXPECT_EQ(end->side, Side::Right);
  EXPECT_EQ(end->origin_pos, 2u);
  // The cursor names the slot that holds b: after a move, the move's slot.
  EXPECT_EQ(f.ml.get_cursor(1, Side::Left)->id, (ID{7, 1}));
  // The pushes took counters 0 and 1, so the move is op 2. Moving b makes a new slot under that
  // id, and the cursor at b's new place carries it.
  ASSERT_TRUE(f.ml.move_element(1, 0).ok());
  EXPECT_EQ(f.ml.get_cursor(0, Side::Left)->id, (ID{7, 2}));
  EXPECT_FALSE(MovableListHandler::new_detached().get_cursor(0, Side::Left).has_value());
}

TEST(MovableListHandlerTest, CreatorMoverAndSetter) {
  // The documents form a chain, each importing the snapshot of the one before, so that one element
  // gets a different peer for its creation, its move and its set.
  KelpDocImpl one = doc_with_peer(1), two = doc_with_peer(2), three = doc_with_peer(3);
  ASSERT_TRUE(one.get_movable_list("ml").push(text("a")).ok());
  ASSERT_TRUE(one.get_movable_list("ml").push(text("b")).ok());
  one.commit();
  ASSERT_TRUE(two.import(*one.export_(ExportMode::snapshot())).ok());
  // This turns [a, b] into [b, a]. The set by peer 3 must therefore aim at index 1 to reach the
  // element that peer 1 made and peer 2 moved.
  ASSERT_TRUE(two.get_movable_list("ml").move_element(0, 1).ok());
  two.commit();
  ASSERT_TRUE(three.import(*two.export_(ExportMode::snapshot())).ok());
  ASSERT_TRUE(three.get_movable_list("ml").set(1, text("A")).ok());
  three.commit();
  MovableListHandler l = three.get_movable_list("ml");
  EXPECT_EQ(json(l.get_value()), R"(["b","A"])");
  EXPECT_EQ(l.creator_peer_at(1), 1u);
  EXPECT_EQ(l.last_mover_peer_at(1), 2u);
  EXPECT_EQ(l.last_setter_peer_at(1), 3u);
  // b was never moved, so its creator counts as its last mover.
  EXPECT_EQ(l.last_mover_peer_at(0), 1u);
  EXPECT_FALSE(l.creator_peer_at(2).has_value());
  MovableListHandler d = MovableListHandler::new_detached();
  ASSERT_TRUE(d.push(text("a")).ok());
  // A detached list has values but no ops, hence no peer to name, even for an index that exists.
  EXPECT_FALSE(d.creator_peer_at(0).has_value());
  EXPECT_FALSE(d.last_mover_peer_at(0).has_value());
  EXPECT_FALSE(d.last_setter_peer_at(0).has_value());
}

TEST(MovableListHandlerTest, AttachCopiesByValue) {
  Fixture f;
  MovableListHandler d = MovableListHandler::new_detached();
  f.push_all(d, {"x", "y"});
  MovableListHandler inner = MovableListHandler::new_detached();
  f.push_all(inner, {"z"});
  // At this point the nested list is copied by handle into a list that has no document either.
  // Both get containers only when d is inserted into the root map.
  ASSERT_TRUE(d.insert_container(2, Handler(inner)).ok());
  ASSERT_TRUE(d.move_element(0, 1).ok());  // a detached move is a vector move
  // Committing here leaves ops() with nothing but what the insertion below records.
  f.doc.commit();
  Result<Handler> attached = f.root.insert_container("l", Handler(d));
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(json(*attached->get_deep_value()), R"(["y","x",["z"]])");
  // The map set, then inserts (the list's, the nested list's), no move.
  std::vector<std::string> ops = f.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0], "not a list op");
  // rfind with a start of 0 can match only at the beginning, so this tests that each op's text
  // starts with "Insert". The detached move shows up only in the order of the inserted values.
  for (size_t i = 1; i < ops.size(); ++i) EXPECT_EQ(ops[i].rfind("Insert", 0), 0u) << ops[i];
  EXPECT_TRUE(d.attached_handler().has_value());
  // An attached list copied into another container: a new one, equal.
  Result<Handler> copy = f.root.insert_container("copy", *attached);
  ASSERT_TRUE(copy.ok());
  // The copy has its own id, so the two lists are equal in content but edited separately from here
  // on.
  EXPECT_FALSE(copy->id() == attached->id());
  EXPECT_EQ(*copy->get_deep_value(), *attached->get_deep_value());
}

// A list delta over `values`, applied through the handle, against the same
// delta applied to the plain values.
struct DeltaCase {
  std::vector<KelpValue> before;
  ListDeltaRope delta;
};

TEST(MovableListHandlerTest, ApplyDeltaExamples) {
  auto values_of = [](const std::vector<KelpValue>& vs) {
    ListDeltaKind<KelpValue>::Value out;
    for (const KelpValue& v : vs) out.push(v);
    return out;
  };
  {
    // [c, x, y]: c deleted at 0 and inserted at the end moves there.
    Fixture f;
    MapHandler c = MapHandler::new_detached();
    ASSERT_TRUE(c.insert("k", KelpValue::from_i64(1)).ok());
    // The id must come from the returned handle cc. The detached c keeps its placeholder id, which
    // names nothing in the document.
    Handler cc = *f.ml.insert_container(0, Handler(c));
    f.push_all(f.ml, {"x", "y"});
    ListDeltaRope d;
    d.push_delete(1);
    d.push_retain(2, ListDeltaMeta{});
    // The meta doesn't flag this insert as a move. The id alone connects it with the delete at the
    // front, since both stand in the same delta.
    d.push_insert(values_of({KelpValue::from_container(cc.id())}), ListDeltaMeta{});
    ContainerRemap remap;
    ASSERT_TRUE(f.ml.apply_delta(d, remap).ok());
    // The child's entry {"k":1} is still there, which shows that it was moved: a container made
    // anew from an id would be empty.
    EXPECT_EQ(json(*f.ml.get_deep_value()), R"(["x","y",{"k":1}])");
    EXPECT_EQ(f.ml.get(2)->as_container(), cc.id());
    EXPECT_TRUE(remap.empty());
  }
  {
    // A container deleted and inserted at the same place stays: no op.
    Fixture f;
    f.push_all(f.ml, {"x"});
    Handler cc = *f.ml.insert_container(1, Handler(MapHandler::new_detached()));
    f.push_all(f.ml, {"y"});
    // With the setup committed, an empty ops() below proves that applying the delta recorded
    // nothing at all.
    f.doc.commit();
    ListDeltaRope d;
    d.push_retain(1, ListDeltaMeta{});
    d.push_delete(1);
    d.push_insert(values_of({KelpValue::from_container(cc.id())}), ListDeltaMeta{});
    ContainerRemap remap;
    ASSERT_TRUE(f.ml.apply_delta(d, remap).ok());
    EXPECT_TRUE(f.ops().empty());
    EXPECT_EQ(f.ml.get(1)->as_container(), cc.id());
  }
  {
    // A container from elsewhere is made anew, empty; one flagged as moved
    // and not deleted here is left out.
    Fixture f;
    f.push_all(f.ml, {"a"});
    // Neither id was ever created in this document, so the two inserts differ only in the flag in
    // their meta.
    ContainerID other = ContainerID::new_normal(ID{99, 5}, ContainerType::Map);
    ContainerID moved = ContainerID::new_normal(ID{99, 6}, ContainerType::Map);
    ListDeltaRope d;
    d.push_insert(values_of({KelpValue::from_container(other)}), ListDeltaMeta{});
    d.push_insert(values_of({KelpValue::from_container(moved)}), ListDeltaMeta{true});
    ContainerRemap remap;
    ASSERT_TRUE(f.ml.apply_delta(d, remap).ok());
    // The remap gains an entry for the container that was made, from the delta's id to the new
    // one. The one left out gets none.
    ASSERT_EQ(remap.size(), 1u);
    EXPECT_EQ(f.ml.get(0)->as_container(), remap.at(other));
    EXPECT_EQ(json(*f.ml.get_deep_value()), R"([{},"a"])");
  }
  {
    // Plain values as on a plain list; a delta too long changes nothing.
    Fixture f;
    f.push_all(f.ml, {"a", "b", "c"});
    ListDeltaRope d;
    d.push_retain(1, ListDeltaMeta{});
    d.push_delete(1);
    d.push_insert(values_of({text("x")}), ListDeltaMeta{});
    ContainerRemap remap;
    ASSERT_TRUE(f.ml.apply_delta(d, remap).ok());
    EXPECT_EQ(json(f.ml.get_value()), R"(["a","x","c"])");
    // Retaining 2 and deleting 2 reaches position 4 in a list of 3. The whole length is checked
    // before the first edit, so the list reads the same after the error.
    ListDeltaRope too_long;
    too_long.push_retain(2, ListDeltaMeta{});
    too_long.push_delete(2);
    Result<void> r = f.ml.apply_delta(too_long, remap);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("pos is 4, but the length is 3. apply_delta"), std::string::npos);
    EXPECT_EQ(json(f.ml.get_value()), R"(["a","x","c"])");
    // The delta itself is fine and has just worked on f.ml. It is the detached list that can't
    // take one.
    EXPECT_EQ(MovableListHandler::new_detached().apply_delta(d, remap).error().kind(), KelpError::Kind::NotImplemented);
  }
}

// Random deltas over lists of plain values and child maps: the values end
// as the delta says, and a child the delta deletes and inserts again keeps
// its id; one it inserts from nowhere is new.
TEST(MovableListHandlerTest, ApplyDeltaMatchesThePlainList) {
  // The fixed seed makes all 300 rounds repeat exactly, so a failing round can be found again by
  // the number in its trace.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fixture f;
    std::vector<KelpValue> before;
    // The length is drawn once, from 0 to 7, so empty lists occur too. They have no runs and so
    // get an empty delta.
    for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) {
      if (rng() % 3 == 0) {
        // The child's id is kept as the value, which lets the comparison at the end notice a child
        // that was replaced by a new one.
        Handler c = *f.ml.insert_container(f.ml.len(), Handler(MapHandler::new_detached()));
        before.push_back(KelpValue::from_container(c.id()));
      } else {
        ASSERT_TRUE(f.ml.push(KelpValue::from_i64(i)).ok());
        before.push_back(KelpValue::from_i64(i));
      }
    }
    // The delta: retains and deletes over `before`, with inserts between
    // them of new values and of children any delete run removes, before
    // or after their run.
    std::vector<std::pair<size_t, bool>> runs;  // length, deleted
    for (size_t p = 0; p < before.size();) {
      // Each run takes at least one element and at most those left, so the runs cover the list
      // exactly, without gaps. The loop condition keeps the divisor above zero.
      size_t n = 1 + rng() % (before.size() - p);
      runs.emplace_back(n, rng() % 2 == 0);
      p += n;
    }
    std::vector<KelpValue> deleted_children;
    // The step adds the length of the current run to p and moves on to the next run, so p is the
    // index in before where run r starts.
    for (size_t r = 0, p = 0; r < runs.size(); p += runs[r++].first) {
      for (size_t k = p; runs[r].second && k < p + runs[r].first; ++k) {
        if (before[k].is_container()) deleted_children.push_back(before[k]);
      }
    }
    // Shuffling separates the children from their runs, so one may be inserted ahead of the place
    // it is deleted from as well as behind it.
    std::shuffle(deleted_children.begin(), deleted_children.end(), rng);
    std::vector<KelpValue> expected;
    ListDeltaRope d;
    for (size_t r = 0, p = 0; r < runs.size(); p += runs[r++].first) {
      auto [n, deleted] = runs[r];
      // A deleted run adds nothing to expected. A retained run copies its elements over, so
      // expected grows in the same order as the delta.
      if (deleted) {
        d.push_delete(n);
      } else {
        d.push_retain(n, ListDeltaMeta{});
        expected.insert(expected.end(), before.begin() + static_cast<std::ptrdiff_t>(p),
                        before.begin() + static_cast<std::ptrdiff_t>(p + n));
      }
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        ListDeltaKind<KelpValue>::Value ins;
        if (!deleted_children.empty() && rng() % 2 == 0) {
          ins.push(deleted_children.back());
          // Taking the child off the list ensures that it is inserted once at most, as one
          // container can't stand in two places.
          deleted_children.pop_back();
        } else {
          // New values are 101 or 102, apart from the starting integers, which stay below 7.
          ins.push(KelpValue::from_i64(100 + k));
        }
        // This must come before push_insert, which moves ins away.
        expected.push_back(ins[0]);
        // The moved flag is random on purpose: a child deleted in the same delta is moved either
        // way, and for plain values it changes nothing.
        d.push_insert(std::move(ins), ListDeltaMeta{rng() % 2 == 0});
      }
    }
    ContainerRemap remap;
    ASSERT_TRUE(f.ml.apply_delta(d, remap).ok());
    // The inserted children were all deleted by this same delta, so none had to be made anew and
    // the remap stays empty.
    EXPECT_TRUE(remap.empty());
    EXPECT_EQ(json(f.ml.get_value()), json(KelpValue::from_list(std::move(expected))));
  }
}

}  // namespace movable_list_handler_test
}  // namespace kelp
