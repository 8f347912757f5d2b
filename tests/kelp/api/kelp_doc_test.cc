// The public document as a program that includes kelp/api alone uses it:
// moves between versions, forks, events and notifications, shallow
// snapshots, and the forwards of the document's other operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "tests/kelp/api/public_doc.h"

namespace kelp {
namespace {

KelpValue i64(int64_t v) { return KelpValue::from_i64(v); }

using testing::doc_of;

// Gives nullopt for an absent key, so a test can tell a missing key from one that holds a value.
std::optional<KelpValue> read(const KelpDoc& doc, std::string_view key) {
  std::optional<KelpValueOrContainer> v = doc.get_map("m").get(key);
  if (!v) return std::nullopt;
  return v->get_deep_value().value();
}

// Peer 1's map "m" holds a = 1 at v1, then a = 2 and b = 3 at v2.
struct TwoVersions {
  KelpDoc doc = doc_of(1);
  Frontiers v1, v2;

  // EXPECT is used since ASSERT returns from its function, which a constructor does not allow.
  // Peer 1's ops take counters in order: a = 1 is 0, a = 2 is 1 and b = 3 is 2. So v1 is {1, 0},
  // v2 is {1, 2} and the next free counter is 3; tests below build ids from these numbers.
  TwoVersions() {
    KelpMap m = doc.get_map("m");
    EXPECT_TRUE(m.insert("a", i64(1)).ok());
    doc.commit();
    v1 = doc.oplog_frontiers();
    EXPECT_TRUE(m.insert("a", i64(2)).ok());
    EXPECT_TRUE(m.insert("b", i64(3)).ok());
    doc.commit();
    v2 = doc.oplog_frontiers();
  }
};

TEST(KelpDocCheckoutTest, ChecksOutAnOldVersionAndReturns) {
  TwoVersions t;
  // The two frontiers part here: the state moves back to v1 while the oplog stays at v2. That is
  // why b, written after v1, cannot be read although its op is still in the history.
  ASSERT_TRUE(t.doc.checkout(t.v1).ok());
  EXPECT_TRUE(t.doc.is_detached());
  EXPECT_FALSE(t.doc.can_edit());
  EXPECT_EQ(t.doc.state_frontiers(), t.v1);
  EXPECT_EQ(t.doc.oplog_frontiers(), t.v2);
  EXPECT_EQ(read(t.doc, "a"), i64(1));
  EXPECT_FALSE(read(t.doc, "b").has_value());
  // Read-only while detached: the edit is refused and changes nothing.
  EXPECT_FALSE(t.doc.get_map("m").insert("c", i64(4)).ok());
  EXPECT_EQ(t.doc.get_pending_txn_len(), 0u);

  // An update imported meanwhile reaches the history only.
  KelpDoc other = doc_of(2);
  ASSERT_TRUE(other.import_from_doc(t.doc).ok());
  ASSERT_TRUE(other.get_map("m").insert("z", i64(26)).ok());
  // The insert of z has no commit before this import, yet z is read below, so importing from a
  // document must also take in its open transaction.
  ASSERT_TRUE(t.doc.import_from_doc(other).ok());
  EXPECT_FALSE(read(t.doc, "z").has_value());

  ASSERT_TRUE(t.doc.checkout_to_latest().ok());
  EXPECT_FALSE(t.doc.is_detached());
  EXPECT_TRUE(t.doc.can_edit());
  // Compared with the oplog's frontiers and not with t.v2, since peer 2's op has moved the latest
  // version on.
  EXPECT_EQ(t.doc.state_frontiers(), t.doc.oplog_frontiers());
  EXPECT_EQ(read(t.doc, "a"), i64(2));
  EXPECT_EQ(read(t.doc, "z"), i64(26));
  ASSERT_TRUE(t.doc.get_map("m").insert("c", i64(4)).ok());
  EXPECT_EQ(read(t.doc, "c"), i64(4));
}

TEST(KelpDocCheckoutTest, RefusedTargetsChangeNothing) {
  TwoVersions t;
  ASSERT_TRUE(t.doc.export_public(ExportMode::snapshot()).ok());  // commits
  // Peer 1 issued counters 0 to 2, so {1, 3} is the first id past its end, while peer 9 has issued
  // none.
  const struct {
    const char* name;
    Frontiers target;
  } cases[] = {
      {"an unknown peer", Frontiers::from_ids({ID{9, 0}})},
      {"a counter past the peer's end", Frontiers::from_ids({ID{1, 3}})},
  };
  for (const auto& c : cases) {
    Result<void> r = t.doc.checkout(c.target);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::FrontiersNotFound) << c.name;
    EXPECT_FALSE(t.doc.is_detached()) << c.name;
    EXPECT_EQ(t.doc.state_frontiers(), t.v2) << c.name;
  }
  // The next edit opens a transaction again.
  ASSERT_TRUE(t.doc.get_map("m").insert("c", i64(4)).ok());
  EXPECT_EQ(t.doc.get_pending_txn_len(), 1u);
}

TEST(KelpDocCheckoutTest, DetachedEditingForksOffUnderANewPeer) {
  TwoVersions t;
  EXPECT_FALSE(t.doc.is_detached_editing_enabled());
  ASSERT_TRUE(t.doc.checkout(t.v1).ok());
  t.doc.set_detached_editing(true);
  EXPECT_TRUE(t.doc.is_detached_editing_enabled());
  EXPECT_TRUE(t.doc.can_edit());
  // Under peer 1 the next op after v1 would take counter 1, which a = 2 already holds. The
  // document therefore has to be on another peer id before it accepts the edit.
  EXPECT_NE(t.doc.peer_id(), 1u);
  ASSERT_TRUE(t.doc.get_map("m").insert("c", i64(4)).ok());
  EXPECT_EQ(read(t.doc, "c"), i64(4));
  // Still 1: the edit was added on top of v1, not of the latest version.
  EXPECT_EQ(read(t.doc, "a"), i64(1));
}

TEST(KelpDocForkTest, ForksAreIndependentCopies) {
  TwoVersions t;
  const KelpValue at_v1 = KelpValue::from_map(KelpValueMap{{"m", KelpValue::from_map(KelpValueMap{{"a", i64(1)}})}});
  // The expected values are computed here, before the loop edits the copies. The lambdas capture
  // nothing, so they convert to the plain function pointer; the versions come in as a parameter.
  const struct {
    const char* name;
    Result<KelpDoc, KelpEncodeError> (*make)(KelpDoc&, const TwoVersions&);
    KelpValue want;
  } cases[] = {
      {"fork", [](KelpDoc& d, const TwoVersions&) { return d.fork(); }, t.doc.get_deep_value().value()},
      {"fork_at the latest", [](KelpDoc& d, const TwoVersions& s) { return d.fork_at(s.v2); },
       t.doc.get_deep_value().value()},
      {"fork_at v1", [](KelpDoc& d, const TwoVersions& s) { return d.fork_at(s.v1); }, at_v1},
      {"fork_at_public v1", [](KelpDoc& d, const TwoVersions& s) { return d.fork_at_public(s.v1); }, at_v1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KelpDoc, KelpEncodeError> copy = c.make(t.doc, t);
    ASSERT_TRUE(copy.ok());
    EXPECT_FALSE(copy->same_doc(t.doc));
    // Two documents writing under one peer id would issue the same op ids for different edits, so
    // a copy needs its own.
    EXPECT_NE(copy->peer_id(), t.doc.peer_id());
    EXPECT_EQ(copy->get_deep_value().value(), c.want);
    // Holds for the forks at v1 as well: the copy's own history ends there, so its state is
    // already at its latest version.
    EXPECT_FALSE(copy->is_detached());
    EXPECT_EQ(copy->state_frontiers(), copy->oplog_frontiers());
    // Edits on either side stay there.
    const KelpValue source_before = t.doc.get_deep_value().value();
    ASSERT_TRUE(copy->get_map("m").insert("fork", i64(1)).ok());
    EXPECT_EQ(read(*copy, "fork"), i64(1));
    EXPECT_EQ(t.doc.get_deep_value().value(), source_before);
  }
  // A detached source forks at the version it shows.
  ASSERT_TRUE(t.doc.checkout(t.v1).ok());
  Result<KelpDoc, KelpEncodeError> copy = t.doc.fork();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->get_deep_value().value(), at_v1);
}

TEST(KelpDocForkTest, ForkAtRefusesVersionsItCannotWrite) {
  TwoVersions t;
  Result<std::vector<uint8_t>, KelpEncodeError> shallow_bytes = t.doc.export_public(ExportMode::shallow_snapshot(t.v2));
  ASSERT_TRUE(shallow_bytes.ok());
  Result<KelpDoc> shallow = KelpDoc::from_snapshot_public(*shallow_bytes);
  ASSERT_TRUE(shallow.ok());
  // The shallow row asks for v2, the version that document itself starts at and shows, and is
  // refused even so. A pointer to the document lets both rows share the loop.
  const struct {
    const char* name;
    KelpDoc* doc;
    Frontiers version;
  } cases[] = {
      {"a version the document lacks", &t.doc, Frontiers::from_ids({ID{9, 0}})},
      {"any version of a shallow document", &*shallow, t.v2},
  };
  for (const auto& c : cases) {
    Result<KelpDoc, KelpEncodeError> copy = c.doc->fork_at(c.version);
    ASSERT_FALSE(copy.ok()) << c.name;
    EXPECT_EQ(copy.error().kind(), KelpEncodeError::Kind::FrontiersNotFound) << c.name;
  }
  // A shallow document still forks whole.
  Result<KelpDoc, KelpEncodeError> copy = shallow->fork();
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->is_shallow());
  EXPECT_EQ(copy->get_deep_value().value(), t.doc.get_deep_value().value());
}

// What a subscriber saw, each event kept whole.
struct Seen {
  std::vector<DiffEvent> events;
  // The lambda captures this, so a Seen must stay in place and outlive its subscription. The tests
  // declare it before the subscription, which is then destroyed first.
  KelpDoc::EventCallback callback() {
    return [this](const DiffEvent& e) { events.push_back(e); };
  }
  // The diff of `id` in the only event seen.
  const ContainerDiff& only(const ContainerID& id) const {
    // EXPECT only records a wrong count and goes on. With no event at all, at(0) throws, which
    // gtest reports as a failure. With an event but no matching diff, the first diff is returned
    // after ADD_FAILURE, because a reference needs something to refer to. The result points into
    // events, so it is invalid once events is cleared or grows.
    EXPECT_EQ(events.size(), 1u);
    for (const ContainerDiff& d : events.at(0).events) {
      if (d.target == id) return d;
    }
    ADD_FAILURE() << "no diff of " << id.to_string();
    return events.at(0).events.at(0);
  }
};

// What an event holds is its own: it reads the same after its document,
// the interned origin and the ids it came from are gone.
TEST(KelpDocEventTest, AKeptEventOutlivesItsDocument) {
  Seen seen;
  ContainerID text_id = ContainerID::new_root("x", ContainerType::Map);
  {
    // The end of this block destroys the text handle, the subscription and then the document, in
    // that order, so the checks after it have only the recorded event to read.
    KelpDoc doc = doc_of(1);
    KelpSubscription s = doc.subscribe_root(seen.callback());
    KelpText t = doc.get_text("t");
    text_id = t.id();
    doc.set_next_commit_origin("typing");
    ASSERT_TRUE(t.insert(0, "hi").ok());
    doc.commit();
  }
  const ContainerDiff& d = seen.only(text_id);
  EXPECT_EQ(seen.events[0].origin, "typing");
  ASSERT_NE(d.diff.as_text(), nullptr);
  EXPECT_EQ(*d.diff.as_text(), std::vector<TextDelta>{TextDelta::insert("hi")});
  EXPECT_EQ(d.path, (KelpContainerPath{{text_id, KelpIndex::key("t")}}));
}

TEST(KelpDocEventTest, MapEventsOfAContainerAndOfTheRoot) {
  KelpDoc doc = doc_of(1);
  KelpMap m = doc.get_map("m");
  // Committed before anyone subscribes, so the subscribers see only the removal of this key and
  // not its insertion.
  ASSERT_TRUE(m.insert("gone", i64(0)).ok());
  doc.commit();
  Seen on_map, on_root;
  KelpSubscription s1 = doc.subscribe(m.id(), on_map.callback());
  KelpSubscription s2 = doc.subscribe_root(on_root.callback());

  // Three edits in one commit arrive as one event whose delta has three keys. For gone, nullopt
  // stands for the removal; for child, the entry is a handle of the new map, not its contents.
  ASSERT_TRUE(m.insert("a", i64(1)).ok());
  ASSERT_TRUE(m.delete_("gone").ok());
  Result<KelpMap> child = m.insert_container("child", KelpMap::create());
  ASSERT_TRUE(child.ok());
  doc.commit();

  for (const Seen* s : {&on_map, &on_root}) {
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(s->events[0].triggered_by, KelpEventTrigger::Local);
    const ContainerDiff& d = s->only(m.id());
    EXPECT_EQ(d.path, (KelpContainerPath{{m.id(), KelpIndex::key("m")}}));
    const KelpMapDelta* delta = d.diff.as_map();
    ASSERT_NE(delta, nullptr);
    ASSERT_EQ(delta->updated.size(), 3u);
    EXPECT_EQ(delta->updated.at("a")->value(), i64(1));
    EXPECT_FALSE(delta->updated.at("gone").has_value());
    const std::optional<KelpValueOrContainer>& c = delta->updated.at("child");
    ASSERT_TRUE(c && c->is_container());
    EXPECT_EQ(c->container().kind(), KelpContainer::Kind::Map);
    EXPECT_EQ(c->container().id(), child->id());
  }
  // The two subscriptions get the same diff but differ here: the one on a container names the
  // container watched, the one on the root names none.
  EXPECT_EQ(on_map.events[0].current_target, m.id());
  EXPECT_FALSE(on_root.events[0].current_target.has_value());

  // A change below the watched map reaches its watcher, with the child's path.
  on_map.events.clear();
  ASSERT_TRUE(child->insert("deep", i64(5)).ok());
  doc.commit();
  const ContainerDiff& d = on_map.only(child->id());
  EXPECT_EQ(d.path, (KelpContainerPath{{m.id(), KelpIndex::key("m")}, {child->id(), KelpIndex::key("child")}}));
  EXPECT_EQ(d.diff.as_map()->updated.at("deep")->value(), i64(5));
}

TEST(KelpDocEventTest, ListEvents) {
  KelpDoc doc = doc_of(1);
  KelpList l = doc.get_list("l");
  for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(l.push(i64(i)).ok());
  doc.commit();
  Seen seen;
  KelpSubscription sub = doc.subscribe(l.id(), seen.callback());
  // The rows run in turn on one list, which starts as 0, 1, 2, 3, 4. It becomes 0, 1, 9, 2, 3, 4,
  // then 8, 0, 1, 9, 2, 3, 4, and the last row removes the 0 and the 1. The delta has no retain of
  // zero at the front and none for what follows the last change.
  const struct {
    const char* name;
    std::function<Result<void>(const KelpList&)> edit;
    std::string want;
  } cases[] = {
      {"insert in the middle", [](const KelpList& x) { return x.insert(2, i64(9)); },
       "List([Retain { retain: 2 }, Insert { insert: [Value(I64(9))], is_move: false }])"},
      {"insert at the front", [](const KelpList& x) { return x.insert(0, i64(8)); },
       "List([Insert { insert: [Value(I64(8))], is_move: false }])"},
      {"delete two", [](const KelpList& x) { return x.delete_(1, 2); },
       "List([Retain { retain: 1 }, Delete { delete: 2 }])"},
  };
  for (const auto& c : cases) {
    seen.events.clear();
    ASSERT_TRUE(c.edit(l).ok()) << c.name;
    doc.commit();
    EXPECT_EQ(seen.only(l.id()).diff.debug_string(), c.want) << c.name;
  }

  // A child container inserted into the list shows as the container.
  seen.events.clear();
  Result<KelpContainer> child = l.insert_container(1, KelpMap::create().to_container());
  ASSERT_TRUE(child.ok());
  doc.commit();
  const std::vector<ListDiffItem>* items = seen.only(l.id()).diff.as_list();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].as_retain()->retain, 1u);
  const ListDiffItem::Insert* ins = (*items)[1].as_insert();
  ASSERT_TRUE(ins != nullptr && ins->insert.size() == 1 && ins->insert[0].is_container());
  EXPECT_EQ(ins->insert[0].container().kind(), KelpContainer::Kind::Map);
  EXPECT_EQ(ins->insert[0].container().id(), child->id());
}

TEST(KelpDocEventTest, ImportsAndCheckoutsAreEventsToo) {
  TwoVersions t;
  KelpDoc other = doc_of(2);
  Seen seen;
  KelpSubscription sub = other.subscribe_root(seen.callback());
  ASSERT_TRUE(other.import_from_doc(t.doc).ok());
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].triggered_by, KelpEventTrigger::Import);
  const ContainerID m = other.get_map("m").id();
  // The import brings both versions at once, so the event tells the final value 2 and does not
  // show the 1 before it.
  EXPECT_EQ(seen.only(m).diff.as_map()->updated.at("a")->value(), i64(2));

  seen.events.clear();
  // v1 was taken from another document but works here, since ops keep their ids when they are
  // imported.
  ASSERT_TRUE(other.checkout(t.v1).ok());
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].triggered_by, KelpEventTrigger::Checkout);
  EXPECT_EQ(seen.events[0].origin, "checkout");
  const KelpMapDelta* back = seen.only(m).diff.as_map();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->updated.at("a")->value(), i64(1));
  // b did not exist at v1, so going back reports it as removed.
  EXPECT_FALSE(back->updated.at("b").has_value());

  // One element replaced by another arrives as an Insert then a Delete.
  KelpDoc lists = doc_of(3);
  KelpList l = lists.get_list("l");
  ASSERT_TRUE(l.push(i64(0)).ok());
  ASSERT_TRUE(l.push(i64(1)).ok());
  lists.commit();
  KelpDoc reader = doc_of(4);
  ASSERT_TRUE(reader.import_from_doc(lists).ok());
  // lists and reader both hold 0, 1 at this point. The 1 is then replaced by 7 in one commit, and
  // the subscription starts before reader imports it, so the event is about the replacement alone.
  ASSERT_TRUE(l.delete_(1, 1).ok());
  ASSERT_TRUE(l.insert(1, i64(7)).ok());
  lists.commit();
  Seen list_seen;
  // A root container's id comes from its name and type, so the id taken from lists also names the
  // list in reader.
  KelpSubscription list_sub = reader.subscribe(l.id(), list_seen.callback());
  ASSERT_TRUE(reader.import_from_doc(lists).ok());
  EXPECT_EQ(list_seen.only(l.id()).diff.debug_string(),
            "List([Retain { retain: 1 }, Insert { insert: [Value(I64(7))], is_move: false }, Delete { delete: 1 }])");
}

TEST(KelpDocEventTest, UnsubscribeDropAndDetach) {
  KelpDoc doc = doc_of(1);
  KelpMap m = doc.get_map("m");
  // The last count belongs to a detached callback, which no handle can remove. It outlives this
  // array, since doc was declared first, so no op may be pending at the end of the test: dropping
  // doc would commit it and call back into calls.
  int calls[4] = {0, 0, 0, 0};
  KelpSubscription kept = doc.subscribe_root([&](const DiffEvent&) { ++calls[0]; });
  KelpSubscription unsubscribed = doc.subscribe_root([&](const DiffEvent&) { ++calls[1]; });
  std::optional<KelpSubscription> dropped = doc.subscribe(m.id(), [&](const DiffEvent&) { ++calls[2]; });
  doc.subscribe_root([&](const DiffEvent&) { ++calls[3]; }).detach();

  // ASSERT returns only from this lambda, so after a failed insert the test itself goes on to
  // compare the counts.
  auto edit = [&](int64_t v) {
    ASSERT_TRUE(m.insert("a", i64(v)).ok());
    doc.commit();
  };
  edit(1);
  EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{1, 1, 1, 1}));
  unsubscribed.unsubscribe();
  unsubscribed.unsubscribe();  // a second time does nothing
  dropped.reset();
  edit(2);
  EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{2, 1, 1, 2}));
  // A handle moved over another removes the callback it held before.
  kept = KelpSubscription();
  edit(3);
  EXPECT_EQ(std::vector<int>(calls, calls + 4), (std::vector<int>{2, 1, 1, 3}));
}

TEST(KelpDocEventTest, SubscribersDoNotKeepTheDocumentAlive) {
  std::optional<KelpDoc> doc = doc_of(1);
  int events = 0;
  size_t blobs = 0;
  KelpSubscription on_events = doc->subscribe_root([&](const DiffEvent&) { ++events; });
  KelpSubscription on_updates = doc->subscribe_local_update([&](const std::vector<uint8_t>&) {
    ++blobs;
    return true;
  });
  ASSERT_TRUE(doc->get_map("m").insert("a", i64(1)).ok());
  // Dropping the last handle commits what is pending, which only happens
  // when no callback holds the document.
  doc.reset();
  EXPECT_EQ(events, 1);
  EXPECT_EQ(blobs, 1u);
  on_events.unsubscribe();  // inert now
}

TEST(KelpDocNotificationTest, LocalUpdatesImportIntoAnotherDocument) {
  KelpDoc doc = doc_of(1);
  KelpDoc peer = doc_of(2);
  std::vector<std::vector<uint8_t>> blobs;
  KelpSubscription sub = doc.subscribe_local_update([&](const std::vector<uint8_t>& b) {
    blobs.push_back(b);
    // False removes the subscription: after the first blob 1 < 2 keeps it, after the second 2 < 2
    // ends it, so the third commit goes unrecorded.
    return blobs.size() < 2;  // stays for two commits
  });
  for (int64_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(doc.get_map("m").insert("a", i64(v)).ok());
    doc.commit();
  }
  doc.commit();  // nothing pending: no bytes
  ASSERT_EQ(blobs.size(), 2u);
  // Each blob holds the ops of one commit, and they are imported in the order they were made. The
  // peer ends at 2 because the commit of 3 was not recorded.
  for (const auto& b : blobs) ASSERT_TRUE(peer.import(b).ok());
  EXPECT_EQ(read(peer, "a"), i64(2));
}

TEST(KelpDocNotificationTest, PeerIdChangeTellsTheNextId) {
  KelpDoc doc = doc_of(1);
  ASSERT_TRUE(doc.get_map("m").insert("a", i64(1)).ok());
  doc.commit();
  std::vector<ID> seen;
  KelpSubscription sub = doc.subscribe_peer_id_change([&](const ID& id) {
    seen.push_back(id);
    return true;
  });
  // The notice carries the next free id of the new peer. Peer 7 has no ops, so it starts at {7,
  // 0}; peer 1 has used counter 0, so going back gives {1, 1}. The refused UINT64_MAX sends no
  // notice, which leaves three with the renewal.
  ASSERT_TRUE(doc.set_peer_id(7).ok());
  ASSERT_TRUE(doc.set_peer_id(1).ok());
  EXPECT_FALSE(doc.set_peer_id(UINT64_MAX).ok());
  doc.renew_peer_id();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (ID{7, 0}));
  EXPECT_EQ(seen[1], (ID{1, 1}));
  EXPECT_EQ(seen[2].peer, doc.peer_id());
}

TEST(KelpDocNotificationTest, FirstCommitFromPeerOnce) {
  KelpDoc doc = doc_of(1);
  std::vector<PeerID> seen;
  KelpSubscription sub = doc.subscribe_first_commit_from_peer([&](const KelpNewPeerNotice& n) {
    seen.push_back(n.peer);
    // An op recorded here joins the commit being made.
    EXPECT_TRUE(doc.get_map("m").insert("first", i64(1)).ok());
    return true;
  });
  ASSERT_TRUE(doc.get_map("m").insert("a", i64(1)).ok());
  doc.commit();
  ASSERT_TRUE(doc.get_map("m").insert("a", i64(2)).ok());
  doc.commit();
  EXPECT_EQ(seen, std::vector<PeerID>{1});
  EXPECT_EQ(read(doc, "first"), i64(1));
  // Counter 0 is a = 1, counter 1 is the op added in the callback, and counter 2 is a = 2, which
  // makes 3 for peer 1. The second commit is from a peer already known, so it adds no notice.
  EXPECT_EQ(doc.oplog_vv(), VersionVector::from_map({{1, 3}}));
}

TEST(KelpDocNotificationTest, PreCommitSeesAndChangesTheChange) {
  KelpDoc doc = doc_of(1);
  std::vector<KelpPreCommitPayload> seen;
  KelpSubscription first = doc.subscribe_pre_commit([&](const KelpPreCommitPayload& p) {
    // The payload shows the change as it was before the hooks: the recorded message is "mine",
    // while the stored change gets what the modifier sets.
    seen.push_back(p);
    p.modifier.set_message("by the hook").set_timestamp(5);
    return seen.size() < 2;
  });
  KelpSubscription later = doc.subscribe_pre_commit([](const KelpPreCommitPayload& p) {
    p.modifier.set_timestamp(9);  // a later hook wins
    return true;
  });
  doc.set_next_commit_origin("tool");
  doc.set_next_commit_message("mine");
  ASSERT_TRUE(doc.get_map("m").insert("a", i64(1)).ok());
  ASSERT_TRUE(doc.get_map("m").insert("b", i64(1)).ok());
  doc.commit();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, "tool");
  EXPECT_EQ(seen[0].change_meta.id, (ID{1, 0}));
  EXPECT_EQ(seen[0].change_meta.len, 2u);
  EXPECT_EQ(seen[0].change_meta.message, "mine");
  // Asking by {1, 1}, the second op, finds the change that starts at {1, 0}. Its message comes
  // from the first hook, and its timestamp is 9 because the second hook ran after the one that set
  // 5.
  std::optional<KelpChangeSummary> stored = doc.get_change(ID{1, 1});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->message, "by the hook");
  EXPECT_EQ(stored->timestamp, 9);

  // The first hook answered false after its second call.
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(doc.get_map("m").insert("a", i64(n + 2)).ok());
    doc.commit();
  }
  // The first of these two commits is the hook's second call, where 2 < 2 gives false; the next
  // commit no longer reaches it.
  EXPECT_EQ(seen.size(), 2u);
  // The origin set earlier applied to one commit only, so this one has none.
  EXPECT_EQ(seen[1].origin, "");
}

TEST(KelpDocShallowTest, ShallowSnapshotRoundTrip) {
  TwoVersions t;
  // Adds counter 3 after v2, so the shallow snapshot at v2 still carries an op after its root.
  ASSERT_TRUE(t.doc.get_map("m").insert("c", i64(4)).ok());
  t.doc.commit();
  EXPECT_FALSE(t.doc.is_shallow());
  EXPECT_TRUE(t.doc.shallow_since_vv().empty());
  EXPECT_TRUE(t.doc.shallow_since_frontiers().empty());

  Result<std::vector<uint8_t>, KelpEncodeError> bytes = t.doc.export_public(ExportMode::shallow_snapshot(t.v2));
  ASSERT_TRUE(bytes.ok());
  Result<KelpDoc> loaded = KelpDoc::from_snapshot_public(*bytes);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->is_shallow());
  EXPECT_EQ(loaded->shallow_since_frontiers(), t.v2);
  // The history starts at the root's own op: counters 0 and 1 of peer 1 are gone.
  EXPECT_EQ(loaded->shallow_since_vv().to_vv(), VersionVector::from_map({{1, 2}}));
  EXPECT_EQ(loaded->get_deep_value().value(), t.doc.get_deep_value().value());
  // The version vector still counts the dropped ops: both documents are at 4 for peer 1, though
  // loaded keeps only counters 2 and 3.
  EXPECT_EQ(loaded->oplog_vv(), t.doc.oplog_vv());

  // The history before the shallow root is gone: no move there, and an
  // update built on it is refused.
  Result<void> r = loaded->checkout(t.v1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::SwitchToVersionBeforeShallowRoot);
  // The root itself can still be reached. c has counter 3, one past v2, so it is absent there and
  // returns with the latest version.
  ASSERT_TRUE(loaded->checkout(t.v2).ok());
  EXPECT_EQ(read(*loaded, "a"), i64(2));
  EXPECT_FALSE(read(*loaded, "c").has_value());
  ASSERT_TRUE(loaded->checkout_to_latest().ok());
  EXPECT_EQ(read(*loaded, "c"), i64(4));

  // It still edits, exports and syncs with its source.
  ASSERT_TRUE(loaded->get_map("m").insert("d", i64(5)).ok());
  ASSERT_TRUE(t.doc.import_from_doc(*loaded).ok());
  EXPECT_EQ(read(t.doc, "d"), i64(5));
  // An ordinary snapshot of a shallow document cannot bring back the dropped history, so the
  // reloaded one is shallow too.
  Result<std::vector<uint8_t>, KelpEncodeError> again = loaded->export_public(ExportMode::snapshot());
  ASSERT_TRUE(again.ok());
  Result<KelpDoc> reloaded = KelpDoc::from_snapshot_public(*again);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(reloaded->is_shallow());
  EXPECT_EQ(reloaded->get_deep_value().value(), loaded->get_deep_value().value());
}

TEST(KelpDocForwardTest, NextCommitSettings) {
  KelpDoc doc = doc_of(1);
  KelpMap m = doc.get_map("m");
  Seen seen;
  KelpSubscription sub = doc.subscribe_root(seen.callback());
  // Each row makes one commit of two ops and expects nothing left over from the row before: the
  // second row has no origin although the first set o1. The timestamps rise from 100 to 400, as
  // they must, since a change does not get one below the change it follows.
  const struct {
    const char* name;
    std::function<void(KelpDoc&)> set;
    std::string origin;
    std::optional<std::string> message;
    int64_t timestamp;
  } cases[] = {
      {"each setter",
       [](KelpDoc& d) {
         d.set_next_commit_origin("o1");
         d.set_next_commit_message("m1");
         d.set_next_commit_timestamp(100);
       },
       "o1", "m1", 100},
      {"the empty message clears one set before",
       [](KelpDoc& d) {
         d.set_next_commit_message("m2");
         d.set_next_commit_message("");
         d.set_next_commit_timestamp(200);
       },
       "", std::nullopt, 200},
      {"options at once",
       [](KelpDoc& d) {
         d.set_next_commit_options(KelpCommitOptions{"o3", 300, "m3"});
       },
       "o3", "m3", 300},
      {"options cleared",
       [](KelpDoc& d) {
         d.set_next_commit_options(KelpCommitOptions{"o4", 400, "m4"});
         d.clear_next_commit_options();
         d.set_next_commit_timestamp(400);
       },
       "", std::nullopt, 400},
  };
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.events.clear();
    c.set(doc);
    // The settings alone record no op; they wait for the next commit.
    EXPECT_EQ(doc.get_pending_txn_len(), 0u);
    ASSERT_TRUE(m.insert("a", i64(++n)).ok());
    ASSERT_TRUE(m.insert("b", i64(n)).ok());
    EXPECT_EQ(doc.get_pending_txn_len(), 2u);
    doc.commit();
    EXPECT_EQ(doc.get_pending_txn_len(), 0u);
    // After the commit the oplog has a single head, the last op just written, so this finds the
    // change made by this row.
    std::optional<KelpChangeSummary> change = doc.get_change(doc.oplog_frontiers().as_single().value());
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->message, c.message);
    EXPECT_EQ(change->timestamp, c.timestamp);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].origin, c.origin);
  }
}

// A change's timestamp is never below those of the changes its version
// ends in, as the history keeps them: a commit merged into an earlier one
// keeps the earlier timestamp, and so does an imported change merged into
// its predecessor. A commit message keeps each change below apart.
TEST(KelpDocForwardTest, CommitTimestampFollowsTheStoredHeads) {
  auto commit_at = [](KelpDoc& d, int64_t ts, const char* message, int64_t n) {
    d.set_next_commit_timestamp(ts);
    if (message) d.set_next_commit_message(message);
    ASSERT_TRUE(d.get_map("m").insert("k", i64(n)).ok());
    d.commit();
  };
  auto last_timestamp = [](const KelpDoc& d) {
    std::optional<KelpChangeSummary> c = d.get_change(d.oplog_frontiers().as_single().value());
    return c ? c->timestamp : -1;
  };
  KelpDoc a = doc_of(1);
  commit_at(a, 1000, nullptr, 1);
  commit_at(a, 1500, nullptr, 2);  // within the merge interval: kept at 1000
  EXPECT_EQ(last_timestamp(a), 1000);
  // 1200 is below the 1500 asked for just before, but that commit was merged and left 1000 in the
  // history, so 1200 stands.
  commit_at(a, 1200, "apart", 3);
  EXPECT_EQ(last_timestamp(a), 1200);
  commit_at(a, 900, "below", 4);  // never below the change it follows
  EXPECT_EQ(last_timestamp(a), 1200);

  // The same for imported changes, one update each, then a local commit
  // below them all: it takes the timestamp the sender's head holds.
  KelpDoc c = doc_of(3);
  std::vector<std::vector<uint8_t>> updates;
  std::vector<int64_t> head_timestamps;
  const struct {
    int64_t ts;
    const char* message;
  } sent[] = {{1000, nullptr}, {1500, nullptr}, {1200, "apart"}};
  for (const auto& u : sent) {
    // Taken before the commit so that the export holds just the ops this commit adds.
    VersionVector before = c.oplog_vv();
    commit_at(c, u.ts, u.message, static_cast<int64_t>(updates.size()));
    auto blob = c.export_public(ExportMode::updates(before));
    ASSERT_TRUE(blob.ok());
    updates.push_back(std::move(*blob));
    head_timestamps.push_back(last_timestamp(c));
  }
  EXPECT_EQ(head_timestamps, (std::vector<int64_t>{1000, 1000, 1200}));
  // Each round starts a fresh document with the first n updates. A local commit at 100 is then
  // raised to the head's timestamp: 1000 after one update, 1000 after two, 1200 after three. The
  // second round shows that the 1500 asked for by the merged commit leaves no trace.
  for (size_t n = 1; n <= updates.size(); ++n) {
    KelpDoc b = doc_of(2);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(b.import(updates[i]).ok());
    commit_at(b, 100, "local", 9);
    EXPECT_EQ(last_timestamp(b), head_timestamps[n - 1]) << n << " imported";
  }
}

TEST(KelpDocForwardTest, HistoryQueries) {
  TwoVersions t;
  // get_change: the change holding an id, none for one the document lacks.
  KelpDoc other = doc_of(2);
  ASSERT_TRUE(other.import_from_doc(t.doc).ok());
  other.set_next_commit_message("second peer");
  ASSERT_TRUE(other.get_map("m").insert("x", i64(1)).ok());
  ASSERT_TRUE(other.get_map("m").insert("y", i64(1)).ok());
  other.commit();
  // {2, 1} is the second op of peer 2's change, and the answer is the change as a whole, from {2,
  // 0}. Its lamport is 3 because the three ops it follows hold 0 to 2. {2, 2} is one past the end,
  // so nothing is found for it.
  std::optional<KelpChangeSummary> c = other.get_change(ID{2, 1});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->id, (ID{2, 0}));
  EXPECT_EQ(c->lamport, 3u);
  EXPECT_EQ(c->len, 2u);
  EXPECT_EQ(c->deps, t.v2);
  EXPECT_EQ(c->message, "second peer");
  EXPECT_FALSE(other.get_change(ID{2, 2}).has_value());
  EXPECT_FALSE(other.get_change(ID{5, 0}).has_value());

  // shrink_frontiers: an id with its ancestor shrinks to the id alone.
  Result<Frontiers, ID> shrunk = t.doc.shrink_frontiers(Frontiers::from_ids({ID{1, 0}, ID{1, 2}}));
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ(*shrunk, t.v2);
  Result<Frontiers, ID> unknown = t.doc.shrink_frontiers(Frontiers::from_ids({ID{1, 0}, ID{6, 1}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), (ID{6, 1}));

  EXPECT_EQ(t.doc.state_timestamp(), 0);
}

TEST(KelpDocForwardTest, ContainersAndValues) {
  KelpDoc doc = doc_of(1);
  KelpMap m = doc.get_map("m");
  Result<KelpMap> child = m.insert_container("child", KelpMap::create());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("x", i64(1)).ok());
  KelpList l = doc.get_list("l");
  ASSERT_TRUE(l.push(i64(10)).ok());
  ASSERT_TRUE(l.push(i64(11)).ok());
  doc.commit();

  EXPECT_EQ(doc.get_path_to_container(child->id()),
            (KelpContainerPath{{m.id(), KelpIndex::key("m")}, {child->id(), KelpIndex::key("child")}}));
  EXPECT_EQ(doc.get_path_to_container(l.id()), (KelpContainerPath{{l.id(), KelpIndex::key("l")}}));
  EXPECT_FALSE(doc.get_path_to_container(ContainerID::new_normal(ID{9, 9}, ContainerType::Map)).has_value());

  // got is read while the table is built, before the edit further down. A row with neither value
  // nor container expects nothing at that path. In a text path a number picks a list position, so
  // l/0 gives 10.
  const struct {
    const char* name;
    std::optional<KelpValueOrContainer> got;
    std::optional<KelpValue> value;        // a plain value
    std::optional<ContainerID> container;  // else a container
  } cases[] = {
      {"a plain value under a child",
       doc.value_at_path({KelpIndex::key("m"), KelpIndex::key("child"), KelpIndex::key("x")}), i64(1), std::nullopt},
      {"a child map", doc.value_at_path({KelpIndex::key("m"), KelpIndex::key("child")}), std::nullopt, child->id()},
      {"a list element", doc.value_at_path({KelpIndex::key("l"), KelpIndex::seq(1)}), i64(11), std::nullopt},
      {"a missing key", doc.value_at_path({KelpIndex::key("m"), KelpIndex::key("nope")}), std::nullopt, std::nullopt},
      {"text: a root", doc.value_at_text_path("m"), std::nullopt, m.id()},
      {"text: key then key", doc.value_at_text_path("m/child/x"), i64(1), std::nullopt},
      {"text: a position", doc.value_at_text_path("l/0"), i64(10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.value && !c.container) {
      EXPECT_FALSE(c.got.has_value());
      continue;
    }
    ASSERT_TRUE(c.got.has_value());
    if (c.value) {
      ASSERT_TRUE(c.got->is_value());
      EXPECT_EQ(c.got->value(), *c.value);
    } else {
      ASSERT_TRUE(c.got->is_container());
      EXPECT_EQ(c.got->container().id(), *c.container);
      EXPECT_TRUE(c.got->container().doc()->same_doc(doc));
    }
  }
  // The handle found edits the same map.
  std::optional<KelpValueOrContainer> found = doc.value_at_text_path("m/child");
  ASSERT_TRUE(found && found->is_container());
  ASSERT_TRUE(found->container().as_map()->insert("y", i64(2)).ok());
  EXPECT_EQ(child->get_deep_value().value(), KelpValue::from_map(KelpValueMap{{"x", i64(1)}, {"y", i64(2)}}));

  // get_deep_value_with_id: each container with its identity.
  Result<KelpValue> with_id = doc.get_deep_value_with_id();
  ASSERT_TRUE(with_id.ok());
  const KelpValue& list_entry = with_id->as_map().at("l");
  ASSERT_TRUE(list_entry.is_map());
  // In this form a container becomes a map with its contents under value and its identity under
  // cid. The id is searched for inside the cid text, so other text around it is allowed.
  EXPECT_EQ(list_entry.as_map().at("value"), KelpValue::from_list({i64(10), i64(11)}));
  EXPECT_NE(list_entry.as_map().at("cid").as_string().find(l.id().to_string()), std::string::npos);
}

TEST(KelpDocForwardTest, RootContainersDeletedAndHidden) {
  KelpDoc doc = doc_of(1);
  ASSERT_TRUE(doc.get_map("m").insert("a", i64(1)).ok());
  ASSERT_TRUE(doc.get_list("l").push(i64(1)).ok());
  doc.get_map("empty");  // named, never written
  doc.commit();
  const KelpValue empty_map = KelpValue::from_map(KelpValueMap{});
  const KelpValue l_and_empty =
      KelpValue::from_map(KelpValueMap{{"l", KelpValue::from_list({i64(1)})}, {"empty", empty_map}});
  // A normal id is not a root: nothing happens.
  doc.delete_root_container(ContainerID::new_normal(ID{1, 0}, ContainerType::Map));
  EXPECT_EQ(doc.get_pending_txn_len(), 0u);
  // m, l and empty: a root that was only asked for by name counts as well.
  EXPECT_EQ(doc.get_deep_value().value().as_map().size(), 3u);

  // A root is cleared in the open transaction and left out while empty.
  doc.delete_root_container(doc.get_map("m").id());
  // m holds one key, so clearing it takes one op.
  EXPECT_EQ(doc.get_pending_txn_len(), 1u);
  doc.commit();
  EXPECT_TRUE(doc.get_map("m").is_empty());
  // m is gone from the output but empty stays, so being empty is not enough to be left out; the
  // deletion makes the difference.
  EXPECT_EQ(doc.get_deep_value().value(), l_and_empty);

  // Hiding leaves out every empty root.
  ASSERT_TRUE(doc.get_list("l").clear().ok());
  doc.commit();
  // l is now empty but was not deleted, so it still shows next to empty.
  EXPECT_EQ(doc.get_deep_value().value().as_map().size(), 2u);
  doc.set_hide_empty_root_containers(true);
  EXPECT_EQ(doc.get_deep_value().value(), empty_map);
}

TEST(KelpDocForwardTest, AnalysisSelfCheckAndCaches) {
  TwoVersions t;
  Result<KelpMap> child = t.doc.get_map("m").insert_container("child", KelpMap::create());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("x", i64(1)).ok());
  t.doc.commit();
  Result<KelpDocAnalysis> a = t.doc.analyze();
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->containers.count(t.doc.get_map("m").id()), 1u);
  const KelpContainerAnalysisInfo& root = a->containers.at(t.doc.get_map("m").id());
  EXPECT_EQ(root.depth, 1u);
  // Four ops on m: a twice, b once and the insertion of child. The write of x belongs to child and
  // is not counted here.
  EXPECT_EQ(root.ops_num, 4u);
  EXPECT_FALSE(root.dropped);
  ASSERT_EQ(a->containers.count(child->id()), 1u);
  EXPECT_EQ(a->containers.at(child->id()).depth, 2u);
  EXPECT_EQ(a->dropped_count, 0u);
  EXPECT_EQ(a->tiny_container_count, a->containers.size());
  EXPECT_EQ(a->large_container_count, 0u);

  t.doc.check_state_diff_calc_consistency_slow();
  ASSERT_TRUE(t.doc.checkout(t.v1).ok());
  // The caches are dropped while the document is at v1, so the way back to the latest version has
  // to work without them.
  t.doc.free_history_cache();
  EXPECT_FALSE(t.doc.has_history_cache());
  t.doc.free_diff_calculator();
  ASSERT_TRUE(t.doc.checkout_to_latest().ok());
  EXPECT_EQ(read(t.doc, "a"), i64(2));
}

}  // namespace
}  // namespace kelp
