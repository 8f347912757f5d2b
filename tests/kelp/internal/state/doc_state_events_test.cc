// Applying batches of diffs with and without recording, and the events the
// recorder makes of them.
#include <gtest/gtest.h>

#include "kelp/internal/state/doc_state.h"
#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::normal_map;
using test::root_map;

// Dereferences the parse result without a check, so the text must be valid JSON.
KelpValue json(std::string_view text) { return *KelpValue::from_json_text(text); }
KelpValue cv(const ContainerID& id) { return KelpValue::from_container(id); }
KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

// Members are initialised in the order they are declared, so `arena` and `config` have to stay
// above `state`, which is built from them. The local peer is 7.
struct Fixture {
  SharedArena arena;
  StateConfig config;
  DocState state{arena, config, std::make_shared<std::atomic<PeerID>>(7)};

  // Registers `child` under `parent`, as the op log does for imported ops.
  ContainerIdx child_of(const ContainerID& child, ContainerIdx parent) {
    ContainerIdx c = arena.register_container(child);
    // The parent link gives the child its depth. Without one, apply_diff would skip the child's
    // entry, as UnplacedEntryIsSkipped shows.
    arena.set_parent(c, parent);
    return c;
  }
};

// Builds one unresolved map entry. There are two ways to have no value: a MapValue whose value is
// nullopt is a deletion with its own lamport and peer, while nullopt in place of the whole
// MapValue takes the key out of the map and is accepted in a checkout only.
ContainerStateDiff map_entry(ContainerIdx c, std::vector<std::pair<const char*, std::optional<MapValue>>> kv,
                             DiffMode mode = DiffMode::Import) {
  MapDelta d;
  for (auto& [k, v] : kv) d.updated.emplace(InternalString(k), std::move(v));
  return ContainerStateDiff{StateDiff(std::move(d)), c, false, mode};
}

// `to` is the version the document has after the batch. Origin and trigger decide whether the
// recorder may merge the batch with its neighbours.
StateDiffBatch batch(std::vector<ContainerStateDiff> diffs, Frontiers to, const char* origin = "",
                     EventTrigger trigger = EventTrigger::Import) {
  return StateDiffBatch{std::move(to), std::move(diffs), InternalString(origin), trigger};
}

// (container, revive) of each recorded entry of the last pending batch.
std::vector<std::pair<ContainerIdx, bool>> last_pending(const DocState& s) {
  std::vector<std::pair<ContainerIdx, bool>> out;
  // back() must not be called on an empty list, so nothing pending gives an empty result.
  if (s.recorder().pending.empty()) return out;
  for (const ContainerStateDiff& d : s.recorder().pending.back().diffs) {
    // Recorded entries must already be resolved to a Diff and no longer hold the StateDiff that
    // was passed in. EXPECT is used since ASSERT cannot return from a function that gives back a
    // value.
    EXPECT_TRUE(std::holds_alternative<Diff>(d.diff));
    out.emplace_back(d.idx, d.revive);
  }
  return out;
}

std::vector<ContainerID> event_containers(const DocEvent& e) {
  std::vector<ContainerID> out;
  for (const TargetDiff& t : e.container_diffs) out.push_back(t.id);
  return out;
}

// A child map created by the import, with one value, set under a new key.
TEST(DocStateEventsTest, NewChildMapFollowsItsParent) {
  // Recording must not change what is applied, so the deep value and the frontiers are checked in
  // both rounds and the events only in the second.
  for (bool recording : {false, true}) {
    Fixture f;
    ContainerIdx root = f.arena.register_container(root_map("tasks"));
    ContainerIdx task = f.child_of(normal_map(7, 0), root);
    if (recording) f.state.start_recording();
    std::vector<ContainerStateDiff> diffs;
    // The child's entry is put before the parent's on purpose: apply_diff has to sort by depth
    // rather than rely on the order of the batch.
    diffs.push_back(map_entry(task, {{"title", MapValue{text("Write"), 2, 7}}}));
    diffs.push_back(map_entry(root, {{"T1", MapValue{cv(normal_map(7, 0)), 1, 7}}}));
    ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 1})), DiffMode::Import).ok());
    EXPECT_EQ(*f.state.get_deep_value(), json(R"({"tasks": {"T1": {"title": "Write"}}})"));
    EXPECT_EQ(f.state.frontiers(), Frontiers(ID{7, 1}));
    if (!recording) {
      EXPECT_TRUE(f.state.recorder().pending.empty());
      EXPECT_TRUE(f.state.take_events().empty());
      continue;
    }
    // The child's own entry comes out whole, right after its parent.
    EXPECT_EQ(last_pending(f.state), (std::vector<std::pair<ContainerIdx, bool>>{{root, false}, {task, false}}));
    std::vector<DocEvent> events = f.state.take_events();
    ASSERT_EQ(events.size(), 1u);
    // No version was set before recording began, so the event starts from the empty frontiers.
    EXPECT_EQ(events[0].from_version, Frontiers());
    EXPECT_EQ(events[0].to_version, Frontiers(ID{7, 1}));
    EXPECT_EQ(events[0].trigger, EventTrigger::Import);
    EXPECT_EQ(event_containers(events[0]), (std::vector<ContainerID>{root_map("tasks"), normal_map(7, 0)}));
    // Each step pairs a container with its place in the parent. A root has no parent and is listed
    // under its own name.
    ContainerPath task_path{{root_map("tasks"), Index::key("tasks")}, {normal_map(7, 0), Index::key("T1")}};
    EXPECT_EQ(events[0].container_diffs[1].path, task_path);
    // The parent's entry carries the child; the child's its whole content.
    const auto& parent = std::get<ResolvedMapDelta>(events[0].container_diffs[0].diff).updated;
    ASSERT_EQ(parent.size(), 1u);
    const ResolvedMapValue& t1 = parent.at(InternalString("T1"));
    EXPECT_EQ(std::get<ResolvedChild>(*t1.value).idx, task);
    // MapValue takes lamport then peer (1, 7), while IdLp takes peer then lamport.
    EXPECT_EQ(t1.idlp, (IdLp{7, 1}));
    const auto& child = std::get<ResolvedMapDelta>(events[0].container_diffs[1].diff).updated;
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(std::get<KelpValue>(*child.at(InternalString("title")).value), text("Write"));
    // Taking the events empties the recorder, so a second call finds nothing.
    EXPECT_TRUE(f.state.take_events().empty());
  }
}

// Entries of one depth apply in the batch's order, parents before them
// whatever their place: the later write to a key is the one kept.
TEST(DocStateEventsTest, EntriesOfOneDepthKeepTheirOrder) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("tasks"));
  ContainerIdx task = f.child_of(normal_map(7, 0), root);
  std::vector<ContainerStateDiff> diffs;
  // Both writes to "title" carry lamport 2 and peer 7, so the stamps cannot decide between them.
  // "Write" wins just because it is applied second; an unstable sort by depth could leave "Draft"
  // instead.
  diffs.push_back(map_entry(task, {{"title", MapValue{text("Draft"), 2, 7}}}));
  diffs.push_back(map_entry(root, {{"T1", MapValue{cv(normal_map(7, 0)), 1, 7}}}));
  diffs.push_back(map_entry(task, {{"title", MapValue{text("Write"), 2, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 2})), DiffMode::Import).ok());
  EXPECT_EQ(*f.state.get_deep_value(), json(R"({"tasks": {"T1": {"title": "Write"}}})"));
}

// A container that already has content, put into a parent by a batch that
// has no entry of its own for it, is re-emitted whole; so are its children,
// one layer further down. An empty one adds nothing.
TEST(DocStateEventsTest, ContainerBroughtIntoViewIsRevived) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerID a = normal_map(7, 0), b = normal_map(7, 1), empty = normal_map(7, 2);
  // The arena links place all three below the root, so their entries can be applied although no
  // map value leads to them yet.
  ContainerIdx ai = f.child_of(a, root);
  ContainerIdx bi = f.child_of(b, ai);
  ContainerIdx ei = f.child_of(empty, root);
  // `a` holds `b`, `b` holds a value; neither is reachable from the root yet.
  std::vector<ContainerStateDiff> setup;
  setup.push_back(map_entry(ai, {{"b", MapValue{cv(b), 1, 7}}}));
  setup.push_back(map_entry(bi, {{"x", MapValue{KelpValue::from_i64(1), 2, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(setup), Frontiers(ID{7, 2})), DiffMode::Import).ok());
  // Gives `empty` a state without entries, so that it is tested as an empty container and not as
  // one without any state.
  ASSERT_TRUE(f.state.store().get_or_create_mut(ei).ok());

  // Recording starts after the setup, so the contents of `a` and `b` can reach the event only by
  // being revived.
  f.state.start_recording();
  std::vector<ContainerStateDiff> diffs;
  // "z" names a container nothing created: no place in the arena, no state.
  diffs.push_back(map_entry(
      root,
      {{"a", MapValue{cv(a), 3, 7}}, {"e", MapValue{cv(empty), 3, 8}}, {"z", MapValue{cv(normal_map(9, 9)), 3, 9}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 3})), DiffMode::Import).ok());
  // The walk goes root, then `a` from the new entry, then `b` from the contents of `a`. "e" is
  // empty and "z" has no state, so neither gets an entry.
  EXPECT_EQ(last_pending(f.state), (std::vector<std::pair<ContainerIdx, bool>>{{root, false}, {ai, true}, {bi, true}}));
  for (const ContainerStateDiff& d : f.state.recorder().pending.back().diffs) {
    if (d.revive) {
      // Revived entries are marked as a checkout even though the batch itself is an import.
      EXPECT_EQ(d.mode, DiffMode::Checkout);
    }
  }
  std::vector<DocEvent> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(event_containers(events[0]), (std::vector<ContainerID>{root_map("r"), a, b}));
  // The event starts at the version reached by the setup, which was applied before recording.
  EXPECT_EQ(events[0].from_version, Frontiers(ID{7, 2}));
}

// Crafted children that hold each other are re-emitted once each.
TEST(DocStateEventsTest, RevivalEndsOnChildrenHoldingEachOther) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerID a = normal_map(7, 0), b = normal_map(7, 1);
  ContainerIdx ai = f.child_of(a, root);
  ContainerIdx bi = f.child_of(b, ai);
  std::vector<ContainerStateDiff> setup;
  setup.push_back(map_entry(ai, {{"b", MapValue{cv(b), 1, 7}}}));
  // Closes the ring: `b` now names `a`, which already names `b`.
  setup.push_back(map_entry(bi, {{"a", MapValue{cv(a), 2, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(setup), Frontiers(ID{7, 2})), DiffMode::Import).ok());
  f.state.start_recording();
  std::vector<ContainerStateDiff> diffs;
  diffs.push_back(map_entry(root, {{"a", MapValue{cv(a), 3, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 3})), DiffMode::Import).ok());
  // Reviving `b` leads back to `a`, which must be neither added again nor followed; otherwise the
  // walk would have no end.
  EXPECT_EQ(last_pending(f.state), (std::vector<std::pair<ContainerIdx, bool>>{{root, false}, {ai, true}, {bi, true}}));
}

TEST(DocStateEventsTest, UnplacedEntryIsSkipped) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerIdx dangling = f.arena.register_container(normal_map(9, 9));  // no parent, no depth
  f.state.start_recording();
  std::vector<ContainerStateDiff> diffs;
  diffs.push_back(map_entry(dangling, {{"x", MapValue{text("lost"), 1, 9}}}));
  diffs.push_back(map_entry(root, {{"k", MapValue{text("v"), 1, 7}}}));
  // An entry without a place is no error: the batch succeeds and the root's entry is still
  // applied.
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 0})), DiffMode::Import).ok());
  EXPECT_EQ(*f.state.get_deep_value(), json(R"({"r": {"k": "v"}})"));
  auto s = f.state.store().get_container(dangling);
  ASSERT_TRUE(s.ok());
  // The lookup succeeds with a null pointer, so the skipped entry has not created a state on the
  // way.
  EXPECT_EQ(*s, nullptr);
  EXPECT_EQ(last_pending(f.state), (std::vector<std::pair<ContainerIdx, bool>>{{root, false}}));
}

TEST(DocStateEventsTest, BatchesMergeByOriginAndTrigger) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerIdx other = f.arena.register_container(root_map("s"));
  // Set before recording starts, so that the first event has a known version to start from.
  f.state.set_frontiers(Frontiers(ID{7, 0}));
  f.state.start_recording();
  // Applies a batch with one write and passes the same mode to the entry and to apply_diff. Each
  // call uses a higher lamport than the one before.
  auto set = [&](ContainerIdx c, const char* key, Lamport lamp, Frontiers to, const char* origin, EventTrigger t,
                 DiffMode mode) {
    std::vector<ContainerStateDiff> diffs;
    diffs.push_back(map_entry(c, {{key, MapValue{text("v"), lamp, 7}}}, mode));
    ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), std::move(to), origin, t), mode).ok());
  };
  set(root, "a", 1, Frontiers(ID{7, 1}), "", EventTrigger::Import, DiffMode::Import);
  set(root, "b", 2, Frontiers(ID{7, 2}), "", EventTrigger::Import, DiffMode::Import);
  set(other, "c", 3, Frontiers(ID{7, 3}), "", EventTrigger::Import, DiffMode::Import);
  set(root, "d", 4, Frontiers(ID{7, 4}), "", EventTrigger::Checkout, DiffMode::Checkout);
  set(root, "e", 5, Frontiers(ID{7, 5}), "sync", EventTrigger::Checkout, DiffMode::Checkout);
  std::vector<DocEvent> events = f.state.take_events();
  // Five batches give three events. "a", "b" and "c" share an empty origin and the import trigger;
  // "d" differs in its trigger, and "e" has the trigger of "d" but the origin "sync".
  ASSERT_EQ(events.size(), 3u);
  // One event for the three imports: each container once.
  EXPECT_EQ(events[0].from_version, Frontiers(ID{7, 0}));
  // A merged event runs from the version before its first batch to the version of its last one,
  // here 0 to 3.
  EXPECT_EQ(events[0].to_version, Frontiers(ID{7, 3}));
  EXPECT_EQ(event_containers(events[0]), (std::vector<ContainerID>{root_map("r"), root_map("s")}));
  EXPECT_EQ(std::get<ResolvedMapDelta>(events[0].container_diffs[0].diff).updated.size(), 2u);  // a and b
  EXPECT_EQ(events[1].trigger, EventTrigger::Checkout);
  // Events join up: this one starts where the merged one ended.
  EXPECT_EQ(events[1].from_version, Frontiers(ID{7, 3}));
  EXPECT_EQ(events[2].origin, InternalString("sync"));
  EXPECT_EQ(events[2].to_version, Frontiers(ID{7, 5}));

  // A local commit's batch is recorded with the transaction's origin.
  f.state.start_txn(InternalString("edit"), EventTrigger::Local);
  std::vector<ContainerStateDiff> local;
  // A local entry comes as an already resolved Diff, here an empty one, unlike the StateDiff
  // entries built by map_entry.
  local.push_back(ContainerStateDiff{Diff(ResolvedMapDelta{}), root, false, DiffMode::Linear});
  f.state.commit_txn(Frontiers(ID{7, 6}), batch(std::move(local), Frontiers(ID{7, 6}), "edit", EventTrigger::Local));
  events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger, EventTrigger::Local);
  // The commit moves on from version 5, where the last applied batch left the document, even
  // though the events were taken in between.
  EXPECT_EQ(events[0].from_version, Frontiers(ID{7, 5}));

  // From here on batches still have to apply, as `set` asserts, but they leave no events.
  f.state.stop_recording();
  EXPECT_FALSE(f.state.is_recording());
  set(root, "f", 7, Frontiers(ID{7, 7}), "", EventTrigger::Import, DiffMode::Import);
  EXPECT_TRUE(f.state.take_events().empty());
}

// Both batches have the same origin and trigger, so they become one event. By its end the child is
// gone, and its entry from the first batch must be dropped while the root's stays.
TEST(DocStateEventsTest, ContainerDeletedInTheSameEventIsLeftOut) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  ContainerIdx child = f.child_of(normal_map(7, 0), root);
  f.state.start_recording();
  std::vector<ContainerStateDiff> diffs;
  diffs.push_back(map_entry(root, {{"c", MapValue{cv(normal_map(7, 0)), 1, 7}}}));
  diffs.push_back(map_entry(child, {{"x", MapValue{text("v"), 2, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 1})), DiffMode::Import).ok());
  diffs.clear();
  // A deletion with lamport 3, which beats the write of the child at lamport 1.
  diffs.push_back(map_entry(root, {{"c", MapValue{std::nullopt, 3, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 2})), DiffMode::Import).ok());
  std::vector<DocEvent> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(event_containers(events[0]), (std::vector<ContainerID>{root_map("r")}));
  EXPECT_TRUE(f.state.is_deleted(child));
}

TEST(DocStateEventsTest, CheckoutRemovesKeysOutright) {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  std::vector<ContainerStateDiff> diffs;
  diffs.push_back(map_entry(root, {{"a", MapValue{text("v"), 1, 7}}, {"b", MapValue{text("w"), 1, 7}}}));
  ASSERT_TRUE(f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 1})), DiffMode::Import).ok());
  f.state.start_recording();
  diffs.clear();
  // nullopt in place of the whole MapValue asks for the key to be removed with no trace, which
  // needs the Checkout mode on the entry.
  diffs.push_back(map_entry(root, {{"a", std::nullopt}}, DiffMode::Checkout));
  ASSERT_TRUE(
      f.state.apply_diff(batch(std::move(diffs), Frontiers(ID{7, 0}), "", EventTrigger::Checkout), DiffMode::Checkout)
          .ok());
  auto s = f.state.store().get_container(root);
  ASSERT_TRUE(s.ok() && *s);
  const MapState* m = *(*s)->as_map();
  EXPECT_EQ(m->get("a"), nullptr);  // gone, not a tombstone
  // Only "b" is left to be counted.
  EXPECT_EQ(m->size(), 1u);
  std::vector<DocEvent> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  const ResolvedMapValue& a =
      std::get<ResolvedMapDelta>(events[0].container_diffs[0].diff).updated.at(InternalString("a"));
  EXPECT_FALSE(a.value);
  // A key that was removed outright has no write to name, so the event carries peer 0 and the
  // largest 32-bit lamport, 2^32 - 1.
  EXPECT_EQ(a.idlp, (IdLp{0, 4294967295u}));
}

// Even an empty batch must be refused while a transaction is open.
void apply_in_txn() {
  Fixture f;
  f.state.start_txn();
  (void)f.state.apply_diff(batch({}, Frontiers()), DiffMode::Import);
}

// The two batches differ in their trigger, so they cannot be merged. Calling record_diff directly
// leaves out the pre_txn call that would close the first one, and the second has to stop the
// program.
void record_two_triggers() {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  f.state.start_recording();
  std::vector<ContainerStateDiff> first;
  first.push_back(ContainerStateDiff{Diff(ResolvedMapDelta{}), root, false, DiffMode::Import});
  f.state.record_diff(batch(std::move(first), Frontiers()));
  std::vector<ContainerStateDiff> second;
  second.push_back(ContainerStateDiff{Diff(ResolvedMapDelta{}), root, false, DiffMode::Checkout});
  f.state.record_diff(batch(std::move(second), Frontiers(), "", EventTrigger::Checkout));
}

// The entry keeps the default Import mode, in which a key may be deleted by a stamped write but
// not removed outright.
void remove_key_in_import() {
  Fixture f;
  ContainerIdx root = f.arena.register_container(root_map("r"));
  std::vector<ContainerStateDiff> d;
  d.push_back(map_entry(root, {{"a", std::nullopt}}));
  (void)f.state.apply_diff(batch(std::move(d), Frontiers()), DiffMode::Import);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what that
// process prints on stderr. Each helper builds its own fixture, so nothing is shared with the
// parent process.
TEST(DocStateEventsDeathTest, BrokenInvariantsStop) {
  EXPECT_DEATH(apply_in_txn(), "apply_diff should not be called in a transaction");
  EXPECT_DEATH(record_two_triggers(), "should call pre_txn before record_diff");
  EXPECT_DEATH(remove_key_in_import(), "can only be removed by a checkout");
}

}  // namespace
}  // namespace kelp
