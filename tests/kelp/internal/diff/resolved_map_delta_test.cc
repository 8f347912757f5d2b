/*
 * Exercises the merging of map deltas, whose entries carry a peer and a lamport, and the chaining
 * of event diffs of one kind. Two rules stand side by side: ResolvedMapDelta::compose picks a
 * key's winner by that stamp, while diff_compose lets the later diff replace the entry whatever
 * its stamp. Further tests cover tree and text diffs and pairs that can't be chained, where
 * diff_try_compose reports a refusal and diff_compose ends the process.
 */
#include "kelp/internal/diff/resolved_map_delta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {
namespace {

ResolvedMapValue entry(int64_t v, PeerID peer, Lamport lamport) {
  return ResolvedMapValue{ResolvedValue(KelpValue::from_i64(v)), IdLp{peer, lamport}};
}

ResolvedMapDelta delta(std::vector<std::pair<const char*, ResolvedMapValue>> entries) {
  ResolvedMapDelta d;
  for (auto& [k, v] : entries) d.updated.insert_or_assign(InternalString(k), v);
  return d;
}

// Needs a key that is present with a plain value: at() throws for a missing key and std::get for a
// child container, and an empty value must not be dereferenced.
int64_t value_of(const ResolvedMapDelta& d, const char* key) {
  return std::get<KelpValue>(*d.updated.at(key).value).as_i64();
}

TEST(ResolvedMapDeltaTest, ComposeKeepsTheWinner) {
  struct Case {
    const char* name;
    ResolvedMapValue a, b;
    int64_t want;
  };
  // Lamports are compared first and peers only on a tie, so peer 9 at lamport 6 loses to peer 2 at
  // lamport 7. With both equal the first argument stays.
  std::vector<Case> cases = {
      {"greater lamport wins", entry(1, 1, 5), entry(2, 1, 6), 2},
      {"greater peer on a tie", entry(1, 1, 5), entry(2, 2, 5), 2},
      {"equal keeps the first", entry(1, 1, 5), entry(2, 1, 5), 1},
      {"older second loses", entry(1, 2, 7), entry(2, 9, 6), 1},
  };
  for (const Case& c : cases) {
    ResolvedMapDelta a = delta({{"k", c.a}, {"only_a", entry(3, 1, 1)}});
    ResolvedMapDelta got = ResolvedMapDelta::compose(a, delta({{"k", c.b}, {"only_b", entry(4, 1, 1)}}));
    EXPECT_EQ(value_of(got, "k"), c.want) << c.name;
    EXPECT_EQ(got.updated.size(), 3u) << c.name;
    EXPECT_EQ(value_of(a, "k"), value_of(delta({{"k", c.a}}), "k")) << c.name;  // a is read only
  }
}

TEST(ResolvedMapDeltaTest, DiffComposeTakesTheLaterEntry) {
  // A then B: B's entry replaces A's whatever their ids, as when an undo
  // writes back a value with an older id.
  for (ResolvedMapValue b : {entry(2, 2, 5), entry(2, 1, 1)}) {
    // The first entry's stamp, lamport 9 of peer 9, beats both later ones, so a result of 2 can't
    // come from the stamp rule.
    Diff d = delta({{"k", entry(1, 9, 9)}, {"only_a", entry(3, 1, 1)}});
    diff_compose(d, Diff(delta({{"k", b}, {"x", entry(0, 1, 1)}})));
    EXPECT_EQ(value_of(std::get<ResolvedMapDelta>(d), "k"), 2);
    EXPECT_EQ(std::get<ResolvedMapDelta>(d).updated.size(), 3u);
  }
}

TEST(ResolvedMapDeltaTest, TransformDropsWhatTheOtherSideWrote) {
  ResolvedMapDelta b = delta({{"k", entry(9, 2, 9)}});
  ResolvedMapDelta a = delta({{"k", entry(1, 1, 1)}, {"j", entry(2, 1, 2)}});
  // With true, a keeps its k and stays whole for the second call. With false, k goes because b
  // wrote it too, and only j remains.
  ResolvedMapDelta::transform(a, b, true);
  EXPECT_EQ(a.updated.size(), 2u);
  ResolvedMapDelta::transform(a, b, false);
  ASSERT_EQ(a.updated.size(), 1u);
  EXPECT_EQ(value_of(a, "j"), 2);
}

TEST(ResolvedMapDeltaTest, ResolveTurnsContainersIntoChildren) {
  SharedArena arena;
  ContainerID child = ContainerID::new_normal(ID{3, 1}, ContainerType::Map);
  std::map<InternalString, MapValue> entries;
  // MapValue takes the lamport before the peer, the reverse of IdLp, so 4, 3 here reads back as
  // IdLp{3, 4}.
  entries.emplace("c", MapValue{KelpValue::from_container(child), 4, 3});
  entries.emplace("v", MapValue{KelpValue::from_text("t"), 2, 1});
  entries.emplace("gone", MapValue{std::nullopt, 5, 1});
  // The old value under gone must give way to an entry without a value: a deletion is recorded in
  // the map, not dropped from it.
  ResolvedMapDelta out = delta({{"gone", entry(1, 1, 1)}});
  map_delta_resolve(std::move(entries), arena, out);
  ASSERT_EQ(out.updated.size(), 3u);
  const ResolvedChild& c = std::get<ResolvedChild>(*out.updated.at("c").value);
  EXPECT_EQ(c.id, child);
  // The test doesn't register the child itself, so the arena must have learned of it in the
  // resolve step.
  EXPECT_EQ(arena.id_to_idx(child), c.idx);
  EXPECT_EQ(out.updated.at("c").idlp, (IdLp{3, 4}));
  EXPECT_EQ(std::get<KelpValue>(*out.updated.at("v").value), KelpValue::from_text("t"));
  EXPECT_FALSE(out.updated.at("gone").value.has_value());
}

TEST(DiffComposeTest, KindsThatCompose) {
  TreeDiffItem first{TreeID{1, 0}, TreeDiffItem::Create{TreeParentId{}, 0, {0x80}}};
  TreeDiffItem second{TreeID{1, 0}, TreeDiffItem::Delete{TreeParentId{}, 0}};
  Diff t = TreeDiff{{first}};
  diff_compose(t, Diff(TreeDiff{{second}}));
  // Tree items are appended in order; a create followed by a delete of the same node isn't
  // cancelled out.
  ASSERT_EQ(std::get<TreeDiff>(t).diff.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Delete>(std::get<TreeDiff>(t).diff[1].action));

  struct Case {
    const char* name;
    Diff a, b;
    bool composed;
    size_t want_index;  // variant index of the result
  };
  // A refusal hands back a diff of the first one's kind: map with list gives index 2, the map's,
  // and text with map gives 1. Two unknown diffs are refused although their kinds match.
  std::vector<Case> cases;
  cases.push_back({"map with list", Diff(delta({{"k", entry(1, 1, 1)}})), Diff(ListEventDiff{}), false, 2});
  cases.push_back({"unknown with unknown", Diff(UnknownEventDiff{}), Diff(UnknownEventDiff{}), false, 4});
  cases.push_back({"tree with tree", Diff(TreeDiff{{first}}), Diff(TreeDiff{{second}}), true, 3});
  cases.push_back({"map with map", Diff(delta({{"k", entry(1, 1, 1)}})), Diff(delta({})), true, 2});
  cases.push_back({"text with text", Diff(TextEventDiff{}), Diff(TextEventDiff{}), true, 1});
  cases.push_back({"text with map", Diff(TextEventDiff{}), Diff(delta({})), false, 1});
  for (Case& c : cases) {
    TryComposed got = diff_try_compose(std::move(c.a), std::move(c.b));
    EXPECT_EQ(got.composed, c.composed) << c.name;
    EXPECT_EQ(got.diff.index(), c.want_index) << c.name;
  }
}

TEST(DiffComposeTest, TextStylesReachTheInsertedText) {
  TextMeta bold;
  bold.map.emplace("bold", KelpValue::from_bool(true));
  TextDeltaRope typed;
  typed.push_insert(StringSlice(std::string("ab"), 8), {});
  TextDeltaRope styled;
  // The typed text is two characters long, so the retains cover a and b and the deletion falls on
  // the base character after them.
  styled.push_retain(1, {}).push_retain(1, bold).push_delete(1);
  Diff d = TextEventDiff(std::move(typed));
  diff_compose(d, Diff(TextEventDiff(std::move(styled))));
  // The deletion past the typed text stays its own item: its (empty) styles
  // differ from the bold text's.
  EXPECT_EQ(diff_debug_string(d),
            "Text(DeltaRope [Replace { value: StringSlice { bytes: \"a\" }, attr: TextMeta({}), delete: 0 }, "
            "Replace { value: StringSlice { bytes: \"b\" }, attr: TextMeta({\"bold\": Bool(true)}), delete: 0 }, "
            "Replace { value: StringSlice { bytes: \"\" }, attr: TextMeta({}), delete: 1 }])");
}

// Pairs that diff_try_compose merely refuses are fatal here, two unknown diffs included.
TEST(DiffComposeDeathTest, DifferentKindsStop) {
  Diff a = delta({});
  EXPECT_DEATH(diff_compose(a, Diff(TreeDiff{})), "unreachable");
  Diff u = UnknownEventDiff{};
  EXPECT_DEATH(diff_compose(u, Diff(UnknownEventDiff{})), "unreachable");
}

}  // namespace
}  // namespace kelp
