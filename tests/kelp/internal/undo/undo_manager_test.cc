// The undo manager: recording, merging, groups and exclusions over maps,
// undo and redo with remote changes in between, and a two-peer random run
// over containers of every kind.
#include "kelp/internal/undo/undo_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/random_edits.h"

namespace kelp {
namespace {

using testing::doc_with_peer;

KelpValue num(int64_t v) { return KelpValue::from_i64(v); }

// The value of root map "m" (an empty map when it holds nothing).
KelpValue map_value(const KelpDocImpl& doc) {
  KelpValue deep = doc.get_deep_value();
  const KelpValue* m = deep.get_by_key("m");
  return m ? *m : KelpValue::from_map({});
}

KelpValue map_of(std::vector<std::pair<const char*, int64_t>> entries) {
  KelpValueMap m;
  for (auto [k, v] : entries) m.emplace(k, num(v));
  return KelpValue::from_map(std::move(m));
}

void set(KelpDocImpl& doc, const char* key, int64_t v) {
  ASSERT_TRUE(doc.get_map("m").insert(key, num(v)).ok());
  doc.commit();
}

// Success, or the error's text as the failure message.
::testing::AssertionResult ok(const Result<bool>& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().debug_string();
}

void sync(KelpDocImpl& from, KelpDocImpl& to) { ASSERT_TRUE(to.import_from_doc(from).ok()); }

TEST(UndoManagerTest, UndoAndRedoRestoreTheExactValue) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  set(doc, "a", 1);
  set(doc, "b", 2);
  set(doc, "a", 3);
  EXPECT_EQ(undo.undo_count(), 3u);
  const KelpValue values[] = {map_of({{"a", 1}, {"b", 2}}), map_of({{"a", 1}}), map_of({})};
  for (const KelpValue& want : values) {
    ASSERT_EQ(*undo.undo(), true);
    EXPECT_EQ(map_value(doc), want);
  }
  EXPECT_EQ(*undo.undo(), false);  // nothing left
  EXPECT_FALSE(undo.can_undo());
  EXPECT_EQ(undo.redo_count(), 3u);
  const KelpValue forward[] = {map_of({{"a", 1}}), map_of({{"a", 1}, {"b", 2}}), map_of({{"a", 3}, {"b", 2}})};
  for (const KelpValue& want : forward) {
    ASSERT_EQ(*undo.redo(), true);
    EXPECT_EQ(map_value(doc), want);
  }
  EXPECT_FALSE(undo.can_redo());
  EXPECT_EQ(undo.undo_count(), 3u);
  // A new local change drops every redo item.
  ASSERT_TRUE(*undo.undo());
  set(doc, "c", 4);
  EXPECT_FALSE(undo.can_redo());
}

TEST(UndoManagerTest, UndoRemovesOnlyTheLocalEffect) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  set(a, "mine", 1);
  sync(a, b);
  set(b, "theirs", 2);
  sync(b, a);
  set(a, "later", 3);
  ASSERT_TRUE(*undo.undo());  // "later" goes
  EXPECT_EQ(map_value(a).debug_string(), map_of({{"mine", 1}, {"theirs", 2}}).debug_string());
  ASSERT_TRUE(*undo.undo());  // "mine" goes, the remote key stays
  EXPECT_EQ(map_value(a).debug_string(), map_of({{"theirs", 2}}).debug_string());
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(map_value(a).debug_string(), map_of({{"mine", 1}, {"theirs", 2}}).debug_string());
  sync(a, b);
  EXPECT_EQ(map_value(b), map_value(a));
  // A key the remote peer overwrote since: the undo's inverse takes
  // priority over the later write (left priority), as a revert would.
  set(b, "mine", 5);
  sync(b, a);
  ASSERT_TRUE(*undo.undo());  // the redo of "mine" is undone
  EXPECT_EQ(map_value(a).debug_string(), map_of({{"theirs", 2}}).debug_string());
}

TEST(UndoManagerTest, ListInsertsUndoAroundRemoteInserts) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  UndoManager undo(a);
  ListHandler la = a.get_list("l");
  ASSERT_TRUE(la.insert(0, num(1)).ok());
  ASSERT_TRUE(la.insert(1, num(2)).ok());
  a.commit();
  sync(a, b);
  ASSERT_TRUE(b.get_list("l").insert(0, num(9)).ok());
  b.commit();
  sync(b, a);
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(*a.get_deep_value().get_by_key("l"), KelpValue::from_values(std::vector<KelpValue>{num(9)}));
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(*a.get_deep_value().get_by_key("l"),
            KelpValue::from_values(std::vector<KelpValue>{num(9), num(1), num(2)}));
}

TEST(UndoManagerTest, UndoBringsBackADeletedChildContainer) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  auto child = doc.get_map("m").insert_container("c", *Handler::new_detached(ContainerType::List));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->as_list()->insert(0, num(7)).ok());
  doc.commit();
  KelpValue before = map_value(doc);
  ASSERT_TRUE(doc.get_map("m").delete_("c").ok());
  doc.commit();
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(map_value(doc), before);  // a new container, the same content
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(map_value(doc), map_of({}));
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(map_value(doc), before);
}

TEST(UndoManagerTest, MergingGroupsAndExclusions) {
  {
    KelpDocImpl doc = doc_with_peer(1);
    UndoManager undo(doc);
    undo.set_merge_interval(60'000);
    set(doc, "a", 1);
    set(doc, "b", 2);
    EXPECT_EQ(undo.undo_count(), 1u);  // quick commits merge
    ASSERT_TRUE(*undo.undo());
    EXPECT_EQ(map_value(doc), map_of({}));
  }
  {
    KelpDocImpl doc = doc_with_peer(1);
    UndoManager undo(doc);
    ASSERT_TRUE(undo.group_start().ok());
    EXPECT_EQ(undo.group_start().error().kind(), KelpError::Kind::UndoGroupAlreadyStarted);
    set(doc, "a", 1);
    set(doc, "b", 2);
    set(doc, "c", 3);
    undo.group_end();
    undo.group_end();  // none open: nothing
    EXPECT_EQ(undo.undo_count(), 1u);
    set(doc, "d", 4);
    EXPECT_EQ(undo.undo_count(), 2u);
  }
  {
    KelpDocImpl doc = doc_with_peer(1);
    UndoManager undo(doc);
    undo.add_exclude_origin_prefix("sys");
    set(doc, "a", 1);
    doc.set_next_commit_origin("sys:sync");
    set(doc, "b", 2);
    EXPECT_EQ(undo.undo_count(), 1u);
    ASSERT_TRUE(*undo.undo());  // skips the excluded commit, which stays
    EXPECT_EQ(map_value(doc), map_of({{"b", 2}}));
  }
}

TEST(UndoManagerTest, LimitsCheckoutsAndPeerChanges) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  undo.set_max_undo_steps(3);
  for (int i = 0; i < 5; ++i) set(doc, "k", i);
  EXPECT_EQ(undo.undo_count(), 3u);
  Frontiers f = doc.oplog_frontiers();
  ASSERT_TRUE(doc.checkout(f).ok());  // a move to the same version does nothing
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(undo.undo_count(), 3u);
  ASSERT_TRUE(doc.get_map("m").insert("x", num(0)).ok());
  doc.commit();
  Frontiers back = doc.oplog_frontiers();
  set(doc, "y", 1);
  ASSERT_TRUE(doc.checkout(back).ok());
  EXPECT_FALSE(undo.can_undo());
  EXPECT_FALSE(undo.can_redo());
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  set(doc, "z", 1);  // the first commit after a checkout is not undoable
  EXPECT_FALSE(undo.can_undo());
  set(doc, "z", 2);
  EXPECT_TRUE(undo.can_undo());
  ASSERT_TRUE(doc.set_peer_id(42).ok());
  EXPECT_FALSE(undo.can_undo());
  EXPECT_EQ(undo.peer(), 42u);
  set(doc, "w", 1);
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(map_value(doc).get_by_key("w"), nullptr);
}

TEST(UndoManagerTest, PushAndPopCallbacksCarryMeta) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  std::vector<std::pair<UndoOrRedo, CounterRange>> pushed, popped;
  undo.set_on_push(UndoOnPush([&](UndoOrRedo kind, CounterRange span, const DocEvent*) {
    pushed.emplace_back(kind, span);
    UndoItemMeta m;
    m.set_value(num(static_cast<int64_t>(pushed.size())));
    return m;
  }));
  undo.set_on_pop(
      UndoOnPop([&](UndoOrRedo kind, CounterRange span, const UndoItemMeta&) { popped.emplace_back(kind, span); }));
  set(doc, "a", 1);
  EXPECT_EQ(*undo.top_undo_value(), num(1));
  ASSERT_TRUE(*undo.undo());
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1].first, UndoOrRedo::Redo);
  ASSERT_EQ(popped.size(), 1u);
  EXPECT_EQ(popped[0].first, UndoOrRedo::Undo);
  EXPECT_EQ(popped[0].second, (CounterRange{0, 1}));
  EXPECT_EQ(*undo.top_redo_value(), num(2));
  UndoItemMeta m;
  m.set_value(num(9));
  undo.set_top_redo_meta(m);
  EXPECT_EQ(*undo.top_redo_value(), num(9));
}

// An edit still in the open transaction is an item of its own, the first
// an undo reverts; a redo likewise commits what is open first.
TEST(UndoManagerTest, UndoCommitsTheOpenTransactionFirst) {
  KelpDocImpl doc = doc_with_peer(1);
  UndoManager undo(doc);
  TextHandler t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "a", TextUnit::Unicode).ok());
  doc.commit();
  ASSERT_TRUE(t.insert(1, "b", TextUnit::Unicode).ok());
  ASSERT_TRUE(ok(undo.undo()));
  EXPECT_EQ(t.to_string(), "a");
  ASSERT_TRUE(ok(undo.redo()));
  EXPECT_EQ(t.to_string(), "ab");
  ASSERT_TRUE(t.insert(0, "c", TextUnit::Unicode).ok());
  EXPECT_FALSE(*undo.redo());  // the open edit cleared the redo stack
  EXPECT_EQ(undo.undo_count(), 3u);
  ASSERT_TRUE(ok(undo.undo()));
  EXPECT_EQ(t.to_string(), "ab");
}

// The events an undo or redo of a text edit gives whoever else listens (a
// whole-document or a container subscriber, one that came after the
// manager, or a second manager's), and what the manager records after a
// step that nobody else heard.
TEST(UndoManagerTest, UndoStepsReachOtherSubscribers) {
  struct Case {
    const char* name;
    bool whole, on_text, second_manager;
  };
  const Case cases[] = {
      {"nobody else", false, false, false},
      {"the whole document", true, false, false},
      {"the text", false, true, false},
      {"another manager", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl doc = doc_with_peer(1);
    UndoManager undo(doc);
    TextHandler t = doc.get_text("t");
    std::vector<std::string> heard;  // the origin of each local event
    auto listen = std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
      if (e.doc_event && e.doc_event->trigger == EventTrigger::Local) heard.push_back(e.doc_event->origin.to_string());
    });
    Subscription sub;
    if (c.whole) sub = doc.subscribe_all(listen);
    if (c.on_text) sub = doc.subscribe(ContainerID::new_root(InternalString("t"), ContainerType::Text), listen);
    std::optional<UndoManager> other;
    if (c.second_manager) other.emplace(doc);
    for (const char* s : {"a", "b"}) {
      ASSERT_TRUE(t.insert(t.len_unicode(), s, TextUnit::Unicode).ok());
      doc.commit();
    }
    ASSERT_TRUE(ok(undo.undo()));
    ASSERT_TRUE(ok(undo.undo()));
    ASSERT_TRUE(ok(undo.redo()));
    EXPECT_EQ(t.to_string(), "a");
    const bool listened = c.whole || c.on_text;
    EXPECT_EQ(heard,
              listened ? std::vector<std::string>({"", "", "undo", "undo", "undo"}) : std::vector<std::string>());
    // The other manager took the steps as edits of its own.
    if (other) EXPECT_EQ(other->undo_count(), 5u);
    // Later edits are heard and recorded as before.
    ASSERT_TRUE(t.insert(1, "c", TextUnit::Unicode).ok());
    doc.commit();
    EXPECT_EQ(heard.size(), listened ? 6u : 0u);
    EXPECT_EQ(undo.undo_count(), 2u);
    EXPECT_FALSE(undo.can_redo());
    // One who comes now hears the next step.
    std::vector<std::string> late;
    Subscription late_sub = doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>(
        [&](const ObserverEvent& e) { late.push_back(e.doc_event ? e.doc_event->origin.to_string() : "?"); }));
    ASSERT_TRUE(ok(undo.undo()));
    EXPECT_EQ(t.to_string(), "a");
    EXPECT_EQ(late, std::vector<std::string>({"undo"}));
  }
}

// Random edits of containers of every kind, undos, redos and syncs in
// random order: the peers converge and both stacks stay usable.
TEST(UndoManagerTest, TwoPeersConvergeThroughRandomUndos) {
  for (uint32_t seed = 100; seed <= 115; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    testing::RandomEditor editor(seed * 7919);
    KelpDocImpl docs[2] = {doc_with_peer(1), doc_with_peer(2)};
    UndoManager undos[2] = {UndoManager(docs[0]), UndoManager(docs[1])};
    for (int step = 0; step < 300; ++step) {
      int who = static_cast<int>(rng() % 2);
      KelpDocImpl& d = docs[who];
      switch (rng() % 6) {
        case 0: ASSERT_TRUE(ok(undos[who].undo())) << "step " << step; break;
        case 1: ASSERT_TRUE(ok(undos[who].redo())) << "step " << step; break;
        case 2: sync(docs[who], docs[1 - who]); break;
        default: editor.edit(d, step); d.commit();
      }
    }
    sync(docs[0], docs[1]);
    sync(docs[1], docs[0]);
    EXPECT_EQ(testing::styled_value(docs[0]), testing::styled_value(docs[1]));
    // Both stacks stay usable, and the peers still converge after them.
    for (UndoManager& u : undos) {
      EXPECT_TRUE(ok(u.undo()));
      EXPECT_TRUE(ok(u.redo()));
    }
    sync(docs[0], docs[1]);
    sync(docs[1], docs[0]);
    EXPECT_EQ(testing::styled_value(docs[0]), testing::styled_value(docs[1]));
  }
}

}  // namespace
}  // namespace kelp
