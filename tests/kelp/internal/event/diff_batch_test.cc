/*
 * Checks how a batch of per-container diffs is built from events, composed with a second batch and
 * transformed against one, and then the single-diff transform and emptiness checks by themselves.
 * Small builders turn literals into map, list and text diffs, event() wraps them into a document
 * event, and a batch takes its events by move. Results are read back through the batch's order
 * vector and its cid_to_events map, or through debug strings where a whole rope has to match.
 */
#include "kelp/internal/event/diff_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/event/diff_debug.h"

namespace kelp {
namespace {

const ContainerID kA = ContainerID::new_root("a", ContainerType::Map);
const ContainerID kB = ContainerID::new_root("b", ContainerType::List);
const ContainerID kC = ContainerID::new_root("c", ContainerType::Text);

Diff map_diff(std::vector<std::pair<const char*, int64_t>> entries) {
  ResolvedMapDelta d;
  for (auto [k, v] : entries) {
    // Both sides of a test get the same IdLp, so it can't decide which of two entries wins; only
    // the argument order or left_prior can.
    d.updated.emplace(InternalString(k), ResolvedMapValue{ResolvedValue(KelpValue::from_i64(v)), IdLp{1, 1}});
  }
  return Diff(std::move(d));
}

// Retain `at`, then insert `values`.
Diff list_insert(uint64_t at, std::vector<int64_t> values) {
  ListDeltaRope r;
  // A retain of 0 leaves no trace in the rope: the expected text for list_insert(0, {1}) starts
  // directly with the Replace item.
  r.push_retain(at, {});
  ListDeltaKind<KelpValue>::Value vs;
  for (int64_t v : values) vs.push(KelpValue::from_i64(v));
  r.push_insert(std::move(vs), {});
  return Diff(ListEventDiff(std::move(r)));
}

Diff text_insert(uint64_t at, const char* text) {
  TextDeltaRope r;
  r.push_retain(at, {});
  r.push_insert(StringSlice(std::string(text)), {});
  return Diff(TextEventDiff(std::move(r)));
}

DocEvent event(std::vector<std::pair<ContainerID, Diff>> diffs) {
  DocEvent e;
  // Binding by reference lets each diff be moved out of the by-value parameter, while the id is
  // copied.
  for (auto& [id, d] : diffs) e.container_diffs.push_back(TargetDiff{id, {}, std::move(d), {}});
  return e;
}

std::vector<std::string> keys(const DiffBatch& b, const ContainerID& id) {
  std::vector<std::string> out;
  // Both at() and std::get throw when the container is absent or holds another kind of diff, so a
  // wrong batch fails here instead of giving an empty list.
  for (const auto& [k, v] : std::get<ResolvedMapDelta>(b.cid_to_events.at(id)).updated) out.emplace_back(k.as_str());
  // Sorted so that the expected lists don't depend on the iteration order of the map.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiffBatchTest, BuildsFromEventsInOrder) {
  EXPECT_TRUE(DiffBatch(std::vector<DocEvent>{}).empty());
  std::vector<DocEvent> events;
  events.push_back(event({{kA, map_diff({{"k", 1}})}, {kB, list_insert(0, {1})}}));
  events.push_back(event({{kC, text_insert(0, "x")}}));
  DiffBatch b(std::move(events));
  EXPECT_EQ(b.order, (std::vector<ContainerID>{kA, kB, kC}));
  EXPECT_EQ(b.cid_to_events.size(), 3u);
  std::vector<DocEvent> twice;
  twice.push_back(event({{kA, map_diff({})}}));
  twice.push_back(event({{kA, map_diff({})}}));
  // Within one batch a container may appear only once: the constructor aborts instead of composing
  // the two diffs. The statement runs in a child process, so the move out of `twice` isn't seen by
  // this one.
  EXPECT_DEATH(DiffBatch(std::move(twice)), "named twice");
}

TEST(DiffBatchTest, ComposeKeepsPlacesAndAppendsNewContainers) {
  // {A} composed with {B, A}: order A, B; A's diffs composed, B's copied.
  std::vector<DocEvent> mine, theirs;
  mine.push_back(event({{kA, map_diff({{"k", 1}})}}));
  theirs.push_back(event({{kB, list_insert(0, {7})}, {kA, map_diff({{"k", 2}, {"j", 3}})}}));
  DiffBatch a(std::move(mine));
  const DiffBatch b(std::move(theirs));
  a.compose(b);
  EXPECT_EQ(a.order, (std::vector<ContainerID>{kA, kB}));
  EXPECT_EQ(keys(a, kA), (std::vector<std::string>{"j", "k"}));
  // The argument of compose() is the later side, so its 2 replaces the 1 under "k", while "j" is
  // simply added.
  EXPECT_EQ(std::get<KelpValue>(*std::get<ResolvedMapDelta>(a.cid_to_events.at(kA)).updated.at("k").value),
            KelpValue::from_i64(2));
  EXPECT_EQ(diff_debug_string(a.cid_to_events.at(kB)), diff_debug_string(b.cid_to_events.at(kB)));
  // Composing an empty batch changes nothing.
  std::string before = a.debug_string();
  a.compose(DiffBatch());
  EXPECT_EQ(a.debug_string(), before);
  // Two diffs of an unknown kind (from a newer peer) compose quietly.
  const ContainerID u = ContainerID::new_root("u", ContainerType::unknown(9));
  // The first call finds no entry and appends u to the order; the second finds one and has to
  // compose two unknown diffs.
  a.compose_one(u, Diff(UnknownEventDiff{}));
  a.compose_one(u, Diff(UnknownEventDiff{}));
  EXPECT_EQ(a.order.back(), u);
}

TEST(DiffBatchTest, TransformRewritesSharedContainersOnly) {
  struct Case {
    const char* name;
    bool left_prior;
    std::vector<std::string> want;
  };
  // Both sides wrote "k2". When the other side wins, that entry is dropped from a, leaving {"k1"};
  // with left_prior, a keeps its own 2 and both keys stay.
  const Case cases[] = {{"the other side wins", false, {"k1"}}, {"left prior keeps all", true, {"k1", "k2"}}};
  for (const Case& c : cases) {
    std::vector<DocEvent> mine, theirs;
    mine.push_back(event({{kA, map_diff({{"k1", 1}, {"k2", 2}})}, {kC, text_insert(0, "x")}}));
    theirs.push_back(event({{kA, map_diff({{"k2", 5}})}, {kB, list_insert(0, {1})}}));
    DiffBatch a(std::move(mine));
    a.transform(DiffBatch(std::move(theirs)), c.left_prior);
    EXPECT_EQ(keys(a, kA), c.want) << c.name;
    // B exists only in the other batch and is not added: transform adjusts a's diffs but does not
    // merge. C exists only in a and keeps its place.
    EXPECT_EQ(a.order, (std::vector<ContainerID>{kA, kC})) << c.name;
  }
  // A list diff against a text diff of the same container: untouched.
  std::vector<DocEvent> mine, theirs;
  mine.push_back(event({{kB, list_insert(0, {1})}}));
  theirs.push_back(event({{kB, text_insert(0, "ab")}}));
  DiffBatch a(std::move(mine));
  std::string before = a.debug_string();
  a.transform(DiffBatch(std::move(theirs)), false);
  EXPECT_EQ(a.debug_string(), before);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.cid_to_events.empty());
  // Comparing with a default batch shows that clear() leaves nothing behind in the printed form
  // either.
  EXPECT_EQ(a.debug_string(), DiffBatch().debug_string());
}

TEST(DiffTransformTest, SequencesMovePastTheOtherSidesInserts) {
  struct Case {
    const char* name;
    Diff a, b;
    bool left_prior;
    std::string want;
  };
  // Positions shift by the length of the inserts that go first. In the first row a's insert at 0
  // lands behind two concurrent values, so it gains Retain 2; in the text row the insert at 2
  // moves past "ab" to 2 + 2 = 4. With left_prior a's insert at the same position stays in front
  // and needs no retain.
  const Case cases[] = {
      {"a list insert after a concurrent one", list_insert(0, {1}), list_insert(0, {7, 8}), false,
       "List(DeltaRope [Retain { len: 2, attr: ListDeltaMeta { from_move: false } }, Replace { value: ArrayVec { vec: "
       "[I64(1)] }, "
       "attr: ListDeltaMeta { from_move: false }, delete: 0 }])"},
      {"left prior keeps a's insert first", list_insert(0, {1}), list_insert(0, {7, 8}), true,
       "List(DeltaRope [Replace { value: ArrayVec { vec: [I64(1)] }, attr: ListDeltaMeta { from_move: false }, delete: "
       "0 }])"},
      {"a text insert behind an earlier one", text_insert(2, "x"), text_insert(0, "ab"), false,
       "Text(DeltaRope [Retain { len: 4, attr: TextMeta({}) }, Replace { value: StringSlice { bytes: \"x\" }, attr: "
       "TextMeta({}), "
       "delete: 0 }])"},
      {"kinds that differ stay", list_insert(0, {1}), text_insert(0, "ab"), false,
       "List(DeltaRope [Replace { value: ArrayVec { vec: [I64(1)] }, attr: ListDeltaMeta { from_move: false }, delete: "
       "0 }])"},
      {"unknown stays", Diff(UnknownEventDiff{}), Diff(UnknownEventDiff{}), false, "Unknown"},
  };
  for (const Case& c : cases) {
    // diff_transform rewrites its first argument in place, so the const table row is copied first.
    Diff a = c.a;
    diff_transform(a, c.b, c.left_prior);
    EXPECT_EQ(diff_debug_string(a), c.want) << c.name;
  }
}

TEST(DiffTransformTest, EmptinessByKind) {
  EXPECT_TRUE(diff_is_empty(Diff(ListEventDiff())));
  EXPECT_TRUE(diff_is_empty(Diff(TextEventDiff())));
  EXPECT_TRUE(diff_is_empty(map_diff({})));
  EXPECT_TRUE(diff_is_empty(Diff(TreeDiff{})));
  // An unknown diff has no content that could be inspected and counts as empty.
  EXPECT_TRUE(diff_is_empty(Diff(UnknownEventDiff{})));
  EXPECT_FALSE(diff_is_empty(list_insert(0, {1})));
  EXPECT_FALSE(diff_is_empty(text_insert(0, "x")));
  EXPECT_FALSE(diff_is_empty(map_diff({{"k", 1}})));
  // Emptiness of a tree diff goes by its items, so a lone delete already makes it non-empty.
  EXPECT_FALSE(diff_is_empty(Diff(TreeDiff{{TreeDiffItem{TreeID{1, 0}, TreeDiffItem::Delete{}}}})));
}

}  // namespace
}  // namespace kelp
