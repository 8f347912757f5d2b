/*
 * Checks the two-level bookkeeping behind undo and redo: items sit in segments, and each segment
 * carries a batch of the remote changes that arrived after its items. Tests drive a stack through
 * push, compose_remote_event and pop or pop_front, then read segments() to see where items and
 * changes landed. Order matters throughout, because a remote change is recorded only while the
 * stack holds an item, and one recorded between two pushes normally makes the second push open a
 * new segment. Small helpers build map changes and flatten the results into values that can be
 * compared.
 */
#include "kelp/internal/undo/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace kelp {
namespace {

const ContainerID kA = ContainerID::new_root("a", ContainerType::Map);
const ContainerID kB = ContainerID::new_root("b", ContainerType::Map);
using CidSet = std::unordered_set<ContainerID, ContainerIDHash>;

UndoItemMeta meta(int64_t v) {
  UndoItemMeta m;
  m.set_value(KelpValue::from_i64(v));
  return m;
}

// A remote change writing `key` of map `id`.
TargetDiff remote(const ContainerID& id, const char* key, int64_t v) {
  ResolvedMapDelta d;
  d.updated.emplace(InternalString(key), ResolvedMapValue{ResolvedValue(KelpValue::from_i64(v)), IdLp{2, 1}});
  return TargetDiff{id, {}, Diff(std::move(d)), {}};
}

// Flattens the items of all segments, oldest first, so the result doesn't show where one segment
// ends. Tests that care about the split check segments().size() as well.
std::vector<std::pair<Counter, Counter>> spans(const Stack& s) {
  std::vector<std::pair<Counter, Counter>> out;
  for (const StackSegment& seg : s.segments()) {
    for (const StackItem& item : seg.items) out.emplace_back(item.span.start, item.span.end);
  }
  return out;
}

// Counts distinct keys, not changes, and gives 0 for a container the batch doesn't mention. The
// entry must hold a map delta, since std::get accepts nothing else here.
size_t keys_of(const SharedDiffBatch& b, const ContainerID& id) {
  auto it = b->value.cid_to_events.find(id);
  return it == b->value.cid_to_events.end() ? 0 : std::get<ResolvedMapDelta>(it->second).updated.size();
}

TEST(UndoStackTest, NewStackHasOneEmptySegment) {
  Stack s;
  ASSERT_EQ(s.segments().size(), 1u);
  EXPECT_TRUE(s.segments()[0].items.empty());
  EXPECT_EQ(s.size(), 0u);
  // Bound by reference on purpose: a copy of the shared pointer would itself raise use_count to 2.
  const SharedDiffBatch& batch = s.segments()[0].remote_diff;
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch.use_count(), 1);
  EXPECT_TRUE(batch->value.empty());
  EXPECT_TRUE(batch->mu.try_lock());
  batch->mu.unlock();
  EXPECT_EQ(s.debug_string(), "Stack { stack: [([], DiffBatch { cid_to_events: {}, order: [] })], size: 0 }");
}

TEST(UndoStackTest, TwoStacksShareNothing) {
  Stack undo, redo;
  // The push has to come first: an empty stack drops remote changes, and then redo's empty batch
  // would prove nothing about sharing.
  undo.push({0, 1}, meta(0), false, nullptr);
  TargetDiff r = remote(kA, "k", 1);
  undo.compose_remote_event({&r, 1});
  EXPECT_TRUE(redo.segments()[0].remote_diff->value.empty());
  EXPECT_NE(undo.segments()[0].remote_diff, redo.segments()[0].remote_diff);
}

TEST(UndoStackTest, PushMergesAdjacentSpansOfOneSegment) {
  struct Case {
    const char* name;
    bool can_merge;
    CounterRange second;
    bool remote_between;  // a remote change to A arrives between the pushes
    const CidSet* group;  // an open group's containers
    std::vector<std::pair<Counter, Counter>> want;
    size_t segments;
  };
  // The cases store pointers to these sets, so the sets must outlive the table.
  const CidSet only_a{kA};
  const CidSet only_b{kB};
  const Case cases[] = {
      {"adjacent spans merge", true, {3, 5}, false, nullptr, {{0, 5}}, 1},
      {"a gap keeps two items", true, {4, 5}, false, nullptr, {{0, 3}, {4, 5}}, 1},
      {"no merge when not asked", false, {3, 5}, false, nullptr, {{0, 3}, {3, 5}}, 1},
      {"a remote change opens a segment", true, {3, 5}, true, nullptr, {{0, 3}, {3, 5}}, 2},
      {"a group splits on its own containers", true, {3, 5}, true, &only_a, {{0, 3}, {3, 5}}, 2},
      {"a group merges over other containers", true, {3, 5}, true, &only_b, {{0, 5}}, 1},
  };
  for (const Case& c : cases) {
    Stack s;
    s.push({0, 3}, meta(1), c.can_merge, c.group);
    if (c.remote_between) {
      TargetDiff r = remote(kA, "k", 1);
      s.compose_remote_event({&r, 1});
    }
    s.push(c.second, meta(2), c.can_merge, c.group);
    EXPECT_EQ(spans(s), c.want) << c.name;
    EXPECT_EQ(s.size(), c.want.size()) << c.name;
    EXPECT_EQ(s.segments().size(), c.segments) << c.name;
    // A merged item keeps the meta of the first push, so one remaining item means 1. Otherwise the
    // second push is on top with 2.
    EXPECT_EQ(s.top_meta()->value, KelpValue::from_i64(c.want.size() == 1 ? 1 : 2)) << c.name;
  }
}

TEST(UndoStackTest, RemoteChangesWhileEmptyAreNotKept) {
  Stack s;
  TargetDiff r = remote(kA, "k", 1);
  s.compose_remote_event({&r, 1});
  EXPECT_TRUE(s.segments()[0].remote_diff->value.empty());
  // Transforming the empty batch of an empty stack must be harmless and add no item.
  s.transform_last_batch(DiffBatch());
  EXPECT_EQ(s.size(), 0u);
}

TEST(UndoStackTest, PopHandsOlderSegmentsTheLaterChanges) {
  // Segments [x] with R1 and [y] with R2: y comes back with R2, then x with
  // R1 composed with R2.
  Stack s;
  s.push({0, 1}, meta(1), false, nullptr);
  TargetDiff r1 = remote(kA, "one", 1);
  s.compose_remote_event({&r1, 1});
  s.push({1, 2}, meta(2), false, nullptr);
  // Writes kA again under another key and adds kB, so the composed batch must join keys within a
  // container as well as containers.
  TargetDiff r2[] = {remote(kA, "two", 2), remote(kB, "b", 3)};
  s.compose_remote_event(r2);
  ASSERT_EQ(s.segments().size(), 2u);

  auto y = s.pop();
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->first.span.start, 1);
  EXPECT_EQ(keys_of(y->second, kA), 1u);
  // y's segment is left empty, so this pop steps back over it and must carry R2 along. For kA,
  // "one" and "two" give 2 keys, where y saw only "two".
  auto x = s.pop();
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->first.span.start, 0);
  EXPECT_EQ(keys_of(x->second, kA), 2u);
  EXPECT_EQ(keys_of(x->second, kB), 1u);
  // kA was changed in both R1 and R2 but is listed once, at its first place.
  EXPECT_EQ(x->second->value.order, (std::vector<ContainerID>{kA, kB}));
  EXPECT_EQ(s.segments().size(), 1u);
  // Empty now: a pop clears the last batch and finds nothing.
  EXPECT_FALSE(s.pop().has_value());
  EXPECT_TRUE(s.segments()[0].remote_diff->value.empty());
  EXPECT_EQ(s.size(), 0u);
}

TEST(UndoStackTest, PopFrontKeepsTheLimit) {
  // With a limit of 0 every pushed item is dropped again; the stack stays
  // usable.
  Stack s;
  for (int i = 0; i < 3; ++i) {
    s.push({i, i + 1}, meta(i), false, nullptr);
    TargetDiff r = remote(kA, "k", i);
    s.compose_remote_event({&r, 1});
    // The remote change came while the item was present, so the batch is filled. Removing the last
    // item must empty that batch too, yet leave the segment for the next push.
    s.pop_front();
    EXPECT_EQ(s.size(), 0u);
    ASSERT_EQ(s.segments().size(), 1u);
    EXPECT_TRUE(s.segments()[0].items.empty());
    EXPECT_TRUE(s.segments()[0].remote_diff->value.empty());
  }
  // Dropping the oldest of several keeps the rest, and an emptied front
  // segment goes.
  s.push({0, 1}, meta(0), false, nullptr);
  TargetDiff r = remote(kA, "k", 1);
  s.compose_remote_event({&r, 1});
  // Opens a second segment because of the remote change before it; {5, 6} then joins that segment.
  // Removing {0, 1} therefore takes three items in two segments to two items in one.
  s.push({1, 2}, meta(1), false, nullptr);
  s.push({5, 6}, meta(2), false, nullptr);
  s.pop_front();
  EXPECT_EQ(spans(s), (std::vector<std::pair<Counter, Counter>>{{1, 2}, {5, 6}}));
  EXPECT_EQ(s.segments().size(), 1u);
  EXPECT_EQ(s.size(), 2u);
}

TEST(UndoStackTest, TopMetaLooksPastAnEmptyNewestSegment) {
  Stack s;
  s.push({0, 1}, meta(7), false, nullptr);
  TargetDiff r = remote(kA, "k", 1);
  s.compose_remote_event({&r, 1});
  s.push({1, 2}, meta(8), false, nullptr);
  ASSERT_TRUE(s.pop().has_value());  // the newest segment is empty now
  EXPECT_EQ(s.top_meta()->value, KelpValue::from_i64(7));
  s.set_top_meta(meta(9));  // does not look past it
  EXPECT_EQ(s.top_meta()->value, KelpValue::from_i64(7));
  Stack empty;
  EXPECT_FALSE(empty.top_meta().has_value());
}

TEST(UndoStackTest, TransformLastBatchDropsWhatTheRevertWrote) {
  Stack s;
  s.push({0, 1}, meta(0), false, nullptr);
  TargetDiff r[] = {remote(kA, "k", 1), remote(kA, "j", 2)};
  s.compose_remote_event(r);
  DiffBatch revert;
  ResolvedMapDelta d;
  // Only the key matters to the outcome: the batch holds "k" and "j", the revert writes "k", so
  // just "j" is left and the count is 1.
  d.updated.emplace(InternalString("k"), ResolvedMapValue{ResolvedValue(KelpValue()), IdLp{1, 9}});
  revert.cid_to_events.emplace(kA, Diff(std::move(d)));
  revert.order.push_back(kA);
  s.transform_last_batch(revert);
  EXPECT_EQ(keys_of(s.segments().back().remote_diff, kA), 1u);
}

TEST(UndoStackTest, ClearGivesAFreshBatch) {
  Stack s;
  // Holding the old batch keeps its address in use, so the final inequality can't be fooled by a
  // new batch allocated at the same place.
  SharedDiffBatch old = s.segments()[0].remote_diff;
  s.push({0, 1}, meta(0), false, nullptr);
  TargetDiff r = remote(kA, "k", 1);
  s.compose_remote_event({&r, 1});
  s.push({1, 2}, meta(0), false, nullptr);
  s.clear();
  ASSERT_EQ(s.segments().size(), 1u);
  EXPECT_TRUE(s.segments()[0].items.empty());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_NE(s.segments()[0].remote_diff, old);
}

TEST(UndoItemMetaTest, CursorsKeepWhereTheyStood) {
  UndoItemMeta m;
  EXPECT_EQ(m.debug_string(), "UndoItemMeta { value: Null, cursors: [] }");
  Cursor c{ID{1, 2}, ContainerID::new_root("t", ContainerType::Text), Side::Left, 4};
  m.add_cursor(c);
  ASSERT_EQ(m.cursors.size(), 1u);
  EXPECT_EQ(m.cursors[0].cursor, c);
  // The absolute position is taken from the cursor's own offset and side, here 4 and Left, when it
  // is added.
  EXPECT_EQ(m.cursors[0].pos, (AbsolutePosition{4, Side::Left}));
  // Changing the copy's value must leave the original's null.
  UndoItemMeta copy = m;
  copy.set_value(KelpValue::from_i64(1));
  EXPECT_TRUE(m.value.is_null());
}

}  // namespace
}  // namespace kelp
