// The difference between versions, applying it through the handlers, and
// reverting to a version.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelp/internal/doc/commit_on_release.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/random_edits.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::styled_value;

// Random edits of nested maps, lists and texts under the roots "m", "l"
// and "t", one commit each; the versions they made.
std::vector<Frontiers> random_history(KelpDocImpl& doc, uint32_t seed, int steps) {
  testing::RandomEditor editor(seed);
  std::vector<Frontiers> versions = {doc.oplog_frontiers()};
  for (int step = 0; step < steps; ++step) {
    editor.edit(doc, step);
    doc.commit();
    versions.push_back(doc.oplog_frontiers());
  }
  return versions;
}

// The content at `f` with texts' styles.
KelpValue value_at(KelpDocImpl& doc, const Frontiers& f) {
  auto fork = doc.fork_at(f);
  EXPECT_TRUE(fork.ok());
  return fork.ok() ? styled_value(*fork) : KelpValue();
}

TEST(DocDiffTest, ADiffAppliedAtItsStartGivesItsEnd) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    KelpDocImpl doc = doc_with_peer(1);
    std::vector<Frontiers> versions = random_history(doc, seed, 40);
    std::mt19937 rng(seed);
    for (int round = 0; round < 8; ++round) {
      const Frontiers& a = versions[rng() % versions.size()];
      const Frontiers& b = versions[rng() % versions.size()];
      auto batch = doc.diff(a, b);
      ASSERT_TRUE(batch.ok());
      auto at_a = doc.fork_at(a);
      ASSERT_TRUE(at_a.ok());
      KelpDocImpl fork = std::move(at_a).value();
      fork.start_auto_commit();
      ContainerRemap remap;
      ASSERT_TRUE(fork.apply_diff(std::move(batch).value(), remap, false).ok());
      fork.commit();
      EXPECT_EQ(styled_value(fork), value_at(doc, b)) << "round " << round;
    }
    EXPECT_FALSE(doc.is_detached());
  }
}

TEST(DocDiffTest, RevertToGivesTheVersionAsOneNewChange) {
  const struct {
    uint32_t seed;
    size_t target;  // the version reverted to
  } cases[] = {{7, 12}, {8, 1}, {9, 25}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    KelpDocImpl doc = doc_with_peer(1);
    std::vector<Frontiers> versions = random_history(doc, c.seed, 30);
    KelpDocImpl replica = doc_with_peer(2);
    ASSERT_TRUE(replica.import_from_doc(doc).ok());
    const Frontiers& target = versions[c.target];
    KelpValue want = value_at(doc, target);
    VersionVector before = doc.oplog_vv();
    ASSERT_TRUE(doc.revert_to(target).ok());
    doc.commit();
    EXPECT_EQ(styled_value(doc), want);
    EXPECT_GT(doc.oplog_vv().end_of(1), before.end_of(1));  // new ops, history kept
    ASSERT_TRUE(replica.import_from_doc(doc).ok());
    EXPECT_EQ(styled_value(replica), want);
    // Back again: the revert itself can be reverted.
    ASSERT_TRUE(doc.revert_to(versions.back()).ok());
    doc.commit();
    EXPECT_EQ(styled_value(doc), value_at(doc, versions.back()));
    // Reverting to the version shown adds nothing.
    uint32_t pending = doc.get_pending_txn_len();
    ASSERT_TRUE(doc.revert_to(doc.state_frontiers()).ok());
    EXPECT_EQ(doc.get_pending_txn_len(), pending);
  }
}

TEST(DocDiffTest, DiffLeavesTheDocumentAsItWas) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<Frontiers> versions = random_history(doc, 3, 10);
  int events = 0;
  Subscription sub = doc.subscribe_all(
      std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent&) { ++events; }));
  // A diff of a version with itself is empty.
  auto same = doc.diff(versions[4], versions[4]);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->empty());
  // An unknown id fails before the open transaction is committed.
  ASSERT_TRUE(doc.get_map("m").insert("pending", KelpValue::from_i64(1)).ok());
  uint32_t pending = doc.get_pending_txn_len();
  auto unknown = doc.diff(versions[1], Frontiers(ID{99, 0}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), KelpError::Kind::FrontiersNotFound);
  EXPECT_EQ(doc.get_pending_txn_len(), pending);
  // Attached: still attached at the same version, a transaction open.
  doc.commit();
  Frontiers latest = doc.state_frontiers();
  events = 0;
  ASSERT_TRUE(doc.diff(versions[0], versions[9]).ok());
  EXPECT_FALSE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), latest);
  EXPECT_TRUE(doc.get_map("m").insert("after", KelpValue::from_i64(2)).ok());
  doc.commit();
  EXPECT_EQ(events, 1);  // the commit's, none from the diff
  // Detached: still detached at the same version.
  ASSERT_TRUE(doc.checkout(versions[5]).ok());
  events = 0;
  ASSERT_TRUE(doc.diff(versions[0], versions[9]).ok());
  EXPECT_TRUE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), versions[5]);
  EXPECT_EQ(events, 0);
  // A detached document cannot take the revert.
  auto revert = doc.revert_to(versions[1]);
  ASSERT_FALSE(revert.ok());
  EXPECT_EQ(revert.error().kind(), KelpError::Kind::EditWhenDetached);
}

TEST(DocDiffTest, AVersionBeforeAShallowStartIsRefusedUpFront) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<Frontiers> versions = random_history(doc, 5, 12);
  auto blob = doc.export_(ExportMode::shallow_snapshot(versions[8]));
  ASSERT_TRUE(blob.ok());
  auto shallow = KelpDocImpl::from_snapshot_public(*blob);
  ASSERT_TRUE(shallow.ok());
  KelpDocImpl s = std::move(shallow).value();
  Frontiers latest = s.state_frontiers();
  auto r = s.diff(versions[2], versions[10]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::SwitchToVersionBeforeShallowRoot);
  EXPECT_FALSE(s.is_detached());
  EXPECT_EQ(s.state_frontiers(), latest);
  EXPECT_TRUE(s.get_map("m").insert("x", KelpValue::from_i64(1)).ok());
  auto fine = s.diff(versions[9], versions[11]);
  EXPECT_TRUE(fine.ok());
}

// A batch of one container's diff.
DiffBatch one(const ContainerID& id, Diff diff) {
  DiffBatch b;
  b.cid_to_events.emplace(id, std::move(diff));
  b.order.push_back(id);
  return b;
}

ResolvedMapDelta set_entry(const char* key, ResolvedValue v) {
  ResolvedMapDelta d;
  d.updated.emplace(InternalString(key), ResolvedMapValue{std::move(v), IdLp{9, 9}});
  return d;
}

TEST(ApplyDiffTest, RecreatedChildrenAreReachedThroughTheRemap) {
  KelpDocImpl doc = doc_with_peer(1);
  const ContainerID root = ContainerID::new_root("m", ContainerType::Map);
  const ContainerID old_child = ContainerID::new_normal(ID{5, 3}, ContainerType::Map);
  // The child is named by the parent's diff, then by its own.
  DiffBatch b = one(root, Diff(set_entry("c", ResolvedValue(ResolvedChild{old_child, {}}))));
  b.cid_to_events.emplace(old_child, Diff(set_entry("x", ResolvedValue(KelpValue::from_i64(1)))));
  b.order.push_back(old_child);
  ContainerRemap remap;
  ASSERT_TRUE(doc.apply_diff(std::move(b), remap, false).ok());
  doc.commit();
  ASSERT_EQ(remap.size(), 1u);
  EXPECT_NE(remap.at(old_child), old_child);
  const KelpValue deep = doc.get_deep_value();
  EXPECT_EQ(*deep.get_by_key("m")->get_by_key("c")->get_by_key("x"), KelpValue::from_i64(1));

  // A chain a -> b -> c reaches c; a loop (a caller's map) still ends.
  const ContainerID a = ContainerID::new_normal(ID{6, 0}, ContainerType::Map);
  const ContainerID mid = ContainerID::new_normal(ID{6, 1}, ContainerType::Map);
  ContainerRemap chain{{a, mid}, {mid, remap.at(old_child)}};
  ASSERT_TRUE(doc.apply_diff(one(a, Diff(set_entry("y", ResolvedValue(KelpValue::from_i64(2))))), chain, false).ok());
  doc.commit();
  EXPECT_EQ(*doc.get_deep_value().get_by_key("m")->get_by_key("c")->get_by_key("y"), KelpValue::from_i64(2));
  ContainerRemap loop{{a, mid}, {mid, a}};
  auto looped = doc.apply_diff(one(a, Diff(ResolvedMapDelta{})), loop, false);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().kind(), KelpError::Kind::ContainersNotFound);
}

TEST(ApplyDiffTest, RefusalsNameWhatIsWrong) {
  KelpDocImpl doc = doc_with_peer(1);
  const ContainerID root = ContainerID::new_root("m", ContainerType::Map);
  const ContainerID x = ContainerID::new_normal(ID{7, 0}, ContainerType::Map);
  const ContainerID y = ContainerID::new_normal(ID{7, 1}, ContainerType::List);
  ContainerRemap remap;
  // Containers the document lacks: all listed, in batch order, after the
  // others were applied.
  DiffBatch b = one(x, Diff(ResolvedMapDelta{}));
  b.cid_to_events.emplace(root, Diff(set_entry("k", ResolvedValue(KelpValue::from_i64(1)))));
  b.order.push_back(root);
  b.cid_to_events.emplace(y, Diff(ListEventDiff()));
  b.order.push_back(y);
  auto missing = doc.apply_diff(std::move(b), remap, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), KelpError::Kind::ContainersNotFound);
  EXPECT_EQ(missing.error().debug_string(), KelpError::ContainersNotFound({x, y}).debug_string());
  doc.commit();
  EXPECT_EQ(*doc.get_deep_value().get_by_key("m")->get_by_key("k"), KelpValue::from_i64(1));
  // A diff of another kind than its container's.
  auto wrong = doc.apply_diff(one(root, Diff(ListEventDiff())), remap, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), KelpError::Kind::ArgErr);
  // A text diff is typed into the text.
  TextDeltaRope typed;
  typed.push_insert(StringSlice(std::string("hi")), {});
  auto text = doc.apply_diff(
      one(ContainerID::new_root("t", ContainerType::Text), Diff(TextEventDiff(std::move(typed)))), remap, false);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(doc.get_text("t").to_string(), "hi");
  // A container of a kind this engine lacks takes any diff as nothing.
  EXPECT_TRUE(
      doc.apply_diff(one(ContainerID::new_root("u", ContainerType::unknown(9)), Diff(UnknownEventDiff{})), remap, false)
          .ok());
}

TEST(ApplyUndoSpanTest, RevertsAPeersSpanAcrossMergedRemoteChanges) {
  KelpDocImpl a = doc_with_peer(1), b = doc_with_peer(2);
  ASSERT_TRUE(a.get_map("m").insert("x", KelpValue::from_i64(1)).ok());
  a.commit();
  ASSERT_TRUE(b.import_from_doc(a).ok());
  ASSERT_TRUE(b.get_map("m").insert("y", KelpValue::from_i64(2)).ok());
  b.commit();
  ASSERT_TRUE(a.import_from_doc(b).ok());
  ASSERT_TRUE(a.get_map("m").insert("z", KelpValue::from_i64(3)).ok());
  a.commit();
  // Peer 1's counters 0..2 lie in two nodes with b's change between them.
  std::vector<std::string> origins;
  Subscription sub = a.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>(
      [&](const ObserverEvent& e) { origins.emplace_back(e.doc_event->origin.as_str()); }));
  ContainerRemap remap;
  int hooked = 0;
  auto step = a.apply_undo_span(IdSpan(1, 0, 2), remap, std::nullopt, [&](const DiffBatch&) { ++hooked; });
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(hooked, 1);
  std::move(step).value().release();
  EXPECT_EQ(origins, std::vector<std::string>{"undo"});
  KelpValueMap want{{"y", KelpValue::from_i64(2)}};
  EXPECT_EQ(*a.get_deep_value().get_by_key("m"), KelpValue::from_map(std::move(want)));
  EXPECT_FALSE(a.is_detached());
  EXPECT_TRUE(a.is_auto_commit());
  // A span past the op log: refused, the document editable as before.
  auto past = a.apply_undo_span(IdSpan(1, 0, 50), remap, std::nullopt, nullptr);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), KelpError::Kind::UndoInvalidIdSpan);
  EXPECT_TRUE(a.get_map("m").insert("w", KelpValue::from_i64(4)).ok());
  // A detached document refuses it up front.
  ASSERT_TRUE(a.checkout(Frontiers(ID{1, 0})).ok());
  EXPECT_EQ(a.apply_undo_span(IdSpan(1, 0, 1), remap, std::nullopt, nullptr).error().kind(),
            KelpError::Kind::EditWhenDetached);
}

}  // namespace
}  // namespace kelp
