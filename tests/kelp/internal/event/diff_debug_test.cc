// The diagnostic forms of diffs, path steps, map sets and the arena record.
#include <gtest/gtest.h>

#include <string>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {
namespace {

const ContainerID kRootM = ContainerID::new_root(InternalString("m"), ContainerType::Map);
// ID{7, 5} is peer 7, counter 5; the printed form turns the pair round, as in "5@7".
const ContainerID kChild = ContainerID::new_normal(ID{7, 5}, ContainerType::Map);

TEST(DiffDebugTest, InternalDiffs) {
  MapDelta map;
  // The keys go in as b, a, c but are printed in key order. The rows also keep two kinds of
  // absence apart: an entry that is nullopt prints as a bare None, while a MapValue without a
  // value prints as Some(MapValue { value: None, ... }) and keeps its lamport and peer.
  map.updated.emplace(InternalString("b"), std::nullopt);
  map.updated.emplace(InternalString("a"), MapValue{KelpValue::from_i64(1), 3, 7});
  map.updated.emplace(InternalString("c"), MapValue{std::nullopt, 4, 2});
  // The expected text for this row reuses the delta's own debug string, so the row pins just the
  // ListRaw( ) wrapper.
  Delta list;
  list.push(SeqDeltaItem::retain(2));
  struct Case {
    const char* name;
    StateDiff diff;
    std::string want;
  };
  const Case cases[] = {
      {"map", map,
       "Map(MapDelta { updated: {\"a\": Some(MapValue { value: Some(I64(1)), lamp: 3, peer: 7 }), \"b\": None, "
       "\"c\": Some(MapValue { value: None, lamp: 4, peer: 2 })} })"},
      {"list", list, "ListRaw(" + list.debug_string() + ")"},
      {"text", RichtextRawDiff{}, "RichtextRaw(RichtextRawDiff)"},
      {"tree", TreeDelta{}, "Tree(TreeDelta{ diff: [\n]})"},
      {"movable list", MovableListRawDiff{},
       "MovableList(MovableListRawDiff { list: Delta { vec: [] }, elements: 0 })"},
      {"unknown", UnknownDiff{}, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(state_diff_debug_string(c.diff), c.want) << c.name;
}

TEST(DiffDebugTest, EventDiffsAndPairs) {
  ResolvedMapDelta map;
  // IdLp holds the peer first and the lamport second, and prints as L<lamport>@<peer>: {7, 3}
  // becomes L3@7.
  map.updated.emplace(InternalString("k"), ResolvedMapValue{ResolvedValue(KelpValue::from_bool(true)), IdLp{7, 3}});
  // A child container prints as Container(...) where a plain value prints as Value(...). The arena
  // index given here does not show up in the text, only the container id does.
  map.updated.emplace(InternalString("child"),
                      ResolvedMapValue{ResolvedValue(ResolvedChild{kChild, ContainerIdx()}), IdLp{7, 5}});
  map.updated.emplace(InternalString("gone"), ResolvedMapValue{std::nullopt, IdLp{2, 9}});
  // One item for each action, because each prints different fields: Create has only the new place,
  // Delete only the old one, and Move both.
  TreeDiff tree;
  // A default TreeParentId prints as Root.
  tree.diff.push_back(
      TreeDiffItem{TreeID{7, 0}, TreeDiffItem::Create{TreeParentId{}, 0, FractionalIndex::from_vec({128})}});
  // The id inside a parent is printed for Node alone; for Deleted, and for Unexist below, it is
  // left at its default and does not appear.
  tree.diff.push_back(TreeDiffItem{TreeID{7, 1}, TreeDiffItem::Move{TreeParentId{TreeParentId::Node, TreeID{7, 0}}, 1,
                                                                    FractionalIndex::from_vec({129, 5}),
                                                                    TreeParentId{TreeParentId::Deleted, {}}, 2}});
  tree.diff.push_back(TreeDiffItem{TreeID{7, 2}, TreeDiffItem::Delete{TreeParentId{TreeParentId::Unexist, {}}, 0}});
  const std::string map_form =
      "Map(ResolvedMapDelta { updated: {\"child\": ResolvedMapValue { value: Some(Container(Normal(Map 5@7))), "
      "idlp: L5@7 }, \"gone\": ResolvedMapValue { value: None, idlp: L9@2 }, \"k\": ResolvedMapValue { value: "
      "Some(Value(Bool(true))), idlp: L3@7 }} })";
  struct Case {
    const char* name;
    Diff diff;
    std::string want;
  };
  const Case cases[] = {
      {"map", map, map_form},
      {"tree", tree,
       "Tree(TreeDiff { diff: [TreeDiffItem { target: TreeID { peer: 7, counter: 0 }, action: Create { parent: "
       "Root, index: 0, position: FractionalIndex([128]) } }, TreeDiffItem { target: TreeID { peer: 7, counter: 1 "
       "}, action: Move { parent: Node(TreeID { peer: 7, counter: 0 }), index: 1, position: FractionalIndex([129, "
       "5]), old_parent: Deleted, old_index: 2 } }, TreeDiffItem { target: TreeID { peer: 7, counter: 2 }, action: "
       "Delete { old_parent: Unexist, old_index: 0 } }] })"},
      {"list", ListEventDiff{}, "List(DeltaRope [])"},
      {"text", TextEventDiff{}, "Text(DeltaRope [])"},
      {"unknown", UnknownEventDiff{}, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_debug_string(c.diff), c.want) << c.name;
  TargetDiff target{kRootM, {}, Diff(map), ContainerIdx()};
  // Only the id and the diff are printed, as a pair; the path and the arena index of the target
  // are left out.
  EXPECT_EQ(target_diff_debug_string(target), "(" + kRootM.debug_string() + ", " + map_form + ")");
  // A variant has three states: nothing yet, an internal state diff, or an event diff. The wrapper
  // word tells the last two apart, which matters because an unknown diff prints the same on both
  // sides.
  EXPECT_EQ(diff_variant_debug_string(DiffVariant()), "None");
  EXPECT_EQ(diff_variant_debug_string(DiffVariant(StateDiff(UnknownDiff{}))), "Internal(Unknown)");
  EXPECT_EQ(diff_variant_debug_string(DiffVariant(Diff(map))), "External(" + map_form + ")");
  // The index type is packed together with the number, and the type is printed first.
  EXPECT_EQ(idx_value_debug_string(ContainerIdx::from_index_and_type(9, ContainerType::Text), KelpValue::from_i64(-3)),
            "(ContainerIdx(Text 9), I64(-3))");
}

TEST(DiffDebugTest, PathStepsMapSetsAndTheArenaRecord) {
  // Quotes inside a key are escaped, so the end of the key stays unambiguous in the output.
  EXPECT_EQ(Index::key(InternalString("say \"hi\"")).debug_string(), "Index::Key(\"say \\\"hi\\\"\")");
  EXPECT_EQ(Index::seq(3).debug_string(), "Index::Seq(3)");
  EXPECT_EQ(Index::node(TreeID{7, 0}).debug_string(), "Index::Node(TreeID { peer: 7, counter: 0 })");
  EXPECT_EQ((MapOpContent{InternalString("k"), KelpValue::from_i64(1)}).debug_string(),
            "MapSet { key: InternalString(\"k\"), value: Some(I64(1)) }");
  // A map set without a value is the form with None; the key is still printed.
  EXPECT_EQ((MapOpContent{InternalString("k"), std::nullopt}).debug_string(),
            "MapSet { key: InternalString(\"k\"), value: None }");
  // The record names the kind of lock behind each field rather than its content, so the text can
  // be compared as a constant.
  InnerSharedArena arena;
  EXPECT_EQ(arena.debug_string(),
            "InnerSharedArena { container_idx_to_id: \"Mutex\", depth: \"Mutex\", container_id_to_idx: \"Mutex\", "
            "parents: \"Mutex\", values: \"Mutex\", root_c_idx: \"Mutex\", str: \"Arc<Mutex>\", parent_resolver: "
            "\"Mutex\" }");
}

}  // namespace
}  // namespace kelp
