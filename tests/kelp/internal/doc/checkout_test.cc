// Checkout and detached mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/crafted_blobs.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/two_peer_history.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;
using testing::TwoPeerHistory;

// What a subscriber that saw every event since the document was empty
// knows of its maps: per container its entries, children by id. Entries
// follow the event diffs alone; a child linked into a parent starts over,
// since the event then carries its whole content.
class EventMirror {
 public:
  explicit EventMirror(KelpDocImpl& doc) {
    sub_ = doc.subscribe_all(
        std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) { follow(e); }));
  }
  // The deep value of root map `root` as the events describe it.
  KelpValue deep_value(const std::string& root) const {
    return value_of(ContainerID::new_root(InternalString(root), ContainerType::Map), 0);
  }
  std::vector<EventTrigger> triggers;

 private:
  using Entry = std::variant<KelpValue, ContainerID>;
  void follow(const ObserverEvent& e) {
    triggers.push_back(e.doc_event->trigger);
    for (const TargetDiff* d : e.diffs) {
      const auto* map = std::get_if<ResolvedMapDelta>(&d->diff);
      ASSERT_NE(map, nullptr);
      auto& entries = maps_[d->id];
      for (const auto& [key, v] : map->updated) {
        if (!v.value) {
          entries.erase(key.to_string());
        } else if (const auto* child = std::get_if<ResolvedChild>(&*v.value)) {
          if (child->id != d->id) maps_.erase(child->id);
          entries[key.to_string()] = child->id;
        } else {
          entries[key.to_string()] = std::get<KelpValue>(*v.value);
        }
      }
    }
  }
  KelpValue value_of(const ContainerID& id, int depth) const {
    KelpValueMap out;
    auto it = maps_.find(id);
    if (it == maps_.end() || depth > 16) return KelpValue::from_map(std::move(out));
    for (const auto& [key, entry] : it->second) {
      if (const auto* v = std::get_if<KelpValue>(&entry)) {
        out.emplace(key, *v);
      } else {
        out.emplace(key, value_of(std::get<ContainerID>(entry), depth + 1));
      }
    }
    return KelpValue::from_map(std::move(out));
  }

  std::unordered_map<ContainerID, std::map<std::string, Entry>, ContainerIDHash> maps_;
  Subscription sub_;
};

KelpValue tasks_of(const KelpDocImpl& doc) {
  KelpValue all = doc.get_deep_value();
  auto it = all.as_map().find("tasks");
  return it == all.as_map().end() ? KelpValue::from_map({}) : it->second;
}

// A fresh document holding the changes up to `vv`.
KelpDocImpl fresh_up_to(KelpDocImpl& doc, const VersionVector& vv) {
  KelpDocImpl fresh = KelpDocImpl::new_public();
  EXPECT_TRUE(fresh.import(export_ok(doc, ExportMode::updates_up_to(vv))).ok());
  return fresh;
}

TEST(CheckoutTest, EveryVersionOfATwoPeerHistoryEqualsAFreshDocumentUpToIt) {
  TwoPeerHistory h(22);
  h.run(200);
  h.exchange();
  ASSERT_EQ(h.peer(0).oplog_vv(), h.peer(1).oplog_vv());
  // A fresh document that follows its own events from the start.
  KelpDocImpl doc = doc_with_peer(3);
  EventMirror mirror(doc);
  ASSERT_TRUE(doc.import_from_doc(h.peer(0)).ok());
  KelpValue latest = doc.get_deep_value();
  ASSERT_EQ(latest, h.peer(0).get_deep_value());
  ASSERT_EQ(mirror.deep_value("tasks"), tasks_of(doc));
  mirror.triggers.clear();
  Frontiers head = doc.oplog_frontiers();

  // Every version once, in a shuffled order, so moves go back, forward and
  // across branches.
  std::vector<testing::RecordedVersion> order = h.versions();
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].frontiers.debug_string());
    ASSERT_TRUE(doc.checkout(order[i].frontiers).ok());
    KelpDocImpl fresh = fresh_up_to(doc, order[i].vv);
    ASSERT_EQ(doc.get_deep_value(), fresh.get_deep_value());
    ASSERT_EQ(doc.state_frontiers(), fresh.oplog_frontiers());
    ASSERT_EQ(mirror.deep_value("tasks"), tasks_of(doc));
    EXPECT_TRUE(doc.is_detached());
  }
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_FALSE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), head);
  EXPECT_EQ(doc.get_deep_value(), latest);
  EXPECT_EQ(mirror.deep_value("tasks"), tasks_of(doc));
  for (EventTrigger t : mirror.triggers) EXPECT_EQ(t, EventTrigger::Checkout);
  // Attached again: edits work and the self-check holds.
  EXPECT_TRUE(doc.get_map("tasks").insert("after", KelpValue::from_bool(true)).ok());
  doc.check_state_diff_calc_consistency_slow();
}

KelpDocImpl three_commits(PeerID peer) {
  KelpDocImpl doc = doc_with_peer(peer);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(map_set(doc, "m", "k", KelpValue::from_i64(i)).ok());
    doc.commit();
  }
  return doc;
}

TEST(CheckoutTest, DetachedDocumentRefusesEditsWithTheExactTexts) {
  KelpDocImpl doc = three_commits(5);
  ASSERT_TRUE(doc.checkout(Frontiers(ID{5, 0})).ok());
  EXPECT_TRUE(doc.is_detached());
  EXPECT_FALSE(doc.can_edit());
  EXPECT_EQ(doc.get_map("m").get_value(), KelpValue::from_map({{"k", KelpValue::from_i64(0)}}));
  Result<void> edit = doc.get_map("m").insert("k", KelpValue::from_i64(9));
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error().to_string(),
            "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled.");
  auto txn = doc.begin_transaction("");
  ASSERT_FALSE(txn.ok());
  EXPECT_EQ(txn.error().to_string(),
            "Transaction error (KelpDoc is in readonly detached mode. To make it writable in detached mode, call "
            "`set_detached_editing(true)`.)");
  EXPECT_EQ(doc.get_pending_txn_len(), 0u);
  // Checking out the latest version still leaves it detached; only the
  // return to latest attaches.
  ASSERT_TRUE(doc.checkout(doc.oplog_frontiers()).ok());
  EXPECT_TRUE(doc.is_detached());
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_FALSE(doc.is_detached());
  EXPECT_TRUE(doc.get_map("m").insert("k", KelpValue::from_i64(9)).ok());
}

TEST(CheckoutTest, DetachedEditingForksANewPeer) {
  KelpDocImpl doc = three_commits(5);
  ASSERT_TRUE(doc.checkout(Frontiers(ID{5, 0})).ok());
  doc.set_detached_editing(true);
  EXPECT_TRUE(doc.is_detached_editing_enabled());
  PeerID forked = doc.peer_id();
  EXPECT_NE(forked, 5u);
  ASSERT_TRUE(doc.get_map("m").insert("branch", KelpValue::from_bool(true)).ok());
  doc.commit();
  // The edit lies on a branch from (5, 0): the op log has two heads, the
  // state only the new one.
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{forked, 0}));
  EXPECT_EQ(doc.oplog_frontiers(), (Frontiers{ID{5, 2}, ID{forked, 0}}));
  EXPECT_EQ(doc.get_map("m").get_value(),
            KelpValue::from_map({{"k", KelpValue::from_i64(0)}, {"branch", KelpValue::from_bool(true)}}));
  // Every move of an editable detached document renews the peer.
  ASSERT_TRUE(doc.checkout(Frontiers(ID{5, 1})).ok());
  EXPECT_NE(doc.peer_id(), forked);
  PeerID before_return = doc.peer_id();
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_FALSE(doc.is_detached());
  EXPECT_NE(doc.peer_id(), before_return);
  EXPECT_EQ(doc.get_map("m").get_value(),
            KelpValue::from_map({{"k", KelpValue::from_i64(2)}, {"branch", KelpValue::from_bool(true)}}));
  doc.check_state_diff_calc_consistency_slow();
  // Turning editing off leaves an open transaction open.
  ASSERT_TRUE(doc.checkout(Frontiers(ID{5, 0})).ok());
  ASSERT_TRUE(doc.get_map("m").insert("x", KelpValue::from_i64(1)).ok());
  doc.set_detached_editing(false);
  EXPECT_EQ(doc.get_pending_txn_len(), 1u);
}

TEST(CheckoutTest, RefusedTargetsChangeNothing) {
  KelpDocImpl doc = three_commits(5);
  KelpValue before = doc.get_deep_value();
  struct Case {
    const char* name;
    Frontiers target;
    std::string error;
  };
  const Case cases[] = {
      {"unknown peer", Frontiers(ID{6, 0}), "The given ID (0@6) is not contained by the doc"},
      {"past the end", Frontiers(ID{5, 3}), "The given ID (3@5) is not contained by the doc"},
      {"one id unknown", Frontiers{ID{5, 1}, ID{9, 4}}, "The given ID (4@9) is not contained by the doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = doc.checkout(c.target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(doc.is_detached());
    EXPECT_EQ(doc.get_deep_value(), before);
    EXPECT_EQ(doc.state_frontiers(), doc.oplog_frontiers());
  }
}

TEST(CheckoutTest, OwnVersionShrunkTargetsAndTheEmptyVersion) {
  KelpDocImpl doc = three_commits(5);
  EventMirror mirror(doc);
  // The state's own version: nothing moves, the transaction is renewed.
  ASSERT_TRUE(doc.checkout(doc.oplog_frontiers()).ok());
  EXPECT_FALSE(doc.is_detached());
  EXPECT_TRUE(mirror.triggers.empty());
  EXPECT_TRUE(map_set(doc, "m", "k", KelpValue::from_i64(2)).ok());  // renewed: an equal value records an op
  // A target naming an id and one of its ancestors lands on the id alone.
  KelpDocImpl other = doc_with_peer(6);
  ASSERT_TRUE(other.import_from_doc(doc).ok());
  ASSERT_TRUE(map_set(other, "m", "j", KelpValue::from_bool(true)).ok());
  other.commit();
  ASSERT_TRUE(doc.import_from_doc(other).ok());
  ASSERT_TRUE(doc.checkout(Frontiers{ID{5, 1}, ID{6, 0}}).ok());
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{6, 0}));
  EXPECT_EQ(doc.get_deep_value(), other.get_deep_value());
  // The empty version shows the empty document.
  ASSERT_TRUE(doc.checkout(Frontiers()).ok());
  EXPECT_EQ(doc.get_map("m").len(), 0u);
  EXPECT_EQ(mirror.deep_value("m"), KelpValue::from_map({}));
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(mirror.deep_value("m"), doc.get_map("m").get_deep_value().value());
}

TEST(CheckoutTest, ImportsWhileDetachedReachOnlyTheOpLog) {
  KelpDocImpl a = three_commits(5);
  KelpDocImpl b = three_commits(6);
  ASSERT_TRUE(a.checkout(Frontiers(ID{5, 0})).ok());
  KelpValue shown = a.get_deep_value();
  ASSERT_TRUE(a.import_from_doc(b).ok());
  EXPECT_EQ(a.get_deep_value(), shown);
  EXPECT_EQ(a.state_frontiers(), Frontiers(ID{5, 0}));
  EXPECT_EQ(a.oplog_vv().end_of(6), 3);
  ASSERT_TRUE(a.checkout_to_latest().ok());
  ASSERT_TRUE(b.import_from_doc(a).ok());
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
}

// One commit of a history built for the checkouts below: peer `peer`
// edits, on top of everything before.
struct PeerEdit {
  PeerID peer;
  std::function<void(KelpDocImpl&)> edit;
};

PeerEdit set_key(PeerID peer, const char* root, const char* key, int64_t v) {
  return {peer, [=](KelpDocImpl& d) { EXPECT_TRUE(map_set(d, root, key, KelpValue::from_i64(v)).ok()); }};
}

// The snapshot of `edits` made one after another, in which the ops of
// peer 1's stored block no longer decode (its header still does).
std::vector<uint8_t> snapshot_with_peer_one_ops_broken(const std::vector<PeerEdit>& edits) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  for (const PeerEdit& e : edits) {
    EXPECT_TRUE(doc.set_peer_id(e.peer).ok());
    e.edit(doc);
    doc.commit();
  }
  return testing::edit_snapshot(export_ok(doc, ExportMode::snapshot()), testing::empty_ops_of_block(ID{1, 0}), nullptr);
}

// A checkout whose history walk meets a stored block that does not decode
// (it is read lazily, past the header checked at load) returns the decode
// error and moves nothing, events recorded or not.
TEST(CheckoutTest, WalkOverAStoredBlockThatDoesNotDecodeIsAnError) {
  struct Case {
    const char* name;
    std::vector<PeerEdit> edits;
    Frontiers target;
  };
  const Case cases[] = {
      {"the replay from the common ancestor",
       {set_key(1, "tasks", "t1", 1), set_key(2, "tasks", "t2", 2)},
       Frontiers()},
      {"a map key's history",
       {set_key(1, "tasks", "t1", 1), set_key(3, "meta", "x", 3), set_key(2, "tasks", "t1", 2)},
       Frontiers(ID{3, 0})},
      {"a list's content",
       {{1, [](KelpDocImpl& d) { EXPECT_TRUE(d.get_list("l").push(KelpValue::from_i64(1)).ok()); }},
        set_key(3, "meta", "x", 3),
        {2, [](KelpDocImpl& d) { EXPECT_TRUE(d.get_list("l").delete_(0, 1).ok()); }}},
       Frontiers(ID{3, 0})},
      {"the target's own change", {set_key(1, "tasks", "t1", 1), set_key(2, "meta", "x", 2)}, Frontiers(ID{1, 0})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob = snapshot_with_peer_one_ops_broken(c.edits);
    for (bool recording : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (recording ? ", recording" : ""));
      auto doc = KelpDocImpl::from_snapshot_public(blob);
      ASSERT_TRUE(doc.ok()) << doc.error().to_string();
      std::optional<EventMirror> mirror;
      if (recording) mirror.emplace(*doc);
      KelpValue shown = doc->get_deep_value();
      Result<void> moved = doc->checkout(c.target);
      ASSERT_FALSE(moved.ok());
      EXPECT_EQ(moved.error().kind(), KelpError::Kind::DecodeError) << moved.error().to_string();
      EXPECT_FALSE(doc->is_detached());
      EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
      EXPECT_EQ(doc->get_deep_value(), shown);
      EXPECT_TRUE(!mirror || mirror->triggers.empty());
      // Still attached at the latest version: edits commit on it.
      ASSERT_TRUE(map_set(*doc, "meta", "after", KelpValue::from_i64(1)).ok());
      doc->commit();
      EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
    }
  }
}

// Cuts the stored state record of `id` short.
std::function<void(KvStore&)> cut_state_record_of(const ContainerID& id) {
  return [id](KvStore& kv) {
    Bytes key(id.to_bytes());
    std::optional<Bytes> record = kv.get(key.view());
    ASSERT_TRUE(record);
    kv.set(key, Bytes::copy_from(record->view().first(record->size() - 3)));
  };
}

// A checkout that meets a state record that does not decode partway through
// its move (the tasks map moved first, then its child's record, changed or
// revived by the move, fails) is all or nothing whether events are
// recorded or not, and no event is built.
TEST(CheckoutTest, MoveMeetingARecordThatDoesNotDecodeChangesNothing) {
  struct Case {
    const char* name;
    // After the first commit; the checkout goes back to it.
    std::function<void(MapHandler& tasks, MapHandler& t0)> then;
    // Whether the move reads the child's record without events to build
    // (a revived child is read only for its event).
    bool read_without_events;
  };
  const Case cases[] = {
      {"the child changed",
       [](MapHandler& tasks, MapHandler& t0) {
         EXPECT_TRUE(tasks.insert("t1", KelpValue::from_i64(2)).ok());
         EXPECT_TRUE(t0.insert("title", KelpValue::from_text("new")).ok());
       },
       true},
      {"the child revived",
       [](MapHandler& tasks, MapHandler&) {
         EXPECT_TRUE(tasks.insert("t1", KelpValue::from_i64(2)).ok());
         EXPECT_TRUE(tasks.delete_("t0").ok());
       },
       false},
  };
  for (const Case& c : cases) {
    KelpDocImpl origin = doc_with_peer(1);
    MapHandler tasks = origin.get_map("tasks");
    auto t0 = tasks.insert_container("t0", MapHandler::new_detached());
    ASSERT_TRUE(t0.ok());
    ASSERT_TRUE(t0->insert("title", KelpValue::from_text("old")).ok());
    ASSERT_TRUE(tasks.insert("t1", KelpValue::from_i64(1)).ok());
    origin.commit();
    Frontiers first = origin.oplog_frontiers();
    c.then(tasks, *t0);
    origin.commit();
    std::vector<uint8_t> blob =
        testing::edit_snapshot(export_ok(origin, ExportMode::snapshot()), nullptr, cut_state_record_of(t0->id()));
    for (bool recording : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (recording ? ", recording" : ""));
      auto doc = KelpDocImpl::from_snapshot_public(blob);
      ASSERT_TRUE(doc.ok()) << doc.error().to_string();
      std::optional<EventMirror> mirror;
      if (recording) mirror.emplace(*doc);
      Result<void> moved = doc->checkout(first);
      const bool refused = recording || c.read_without_events;
      ASSERT_EQ(moved.ok(), !refused);
      if (!refused) continue;
      EXPECT_EQ(moved.error().kind(), KelpError::Kind::DecodeError);
      EXPECT_FALSE(doc->is_detached());
      EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
      EXPECT_EQ(doc->get_map("tasks").get_plain_value("t1"), KelpValue::from_i64(2));
      EXPECT_TRUE(!mirror || mirror->triggers.empty());
    }
  }
}

}  // namespace
}  // namespace kelp
