// The public movable-list handle: its operations on attached and detached
// lists, the container it is among the public kinds, and a list that
// travels between documents.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelp/api/kelp.h"

namespace kelp {
// Named: the unity build joins the public layer's tests.
namespace kelp_movable_list_test {

KelpValue text(std::string_view s) { return KelpValue::from_text(s); }
// dump() with no arguments writes compact JSON, so a whole nested value can be compared as one
// string without spaces.
std::string json(const KelpValue& v) { return v.to_json_value().dump(); }

// A fixed peer makes operation ids and the per-element peer lookups predictable. The check is an
// EXPECT because gtest's ASSERT macros work only in functions that return void.
KelpDoc doc_of(PeerID peer) {
  KelpDoc doc = KelpDoc::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

TEST(KelpMovableListTest, OperationsAttachedAndDetached) {
  for (bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    KelpDoc doc = doc_of(1);
    KelpMovableList l = attached ? doc.get_movable_list("ml") : KelpMovableList::create();
    for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(l.push(text(v)).ok());
    // The target index counts positions once the element has been taken out: [a,b,c] without a is
    // [b,c], and a placed at index 2 gives [b,c,a].
    ASSERT_TRUE(l.mov(0, 2).ok());
    EXPECT_EQ(json(l.get_value()), R"(["b","c","a"])");
    // With three elements the valid source indexes are 0 to 2, so a source equal to the length is
    // refused, and the error names both numbers.
    Result<void> past = l.mov(3, 0);
    ASSERT_FALSE(past.ok());
    EXPECT_NE(past.error().to_string().find("pos is 3, but the length is 3"), std::string::npos);
    // set replaces in place while insert shifts the rest: [b,c,a] becomes [B,c,a], then [B,x,c,a].
    ASSERT_TRUE(l.set(0, text("B")).ok());
    ASSERT_TRUE(l.insert(1, text("x")).ok());
    EXPECT_EQ(l.to_vec(), (std::vector<KelpValue>{text("B"), text("x"), text("c"), text("a")}));
    EXPECT_EQ(l.len(), 4u);
    EXPECT_FALSE(l.is_empty());
    EXPECT_EQ(l.get(1)->value(), text("x"));
    // Reading past the end gives an empty optional, not an error.
    EXPECT_FALSE(l.get(4).has_value());
    // The arguments are a position and a count, so x and c go and [B,a] is left for pop to take a
    // from.
    ASSERT_TRUE(l.delete_(1, 2).ok());
    Result<std::optional<KelpValueOrContainer>> popped = l.pop();
    ASSERT_TRUE(popped.ok() && popped->has_value());
    EXPECT_EQ((*popped)->value(), text("a"));
    EXPECT_EQ(json(*l.get_deep_value()), R"(["B"])");
    ASSERT_TRUE(l.clear().ok());
    EXPECT_TRUE(l.is_empty());
    // The list is empty here, yet an attached one still yields a cursor; a detached one yields
    // none. Comparing with the loop variable covers both cases.
    EXPECT_EQ(l.get_cursor(0, Side::Middle).has_value(), attached);
    l.log_internal_state();
  }
}

TEST(KelpMovableListTest, AmongThePublicContainers) {
  KelpMovableList detached = KelpMovableList::create();
  // A detached list has no operation id of its own yet, so its id is counter 0 at the largest
  // 64-bit peer number.
  EXPECT_EQ(detached.id().to_string(), "cid:0@18446744073709551615:MovableList");
  EXPECT_FALSE(detached.is_deleted());
  EXPECT_FALSE(detached.get_attached().has_value());
  KelpContainer c = detached.to_container();
  EXPECT_EQ(c.kind(), KelpContainer::Kind::MovableList);
  EXPECT_EQ(c.get_type(), ContainerType(ContainerType::MovableList));
  // rfind with start 0 matches just at the beginning, so this is a prefix check that leaves the
  // rest of the string open.
  EXPECT_EQ(c.debug_string().rfind("MovableList(KelpMovableList { handler: MovableListHandler cid:0@", 0), 0u);
  EXPECT_TRUE(KelpMovableList::try_from_container(c).has_value());
  EXPECT_FALSE(KelpList::try_from_container(c).has_value());
  EXPECT_EQ(KelpContainer::new_detached(ContainerType::MovableList)->kind(), KelpContainer::Kind::MovableList);

  // Inserted into a list, it becomes a child of its kind there.
  KelpDoc doc = doc_of(1);
  // c was taken from the handle before this push, yet the child inserted from c below reads ["a"]:
  // the container and the handle share one state.
  ASSERT_TRUE(detached.push(text("a")).ok());
  KelpMovableList root = doc.get_movable_list("root");
  Result<KelpContainer> child = root.insert_container(0, c);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->as_movable_list() != nullptr);
  // Before the insertion this was empty; the detached handle can now lead to its attached
  // counterpart.
  EXPECT_TRUE(detached.get_attached().has_value());
  std::optional<KelpValueOrContainer> read = root.get(0);
  ASSERT_TRUE(read && read->is_container());
  EXPECT_EQ(json(*read->get_deep_value()), R"(["a"])");
  // A movable list holds children of any kind.
  KelpMovableList ml = *std::move(*child).into_movable_list();
  Result<KelpContainer> inner = ml.insert_container(0, KelpMap::create().to_container());
  ASSERT_TRUE(inner.ok() && inner->as_map() != nullptr);
  // Outer brackets are root, inner ones the child list. The map went in at index 0 and pushed "a"
  // to index 1.
  EXPECT_EQ(json(*doc.get_deep_value()), R"({"root":[[{},"a"]]})");
}

TEST(KelpMovableListTest, PeersOfAnElement) {
  KelpDoc one = doc_of(1), two = doc_of(2);
  ASSERT_TRUE(one.get_movable_list("ml").push(text("a")).ok());
  ASSERT_TRUE(one.get_movable_list("ml").push(text("b")).ok());
  one.commit();
  ASSERT_TRUE(two.import(*one.export_public(ExportMode::snapshot())).ok());
  KelpMovableList l = two.get_movable_list("ml");
  // Peer 2 turns [a,b] into [b,a], and the set below into [B,a]. Index 1 is thus a, created and
  // last edited by peer 1 but moved by peer 2, while index 0 was last edited by peer 2.
  ASSERT_TRUE(l.mov(0, 1).ok());
  ASSERT_TRUE(l.set(0, text("B")).ok());
  two.commit();
  EXPECT_EQ(l.get_creator_at(1), 1u);
  EXPECT_EQ(l.get_last_mover_at(1), 2u);
  EXPECT_EQ(l.get_last_editor_at(1), 1u);
  EXPECT_EQ(l.get_last_editor_at(0), 2u);
  EXPECT_FALSE(l.get_creator_at(2).has_value());
  // The same list read back from each other's updates.
  ASSERT_TRUE(one.import(*two.export_public(ExportMode::updates(one.oplog_vv()))).ok());
  EXPECT_EQ(one.get_movable_list("ml").to_vec(), l.to_vec());
}

// A movable list's events read as list steps, a move as an Insert marked
// is_move; its diffs go both ways through the public batch.
TEST(KelpMovableListTest, EventsAndDiffsReadAsListSteps) {
  KelpDoc doc = doc_of(1);
  KelpMovableList l = doc.get_movable_list("ml");
  // Declared before the subscription: locals are destroyed in reverse order, so the vector the
  // callback writes to outlives the handle.
  std::vector<std::string> seen;
  KelpSubscription sub = doc.subscribe_root([&](const DiffEvent& e) {
    for (const ContainerDiff& d : e.events) {
      EXPECT_FALSE(d.is_unknown);
      seen.push_back(d.diff.debug_string());
    }
  });
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(l.push(text(v)).ok());
  doc.commit();
  // Taken after the first commit, so this version holds [a,b,c], the base for the diff and the
  // fork below.
  const Frontiers start = doc.oplog_frontiers();
  ASSERT_TRUE(l.mov(0, 2).ok());
  doc.commit();
  ASSERT_TRUE(l.set(0, text("B")).ok());
  doc.commit();
  // Three commits give three entries; the three pushes share a commit and arrive as a single
  // Insert.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "List([Insert { insert: [Value(String(KelpStringValue(\"a\"))), Value(String(KelpStringValue(\"b\"))), "
            "Value(String(KelpStringValue(\"c\")))], "
            "is_move: false }])");
  // Read from left to right over [a,b,c]: a is dropped, b and c are kept, and a is put back after
  // them.
  EXPECT_EQ(
      seen[1],
      "List([Delete { delete: 1 }, Retain { retain: 2 }, Insert { insert: [Value(String(KelpStringValue(\"a\")))], "
      "is_move: true }])");
  // A set shows as the new value inserted in front of the old one, which is then deleted.
  EXPECT_EQ(seen[2],
            "List([Insert { insert: [Value(String(KelpStringValue(\"B\")))], is_move: false }, Delete { delete: 1 }])");

  // The difference from the start, applied to a copy of the start.
  Result<EventDiffBatch> batch = doc.diff(start, doc.oplog_frontiers());
  ASSERT_TRUE(batch.ok());
  const ContainerID id = l.id();
  ASSERT_EQ(batch->order, std::vector<ContainerID>{id});
  EXPECT_EQ(batch->cid_to_events.at(id).kind(), EventDiff::Kind::List);
  // The fork starts from [a,b,c], so the batch, whose steps count from that state, fits it and
  // leads to [B,c,a].
  Result<KelpDoc, KelpEncodeError> copy = doc.fork_at_public(start);
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy->apply_diff(*std::move(batch)).ok());
  copy->commit();
  EXPECT_EQ(json(copy->get_movable_list("ml").get_value()), R"(["B","c","a"])");
}

}  // namespace kelp_movable_list_test
}  // namespace kelp
