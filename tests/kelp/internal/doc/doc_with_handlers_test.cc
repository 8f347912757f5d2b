// The document driven through its map handles, as the task store uses it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

// Adds task `id` (a child map with a title and a labels map) in one commit.
MapHandler add_task(KelpDocImpl& doc, const std::string& id, const std::string& title) {
  MapHandler tasks = doc.get_map("tasks");
  auto task = tasks.insert_container(id, MapHandler::new_detached());
  EXPECT_TRUE(task.ok());
  EXPECT_TRUE(task->insert("title", KelpValue::from_text(title)).ok());
  auto labels = task->insert_container("labels", MapHandler::new_detached());
  EXPECT_TRUE(labels.ok() && labels->insert("bug", KelpValue::from_bool(true)).ok());
  doc.commit_then_renew();
  return *task;
}

TEST(DocWithHandlersTest, FirstContainerOfPeerSevenIsZeroAtSeven) {
  KelpDocImpl doc = doc_with_peer(7);
  MapHandler task = add_task(doc, "t1", "first");
  EXPECT_EQ(task.id().to_string(), "cid:0@7:Map");
  EXPECT_EQ(doc.get_map("tasks").get_deep_value().value(), doc.get_deep_value().as_map().at("tasks"));
  // An equal value records nothing.
  uint32_t before = doc.get_pending_txn_len();
  ASSERT_TRUE(task.insert("title", KelpValue::from_text("first")).ok());
  EXPECT_EQ(doc.get_pending_txn_len(), before);
}

TEST(DocWithHandlersTest, TasksSurviveSnapshotAndUpdates) {
  KelpDocImpl a = doc_with_peer(1);
  add_task(a, "t1", "one");
  add_task(a, "t2", "two");
  auto b = KelpDocImpl::from_snapshot_public(export_ok(a, ExportMode::snapshot()));
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->set_peer_id(2).ok());
  VersionVector before = b->oplog_vv();
  add_task(*b, "t3", "three");
  auto got = b->get_map("tasks").get("t1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(a.import(export_ok(*b, ExportMode::updates(before))).ok());
  EXPECT_EQ(a.get_deep_value(), b->get_deep_value());
  EXPECT_EQ(a.get_map("tasks").len(), 3u);
  EXPECT_EQ(a.get_map("tasks").get_last_editor("t3"), std::optional<PeerID>(2));
}

TEST(DocWithHandlersTest, EventsReachSubscribersWithNoLockHeld) {
  KelpDocImpl a = doc_with_peer(1);
  std::vector<EventTrigger> triggers;
  std::vector<std::string> tasks_keys;
  Subscription sub =
      a.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
        triggers.push_back(e.doc_event->trigger);
        // The commit's event names the task it put under "tasks".
        for (const TargetDiff* d : e.diffs) {
          if (d->id.is_root() && d->id.name().as_str() == "tasks") {
            const auto* m = std::get_if<ResolvedMapDelta>(&d->diff);
            ASSERT_NE(m, nullptr);
            tasks_keys.push_back(m->updated.begin()->first.to_string());
          }
        }
        // Reading the document from the callback must not deadlock.
        EXPECT_FALSE(a.get_deep_value().is_null());
      }));
  add_task(a, "t1", "one");
  KelpDocImpl b = doc_with_peer(2);
  add_task(b, "t2", "two");
  ASSERT_TRUE(a.import(export_ok(b, ExportMode::updates(VersionVector()))).ok());
  EXPECT_EQ(triggers, (std::vector<EventTrigger>{EventTrigger::Local, EventTrigger::Import}));
  EXPECT_EQ(tasks_keys, (std::vector<std::string>{"t1", "t2"}));
}

TEST(DocWithHandlersTest, BatchImportCatchesUpOnce) {
  KelpDocImpl src = doc_with_peer(1);
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<VersionVector> after;
  for (int i = 0; i < 3; ++i) {
    VersionVector before = src.oplog_vv();
    add_task(src, "t" + std::to_string(i), "task");
    blobs.push_back(export_ok(src, ExportMode::updates(before)));
    after.push_back(src.oplog_vv());
  }
  std::vector<std::vector<uint8_t>> reversed(blobs.rbegin(), blobs.rend());
  KelpDocImpl dst = KelpDocImpl::new_public();
  int events = 0;
  Subscription sub = dst.subscribe_all(
      std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent&) { ++events; }));
  auto r = dst.import_batch(reversed);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(dst.is_detached());
  EXPECT_EQ(dst.get_deep_value(), src.get_deep_value());
  EXPECT_EQ(dst.oplog_vv(), src.oplog_vv());
  ASSERT_TRUE(r->pending.has_value());  // the later blobs waited for the first

  // A blob whose checksum is wrong does not stop the others (its body still
  // reads, so the ordering step takes it); its error is returned.
  KelpDocImpl other = KelpDocImpl::new_public();
  std::vector<std::vector<uint8_t>> with_bad = blobs;
  with_bad[1][kExportXxHashOffset] ^= 1;
  auto bad = other.import_batch(with_bad);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), KelpError::Kind::DecodeChecksumMismatchError);
  EXPECT_EQ(other.oplog_vv(), after[0]);  // the third waits for the second
  // A body that does not even frame stops the batch while it is ordered.
  KelpDocImpl unframed = KelpDocImpl::new_public();
  std::vector<std::vector<uint8_t>> cut = blobs;
  cut[1].resize(cut[1].size() - 1);
  auto stopped = unframed.import_batch(cut);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
  EXPECT_TRUE(unframed.oplog_vv().empty());
  // A blob under 22 bytes stops the batch before anything.
  KelpDocImpl third = KelpDocImpl::new_public();
  std::vector<std::vector<uint8_t>> short_one = {blobs[0], std::vector<uint8_t>(21, 0)};
  auto refused = third.import_batch(short_one);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(third.oplog_vv().empty());
  // Still editable after batches.
  EXPECT_TRUE(third.get_map("m").insert("k", KelpValue::from_bool(true)).ok());
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(DocWithHandlersTest, DeleteRootContainer) {
  KelpDocImpl doc = testing::doc_with_peer(1);
  ASSERT_TRUE(doc.get_map("meta").insert("a", KelpValue::from_i64(1)).ok());
  doc.delete_root_container(ContainerID::new_normal(ID{1, 0}, ContainerType::Map));  // not a root: nothing
  EXPECT_EQ(doc.get_map("meta").len(), 1u);
  ContainerID meta = ContainerID::new_root(InternalString("meta"), ContainerType::Map);
  doc.delete_root_container(meta);
  EXPECT_EQ(doc.get_map("meta").len(), 0u);
  EXPECT_TRUE(doc.config().is_deleted_root(meta));
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// Edits of a task map reach a document loaded from a snapshot, whose task
// maps are known only through the snapshot's records; and concurrent edits
// of one key from two devices settle on the same winner everywhere.
TEST(DocWithHandlersTest, ImportsIntoASnapshotLoadedDocument) {
  KelpDocImpl a = testing::doc_with_peer(1);
  add_task(a, "t1", "one");
  std::vector<uint8_t> snap = testing::export_ok(a, ExportMode::snapshot());
  std::vector<std::vector<uint8_t>> edits;
  for (PeerID device : {PeerID{5}, PeerID{6}}) {
    auto d = KelpDocImpl::from_snapshot_public(snap);
    ASSERT_TRUE(d.ok() && d->set_peer_id(device).ok());
    VersionVector before = d->oplog_vv();
    auto task = d->get_map("tasks").get_child_handler("t1");
    ASSERT_TRUE(task.ok());
    ASSERT_TRUE(task->as_map()->insert("title", KelpValue::from_text("by " + std::to_string(device))).ok());
    d->commit_then_renew();
    edits.push_back(testing::export_ok(*d, ExportMode::updates(before)));
  }
  KelpValue expected;
  for (bool reversed : {false, true}) {
    auto d = KelpDocImpl::from_snapshot_public(snap);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->import(edits[reversed ? 1 : 0]).ok());
    ASSERT_TRUE(d->import(edits[reversed ? 0 : 1]).ok());
    KelpValue v = d->get_deep_value();
    const KelpValue& title = v.as_map().at("tasks").as_map().at("t1").as_map().at("title");
    EXPECT_EQ(title, KelpValue::from_text("by 6"));  // same Lamport time: the greater peer wins
    if (reversed) {
      EXPECT_EQ(v, expected);
    }
    expected = v;
  }
  ASSERT_TRUE(a.import(edits[0]).ok());
  ASSERT_TRUE(a.import(edits[1]).ok());
  EXPECT_EQ(a.get_deep_value(), expected);
}

}  // namespace
}  // namespace kelp
