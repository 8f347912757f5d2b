// The public undo manager and the public differences between versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/api/kelp.h"
#include "tests/kelp/api/public_doc.h"

namespace kelp {
namespace {

using testing::doc_of;

KelpValue tasks_of(const KelpDoc& doc) {
  auto deep = doc.get_deep_value();
  const KelpValue* t = deep->get_by_key("tasks");
  return t ? *t : KelpValue::from_map({});
}

TEST(KelpUndoManagerTest, UndoesAndRedoesLocalSteps) {
  KelpDoc doc = doc_of(1);
  KelpUndoManager undo(doc);
  std::vector<std::string> pushed;
  undo.set_on_push(KelpUndoManager::OnPush([&](KelpUndoOrRedo, CounterRange, const DiffEvent* e) {
    pushed.push_back(e ? std::to_string(e->events.size()) : "none");
    KelpUndoItemMeta m;
    m.value = KelpValue::from_i64(static_cast<int64_t>(pushed.size()));
    return m;
  }));
  ASSERT_TRUE(doc.get_map("tasks").insert("a", KelpValue::from_text("one")).ok());
  doc.commit();
  EXPECT_EQ(pushed, std::vector<std::string>{"1"});  // the commit's event, one container
  EXPECT_EQ(*undo.top_undo_value(), KelpValue::from_i64(1));
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(tasks_of(doc), KelpValue::from_map({}));
  EXPECT_EQ(pushed.back(), "none");  // the redo item
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(*tasks_of(doc).get_by_key("a"), KelpValue::from_text("one"));
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(doc.get_map("tasks").insert("n", KelpValue::from_i64(i)).ok());
    doc.commit();
  }
  EXPECT_EQ(undo.undo_count(), 100u);  // the public manager keeps 100 steps
  EXPECT_EQ(undo.peer(), 1u);
}

TEST(KelpDiffTest, DiffApplyAndRevertThroughThePublicFaces) {
  KelpDoc doc = doc_of(1);
  KelpMap tasks = doc.get_map("tasks");
  ASSERT_TRUE(tasks.insert("a", KelpValue::from_i64(1)).ok());
  auto child = tasks.insert_container("c", KelpMap::create());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("x", KelpValue::from_i64(2)).ok());
  doc.commit();
  Frontiers v1 = doc.oplog_frontiers();
  ASSERT_TRUE(tasks.delete_("a").ok());
  ASSERT_TRUE(doc.get_list("l").insert(0, KelpValue::from_i64(5)).ok());
  doc.commit();
  Frontiers v2 = doc.oplog_frontiers();

  auto batch = doc.diff(Frontiers(), v2);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->order.size(), 3u);  // tasks, its child, the list
  KelpDoc other = doc_of(2);
  ASSERT_TRUE(other.apply_diff(*std::move(batch)).ok());
  other.commit();
  EXPECT_EQ(*other.get_deep_value(), *doc.get_deep_value());

  ASSERT_TRUE(doc.revert_to(v1).ok());
  doc.commit();
  EXPECT_EQ(*tasks_of(doc).get_by_key("a"), KelpValue::from_i64(1));
  EXPECT_EQ(doc.get_deep_value()->get_by_key("l")->as_list().size(), 0u);

  EventDiffBatch b;
  EXPECT_FALSE(b.push(ContainerID::new_root("tasks", ContainerType::Map), EventDiff()).has_value());
  EXPECT_TRUE(b.push(ContainerID::new_root("tasks", ContainerType::Map), EventDiff()).has_value());
  EXPECT_EQ(b.order.size(), 1u);
  EXPECT_EQ(b.debug_string(), "EventDiffBatch { (cid:root-tasks:Map, Unknown) }");
}

}  // namespace
}  // namespace kelp
