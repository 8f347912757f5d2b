// The public undo manager and the public differences between versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/api/kelp.h"
#include "tests/kelp/api/public_doc.h"

namespace kelp {
namespace {

using testing::doc_of;

// The pointer from get_by_key is read while deep still holds the value, and the result is returned
// as a copy. A missing key reads as an empty map, so a document without tasks and one whose tasks
// map is empty compare equal.
KelpValue tasks_of(const KelpDoc& doc) {
  auto deep = doc.get_deep_value();
  const KelpValue* t = deep->get_by_key("tasks");
  return t ? *t : KelpValue::from_map({});
}

TEST(KelpUndoManagerTest, UndoesAndRedoesLocalSteps) {
  KelpDoc doc = doc_of(1);
  KelpUndoManager undo(doc);
  std::vector<std::string> pushed;
  // The size is recorded before the item's value is made, so the value is the number of pushes so
  // far: the first item gets 1. The event pointer may be null, which is recorded as "none".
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
  // Each pass commits separately and so offers its own undo step. 120 passes go past the limit,
  // which makes the count below show the cap and not the number of commits.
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
  // At v1 tasks holds a = 1 and the child map with x = 2. By v2 the entry a is gone and the list l
  // holds 5.
  Frontiers v1 = doc.oplog_frontiers();
  ASSERT_TRUE(tasks.delete_("a").ok());
  ASSERT_TRUE(doc.get_list("l").insert(0, KelpValue::from_i64(5)).ok());
  doc.commit();
  Frontiers v2 = doc.oplog_frontiers();

  // Starting from the empty version, the diff describes the whole state at v2. The entry a was
  // added and removed in between, so it has no part in the result.
  auto batch = doc.diff(Frontiers(), v2);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->order.size(), 3u);  // tasks, its child, the list
  KelpDoc other = doc_of(2);
  // The batch is moved into apply_diff, so its order has to be checked before this call.
  ASSERT_TRUE(other.apply_diff(*std::move(batch)).ok());
  other.commit();
  EXPECT_EQ(*other.get_deep_value(), *doc.get_deep_value());

  ASSERT_TRUE(doc.revert_to(v1).ok());
  doc.commit();
  EXPECT_EQ(*tasks_of(doc).get_by_key("a"), KelpValue::from_i64(1));
  // Reverting empties the list but leaves its key in the deep value, so the lookup still finds a
  // list, now of size 0.
  EXPECT_EQ(doc.get_deep_value()->get_by_key("l")->as_list().size(), 0u);

  EventDiffBatch b;
  // push answers with an empty optional when it takes the entry. The second push of the same id
  // gets a value back instead, and the batch keeps one entry.
  EXPECT_FALSE(b.push(ContainerID::new_root("tasks", ContainerType::Map), EventDiff()).has_value());
  EXPECT_TRUE(b.push(ContainerID::new_root("tasks", ContainerType::Map), EventDiff()).has_value());
  EXPECT_EQ(b.order.size(), 1u);
  EXPECT_EQ(b.debug_string(), "EventDiffBatch { (cid:root-tasks:Map, Unknown) }");
}

// Texts with styles, at the root and inside a map, through the public diff,
// apply_diff, revert_to and undo.
TEST(KelpDiffTest, TextChangesSurviveThePublicDiffAndUndo) {
  KelpDoc doc = doc_of(1);
  KelpText root = doc.get_text("t");
  ASSERT_TRUE(root.insert(0, "hello world").ok());
  doc.commit();
  const Frontiers v1 = doc.oplog_frontiers();
  auto child = doc.get_map("tasks").insert_container("note", KelpContainer(KelpText::create()));
  ASSERT_TRUE(child.ok());
  KelpText note = *std::move(child).value().into_text();
  ASSERT_TRUE(note.insert(0, "ab€c").ok());
  // The range 1 to 3 covers "b€" when counted in characters. As byte offsets it would end inside
  // the euro sign, which takes bytes 2 to 4, so this text tells the two units apart.
  ASSERT_TRUE(note.mark(1, 3, "bold", KelpValue::from_bool(true)).ok());
  ASSERT_TRUE(root.mark(0, 5, "link", KelpValue::from_text("u")).ok());
  // Removing the space right after the linked "hello" leaves "helloworld", with the link ending
  // exactly where the deletion happened.
  ASSERT_TRUE(root.delete_(5, 1).ok());
  doc.commit();
  const Frontiers v2 = doc.oplog_frontiers();
  // Reads both texts with their styles. The note's value stays at its default when the map has no
  // note, so states from before the note existed can be compared too.
  auto styled = [](const KelpDoc& d) {
    KelpValue note_value;
    auto n = d.get_map("tasks").get("note");
    if (n && n->is_container()) note_value = n->container().as_text()->get_richtext_value();
    return std::make_pair(d.get_text("t").get_richtext_value(), note_value);
  };

  auto batch = doc.diff(v1, v2);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->order.size(), 3u);  // the root text, the map, the note
  auto at_v1 = doc.fork_at(v1);
  ASSERT_TRUE(at_v1.ok());
  ASSERT_TRUE(at_v1->apply_diff(*std::move(batch)).ok());
  at_v1->commit();
  EXPECT_EQ(styled(*at_v1), styled(doc));

  const auto before = styled(doc);
  ASSERT_TRUE(doc.revert_to(v1).ok());
  doc.commit();
  // A second fork is needed because at_v1 has already been moved on to the content of v2 by the
  // diff.
  auto fork_v1 = doc.fork_at(v1);
  ASSERT_TRUE(fork_v1.ok());
  EXPECT_EQ(styled(doc), styled(*fork_v1));
  EXPECT_EQ(doc.get_text("t").to_string(), "hello world");

  // Created only after the first revert is committed, so the revert to v2 is the step that undo
  // takes back. Undo then lands on the v1 content and redo on the v2 content.
  KelpUndoManager undo(doc);
  ASSERT_TRUE(doc.revert_to(v2).ok());
  doc.commit();
  EXPECT_EQ(styled(doc), before);
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(doc.get_text("t").to_string(), "hello world");
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(styled(doc), before);
}

}  // namespace
}  // namespace kelp
