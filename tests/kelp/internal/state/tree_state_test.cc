/*
 * Drives TreeState through single moves, deltas and their events, local ops placed ahead,
 * snapshots, position generation and a very deep chain. Most tests build a small tree with move,
 * naming nodes by counter, and compare its listings with an order worked out by hand or with a
 * second state that took another path. Encoded snapshots serve as fingerprints: equal bytes show
 * that two states match or that a refused call changed nothing. The lamport given to each
 * placement also takes part in the sibling order, so changing one in a test can reorder children
 * that share a position.
 */
#include "kelp/internal/state/tree_state.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/columnar/records.h"
#include "kelp/common/compact.h"
#include "kelp/common/error.h"
#include "kelp/internal/encoding/encoding_arenas.h"
#include "tests/kelp/internal/state/test_util.h"
#include "tests/kelp/internal/state/tree_check.h"

namespace kelp {
namespace {

using test::bytes;

const ContainerIdx kTree = ContainerIdx::from_index_and_type(3, ContainerType::Tree);

TreeID n(Counter c) { return TreeID{1, c}; }
// The op that placed a node: peer 1 unless given, counter = lamport.
IdFull by(Lamport lamport, PeerID peer = 1) { return IdFull{peer, lamport, static_cast<Counter>(lamport)}; }
// Dereferences the parsed result without a check, so the text has to be well-formed hex.
FractionalIndex fi(const char* hex) { return *FractionalIndex::from_hex_string(hex); }
TreeParentId node(Counter c) { return TreeParentId::node_of(n(c)); }
const TreeParentId kRoot = TreeParentId::root();
const TreeParentId kDeleted = TreeParentId::deleted();

// With the default position, siblings tie on the key and fall back to lamport order. A failed
// ASSERT here returns from this helper, not from the test that called it.
void move(TreeState& s, Counter target, TreeParentId parent, Lamport lamport, const char* pos = "80") {
  Result<void> r = s.move_node(n(target), parent, by(lamport), fi(pos), true);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// An absent list and an empty one both give an empty vector, so a test that must tell them apart
// has to look at the optional itself. Peers are dropped as well.
std::vector<Counter> counters(const std::optional<std::vector<TreeID>>& ids) {
  std::vector<Counter> out;
  if (ids) {
    for (TreeID t : *ids) out.push_back(t.counter);
  }
  return out;
}

std::vector<Counter> counters(const std::vector<TreeNodeRecord>& rs) {
  std::vector<Counter> out;
  for (const TreeNodeRecord& r : rs) out.push_back(r.id.counter);
  return out;
}

// The tree's own reason sits one level down: the outer error has the general kind TreeError, and
// its source holds the kind that the tests compare.
KelpTreeError::Kind tree_error_kind(const Result<void>& r) {
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::TreeError);
  return r.error().source()->kind();
}

std::vector<uint8_t> encode(const TreeState& s) {
  std::vector<uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

void check_consistent(const TreeState& s) { testing::check_tree_consistent(s); }

TEST(TreeStateChildren, SeventeenthChildMakesTheChunkedFormInTheSameOrder) {
  TreeState s(kTree, 1);
  std::mt19937 gen(4);
  std::vector<std::string> positions;
  for (int i = 0; i < 40; ++i) {
    char hex[8];
    // Two hex digits from 00 to C7, then 80: four characters and the terminator fit the buffer.
    // Forty draws from 200 values can repeat, and such ties are settled by lamport.
    snprintf(hex, sizeof hex, "%02X80", static_cast<unsigned>(gen() % 200));
    positions.push_back(hex);
  }
  for (Counter i = 0; i < 40; ++i) {
    move(s, i, kRoot, static_cast<Lamport>(i), positions[i].c_str());
    // i counts from 0, so at i = 15 there are 16 children in the array form and at i = 16 the
    // seventeenth brings the chunks.
    EXPECT_EQ(s.children_of(kRoot)->is_chunked(), i >= 16) << i;
  }
  std::vector<Counter> want(40);
  for (Counter i = 0; i < 40; ++i) want[i] = i;
  // The expected order is sorted from the same position and lamport that each move was given,
  // without asking the tree.
  std::stable_sort(want.begin(), want.end(), [&](Counter a, Counter b) {
    return NodePosition{fi(positions[a].c_str()), by(static_cast<Lamport>(a)).idlp()} <
           NodePosition{fi(positions[b].c_str()), by(static_cast<Lamport>(b)).idlp()};
  });
  EXPECT_EQ(counters(s.children(kRoot)), want);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.get_index_by_tree_id(n(want[i])), i);
    EXPECT_EQ(s.get_id_by_index(kRoot, i), n(want[i]));
  }
  // A copy of the chunked form is whole and its own.
  TreeState copy = s.clone();
  // The deletions come after the clone, so any chunk shared between the two would show up as a
  // change in the copy.
  for (Counter i = 0; i < 35; ++i) move(s, i, kDeleted, 100 + static_cast<Lamport>(i));
  // Five children are left, far below seventeen, and yet the list stays chunked: shrinking does
  // not turn it back into an array.
  EXPECT_TRUE(s.children_of(kRoot)->is_chunked());
  EXPECT_EQ(s.children_num(kRoot), 5u);
  check_consistent(s);
  EXPECT_EQ(counters(copy.children(kRoot)), want);
  EXPECT_EQ(copy.get_index_by_tree_id(n(want.back())), want.size() - 1);
  check_consistent(copy);
}

TEST(TreeStateChildren, NodePositionOrder) {
  struct Case {
    NodePosition a, b;
  };
  // The inner braces hold peer, then lamport. In the first row {9, 3} comes before {1, 4} because
  // 3 is below 4, although its peer is the higher one.
  const Case cases[] = {
      {{fi("80"), {9, 3}}, {fi("80"), {1, 4}}},    // lamport first
      {{fi("80"), {1, 4}}, {fi("80"), {2, 4}}},    // then peer
      {{fi("80"), {9, 9}}, {fi("8001"), {1, 1}}},  // a prefix before the longer key
      {{fi("7F80"), {9, 9}}, {fi("80"), {1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.a, c.b) << c.a.position.to_string() << " " << c.b.position.to_string();
    TreeState s(kTree, 1);
    // The greater position is placed first, so the result 2, 1 can come from sorting but not from
    // insertion order.
    ASSERT_TRUE(s.move_node(n(1), kRoot, IdFull{c.b.idlp.peer, c.b.idlp.lamport, 1}, c.b.position, true).ok());
    ASSERT_TRUE(s.move_node(n(2), kRoot, IdFull{c.a.idlp.peer, c.a.idlp.lamport, 2}, c.a.position, true).ok());
    EXPECT_EQ(counters(s.children(kRoot)), (std::vector<Counter>{2, 1}));
  }
}

TEST(TreeStateMoves, ChecksAndTheirFailures) {
  TreeState s(kTree, 1);
  move(s, 0, kRoot, 1);
  move(s, 1, node(0), 2);
  move(s, 2, node(1), 3);
  // The tree is the chain 0, 1, 2. Each refused move below is compared with these bytes, so a
  // check that fails halfway through an edit would be noticed.
  std::vector<uint8_t> before = encode(s);
  struct Case {
    Counter target;
    TreeParentId parent;
    KelpTreeError::Kind want;
  };
  // The cycles cover a node under itself, under a grandchild and under its direct child. In the
  // last row the target is unknown as well as the parent, and the missing parent is what gets
  // reported.
  const Case cases[] = {
      {0, node(0), KelpTreeError::Kind::CyclicMoveError},
      {0, node(2), KelpTreeError::Kind::CyclicMoveError},
      {1, node(2), KelpTreeError::Kind::CyclicMoveError},
      {0, node(9), KelpTreeError::Kind::TreeNodeParentNotFound},
      {7, node(9), KelpTreeError::Kind::TreeNodeParentNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_error_kind(s.move_node(n(c.target), c.parent, by(9), fi("80"), true)), c.want) << c.target;
    EXPECT_EQ(encode(s), before);
  }
  // Each accepted move runs on its own clone, which leaves the chain in s intact for the checks
  // that follow.
  for (TreeParentId p : {kRoot, kDeleted}) EXPECT_TRUE(s.clone().move_node(n(1), p, by(9), fi("80"), true).ok());
  // No position: none stored, the default in the sibling order.
  ASSERT_TRUE(s.move_node(n(5), kRoot, by(10), std::nullopt, true).ok());
  // The stored position stays empty while the sibling list needs a key to sort by. Node 5 ties
  // with node 0 on the default key and comes second, because its lamport 10 is above 1.
  EXPECT_EQ(s.get_position(n(5)), std::nullopt);
  EXPECT_EQ(s.children_of(kRoot)->at(1)->pos.position, FractionalIndex::default_());
  EXPECT_EQ(s.get_last_move_id(n(5)), (ID{1, 10}));
}

TEST(TreeStateMoves, DeletedNodesKeepTheirChildren) {
  TreeState s(kTree, 1);
  move(s, 0, kRoot, 1);
  move(s, 1, node(0), 2);
  move(s, 2, node(1), 3, "81");
  move(s, 3, node(1), 4, "82");
  move(s, 0, kDeleted, 5);
  // Only node 0 was moved to Deleted. The others count as deleted through their ancestors, so the
  // answer depends on the path upwards and not on the node's own parent alone.
  for (Counter c : {0, 1, 2, 3}) EXPECT_EQ(s.is_node_deleted(n(c)), true) << c;
  EXPECT_EQ(s.is_node_deleted(n(9)), std::nullopt);
  // Direct children of Deleted have no index. Node 3 keeps index 1, since its own parent is still
  // node 1 and the sibling list there was not touched.
  EXPECT_EQ(s.get_index_by_tree_id(n(0)), std::nullopt);
  EXPECT_EQ(s.get_index_by_tree_id(n(3)), 1u);
  EXPECT_EQ(s.get_id_by_index(kDeleted, 0), std::nullopt);
  // is_empty looks at live nodes, whereas the node table still holds the four deleted ones.
  EXPECT_TRUE(s.is_empty());
  EXPECT_FALSE(s.is_node_table_empty());
  // Deleted has an id form of its own: the highest 64-bit peer with the highest 32-bit counter.
  EXPECT_EQ(kDeleted.as_tree_id(), (TreeID{18446744073709551615ull, 2147483647}));
  // Back under Root, the subtree comes back whole.
  move(s, 0, kRoot, 6);
  for (Counter c : {0, 1, 2, 3}) EXPECT_EQ(s.is_node_deleted(n(c)), false) << c;
  check_consistent(s);
}

TEST(TreeStateTraversals, SiblingGroupsAndBreadthFirst) {
  // Root -> [A, B], A -> [A1, A2], A1 -> [X], B -> [B1]
  enum : Counter { A, B, A1, A2, X, B1 };
  TreeState s(kTree, 1);
  move(s, A, kRoot, 1, "80");
  move(s, B, kRoot, 2, "81");
  move(s, A1, node(A), 3, "80");
  move(s, A2, node(A), 4, "81");
  move(s, X, node(A1), 5);
  move(s, B1, node(B), 6);
  std::vector<TreeNodeRecord> groups = s.nodes_under_by_sibling_groups(kRoot);
  // Whole sibling groups are emitted depth first: after A1 and A2 comes the group under A1, which
  // is X, and then the group under B. The breadth-first walk finishes the level first, so B1 comes
  // before X.
  EXPECT_EQ(counters(groups), (std::vector<Counter>{A, B, A1, A2, X, B1}));
  EXPECT_EQ(counters(s.nodes_under_breadth_first(kRoot)), (std::vector<Counter>{A, B, A1, A2, B1, X}));
  std::vector<uint64_t> indexes;
  for (const TreeNodeRecord& r : groups) indexes.push_back(r.index);
  // The index is the place within the sibling group, not within the output, so it starts again at
  // 0 for each group.
  EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1, 0, 1, 0, 0}));
  std::vector<NestedNodeRecord> nested = s.collect_subtree_nodes(kRoot);
  ASSERT_EQ(nested.size(), 2u);
  ASSERT_EQ(nested[0].children.size(), 2u);
  EXPECT_EQ(nested[0].children[0].children[0].id, n(X));
  EXPECT_EQ(nested[1].children[0].id, n(B1));
  EXPECT_EQ(nested[1].children[0].parent, node(B));
}

TEST(TreeStateSetting, FractionalIndexSeeds) {
  // Nothing is placed between the draws. Root stays empty, so the three results differ just by the
  // jitter, which makes them a trace of the random generator's seed.
  auto draws = [](TreeState& s) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      PositionGenResult r = s.position_for_index(n(100 + i), kRoot, 0, PositionPolicy::RequireEnabled);
      out.push_back(std::get<PositionGenResult::Single>(r.v).position.to_string());
    }
    return out;
  };
  TreeState fresh(kTree, 77), reseeded(kTree, 77), by_zero(kTree, 0);
  fresh.enable_fractional_index(8);  // already on: still seeded with 0
  by_zero.disable_fractional_index();
  by_zero.enable_fractional_index(8);  // 0 is its peer
  // Turning the setting off and on again seeds the generator with the state's peer, here 77. That
  // is why by_zero, with peer 0, matches the untouched seed of fresh while this one does not.
  reseeded.disable_fractional_index();
  reseeded.enable_fractional_index(8);
  EXPECT_EQ(draws(fresh), draws(by_zero));
  EXPECT_NE(draws(reseeded), draws(fresh));
  EXPECT_EQ(reseeded.jitter(), 8);
  TreeState off(kTree, 1);
  off.enable_fractional_index(3);
  off.disable_fractional_index();
  // Turning the setting off keeps the jitter value in this state, but a clone taken while it is
  // off starts from 0.
  EXPECT_EQ(off.jitter(), 3);
  EXPECT_EQ(off.clone().jitter(), 0);
}

// Builds a state by Create items of a delta.
TreeDeltaItem create_item(Counter target, TreeParentId parent, Lamport lamport, const char* pos = "80") {
  return TreeDeltaItem{n(target), TreeDeltaAction{TreeDeltaAction::Create{parent, fi(pos)}}, by(lamport)};
}
TreeDeltaItem move_item(Counter target, TreeParentId parent, Lamport lamport, const char* pos = "80") {
  return TreeDeltaItem{n(target), TreeDeltaAction{TreeDeltaAction::Move{parent, fi(pos)}}, by(lamport)};
}

std::string events(const TreeDiff& d) {
  std::string out;
  for (const TreeDiffItem& item : d.diff) out += item.debug_string() + "\n";
  return out;
}

TEST(TreeStateDiffs, EventsOfAppliedItems) {
  TreeState s(kTree, 1);
  TreeDelta build;
  // Root becomes 0, 1, 2 by position, and node 3 hangs under 2, so deleting 2 later takes a child
  // along.
  build.diff = {create_item(0, kRoot, 1, "80"), create_item(1, kRoot, 2, "81"), create_item(2, kRoot, 3, "82"),
                create_item(3, node(2), 4)};
  TreeDiff ev = s.apply_diff_and_convert(std::move(build), DiffMode::Import);
  ASSERT_EQ(ev.diff.size(), 4u);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(ev.diff[2].action).index, 2u);

  // A Delete of the third root node reports its index, even though later
  // items of the diff move its siblings.
  TreeDelta d;
  d.diff.push_back(TreeDeltaItem{n(2), TreeDeltaAction{TreeDeltaAction::Delete{kDeleted, std::nullopt}}, by(5)});
  // Root is 0, 1 once node 2 has gone. Position 83 carries node 0 past node 1, so the event says
  // index 1 with old index 0.
  d.diff.push_back(move_item(0, kRoot, 6, "83"));
  // Under a deleted node: the state changes, no event.
  d.diff.push_back(create_item(4, node(2), 7));
  // A cycle (Import): skipped, later items still applied.
  d.diff.push_back(move_item(0, node(0), 8));
  // Root is 1, 0 by now and 7F sorts before 83, so node 1 stays at index 0. The Move is reported
  // all the same, because its position changed.
  d.diff.push_back(move_item(1, kRoot, 9, "7F"));
  TreeDiff out = s.apply_diff_and_convert(std::move(d), DiffMode::Import);
  // Positions print as decimal bytes: 131 is 0x83 and 127 is 0x7F. The create under node 2 and the
  // cyclic move have no lines here.
  EXPECT_EQ(events(out),
            "TreeDiffItem { target: TreeID { peer: 1, counter: 2 }, action: Delete { old_parent: Root, old_index: 2 } "
            "}\n"
            "TreeDiffItem { target: TreeID { peer: 1, counter: 0 }, action: Move { parent: Root, index: 1, position: "
            "FractionalIndex([131]), old_parent: Root, old_index: 0 } }\n"
            "TreeDiffItem { target: TreeID { peer: 1, counter: 1 }, action: Move { parent: Root, index: 0, position: "
            "FractionalIndex([127]), old_parent: Root, old_index: 0 } }\n");
  // The node created under a deleted parent has to exist even though no event told of it, since a
  // later move of its parent can bring it back.
  EXPECT_TRUE(s.contains(n(4)));
  EXPECT_TRUE(*s.is_node_deleted(n(4)));
  EXPECT_TRUE(s.is_parent(n(0), kRoot));
  check_consistent(s);
}

// A peer's moves are checked in every mode: one that would make a cycle,
// names a parent the tree lacks, or moves a node the tree lacks is left out,
// with or without events, and the items after it still apply.
TEST(TreeStateDiffs, BadRemoteMovesAreSkippedInEveryMode) {
  struct Case {
    const char* name;
    TreeDeltaItem bad;
  };
  const Case cases[] = {
      {"under its own child", move_item(0, node(1), 10)},
      {"under itself", move_item(0, node(0), 10)},
      {"under a parent the tree lacks", move_item(0, node(42), 10)},
      {"of a node the tree lacks", move_item(43, kRoot, 10)},
  };
  // Four modes, with and without events, and four bad items give 32 runs, each on a fresh state so
  // that no skipped item can affect the next run.
  for (DiffMode mode : {DiffMode::Linear, DiffMode::Checkout, DiffMode::Import, DiffMode::ImportGreaterUpdates}) {
    for (bool with_events : {false, true}) {
      for (const Case& c : cases) {
        TreeState s(kTree, 1);
        TreeDelta build;
        build.diff = {create_item(0, kRoot, 1, "80"), create_item(1, node(0), 2, "80"), create_item(2, kRoot, 3, "81")};
        s.apply_diff(std::move(build), mode);
        TreeDelta d;
        // The good item comes second. If applying stopped at the bad one, node 2 would still be
        // under Root and the check below would fail.
        d.diff = {c.bad, move_item(2, node(1), 11)};
        if (with_events) {
          TreeDiff out = s.apply_diff_and_convert(std::move(d), mode);
          // The single event belongs to the good move; a skipped item must not announce a change
          // that did not happen.
          ASSERT_EQ(out.diff.size(), 1u) << c.name;
          EXPECT_EQ(out.diff[0].target, n(2)) << c.name;
        } else {
          s.apply_diff(std::move(d), mode);
        }
        EXPECT_TRUE(s.is_parent(n(0), kRoot)) << c.name;
        EXPECT_TRUE(s.is_parent(n(2), node(1))) << c.name;
        // A Move naming an unknown node must not create that node as a side effect.
        EXPECT_FALSE(s.contains(n(43))) << c.name;
        check_consistent(s);
      }
    }
  }
}

TEST(TreeStateDiffs, LinearMoveIntoADeletedParentIsADelete) {
  TreeState s(kTree, 1);
  TreeDelta build;
  build.diff = {create_item(0, kRoot, 1, "80"), create_item(1, kRoot, 2, "81")};
  s.apply_diff(std::move(build), DiffMode::Linear);
  TreeDelta d;
  d.diff.push_back(TreeDeltaItem{n(0), TreeDeltaAction{TreeDeltaAction::Delete{kDeleted, std::nullopt}}, by(3)});
  // Node 0 is already deleted here, so to someone following the events node 1 disappears. The old
  // index is 0, not 1, since node 0 left Root one item earlier.
  d.diff.push_back(move_item(1, node(0), 4));
  // The previous event removed node 1 for its followers, so its return to Root has to be a Create;
  // a Move would name a node they no longer have.
  d.diff.push_back(move_item(1, kRoot, 5));
  TreeDiff out = s.apply_diff_and_convert(std::move(d), DiffMode::Linear);
  ASSERT_EQ(out.diff.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Delete>(out.diff[1].action));
  EXPECT_EQ(std::get<TreeDiffItem::Delete>(out.diff[1].action).old_index, 0u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Create>(out.diff[2].action));
}

TEST(TreeStateDiffs, ReplayedMoveBringsASubtreeBack) {
  for (DiffMode mode : {DiffMode::Linear, DiffMode::ImportGreaterUpdates, DiffMode::Checkout}) {
    TreeState s(kTree, 1);
    TreeDelta build;
    build.diff = {create_item(0, kRoot, 1), create_item(1, node(0), 2), create_item(2, node(1), 3),
                  create_item(3, node(1), 4, "81")};
    s.apply_diff(std::move(build), mode);
    move(s, 0, kDeleted, 5);
    TreeDelta back;
    // The item names node 0 alone, but nodes 1 to 3 kept their parents and come back with it.
    // Outside a checkout each needs a Create, parents before children, or followers of the events
    // would miss them.
    back.diff = {move_item(0, kRoot, 6)};
    TreeDiff out = s.apply_diff_and_convert(std::move(back), mode);
    std::vector<Counter> created;
    for (const TreeDiffItem& item : out.diff) {
      ASSERT_TRUE(std::holds_alternative<TreeDiffItem::Create>(item.action));
      created.push_back(item.target.counter);
    }
    // A checkout lists the subtree as items of its own.
    EXPECT_EQ(created, mode == DiffMode::Checkout ? std::vector<Counter>{0} : (std::vector<Counter>{0, 1, 2, 3}));
  }
}

TEST(TreeStateDiffs, UnCreateUnderDeleted) {
  TreeState s(kTree, 1);
  move(s, 0, kRoot, 1);
  move(s, 1, kRoot, 2, "81");
  move(s, 0, kDeleted, 3);
  move(s, 1, kDeleted, 4);
  TreeDelta d;
  d.diff.push_back(TreeDeltaItem{n(0), TreeDeltaAction{TreeDeltaAction::UnCreate{}}, IdFull{kMaxPeer, 0, 0}});
  // Node 9 was never in the tree: its UnCreate has to pass without an event or an error.
  d.diff.push_back(TreeDeltaItem{n(9), TreeDeltaAction{TreeDeltaAction::UnCreate{}}, IdFull{kMaxPeer, 0, 0}});
  EXPECT_TRUE(s.apply_diff_and_convert(std::move(d), DiffMode::Checkout).diff.empty());
  EXPECT_FALSE(s.contains(n(0)));
  EXPECT_EQ(s.children_num(kDeleted), 1u);
  // The round trip shows that node 0 left the node table and the child list alike: only node 1 is
  // read back, still deleted.
  Result<TreeState> back = TreeState::decode_snapshot(encode(s), kTree, 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(counters(back->deleted_node_records()), std::vector<Counter>{1});
}

TEST(TreeStateDiffs, LocalOpsAndQueriesOfMetaMaps) {
  TreeState s(kTree, 1);
  // An op without a parent places its node under Root.
  TreeOp create{TreeOp::Create, n(0), std::nullopt, fi("80")};
  Result<std::vector<ContainerID>> r = s.apply_local_op(create, by(0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Node 5 is unknown, so the op is refused. Comparing the bytes before and after shows that the
  // refusal leaves node 0 where it was.
  TreeOp bad{TreeOp::Move, n(0), n(5), fi("80")};
  std::vector<uint8_t> before = encode(s);
  Result<std::vector<ContainerID>> refused = s.apply_local_op(bad, by(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().source()->kind(), KelpTreeError::Kind::TreeNodeParentNotFound);
  EXPECT_EQ(encode(s), before);
  ContainerID meta = TreeState::meta_of(n(0));
  EXPECT_EQ(s.get_child_index(meta), Index::node(n(0)));
  EXPECT_TRUE(s.is_node_live(meta));
  Result<std::vector<ContainerID>> del = s.apply_local_op(TreeOp{TreeOp::Delete, n(0), std::nullopt, {}}, by(2));
  ASSERT_TRUE(del.ok());
  // The delete hands back the meta map that went out of reach. Compare the create above, which
  // returned nothing.
  EXPECT_EQ(*del, std::vector<ContainerID>{meta});
  EXPECT_EQ(s.get_child_index(meta), std::nullopt);
  EXPECT_FALSE(s.is_node_live(meta));
  // The meta map of a deleted node is still listed here, although get_child_index no longer finds
  // a path to it.
  EXPECT_EQ(s.get_child_containers(), std::vector<ContainerID>{meta});
}

// A local op placed ahead at the index its key was made for leaves the
// state move_node leaves, and a mark its own op (same target, same id)
// takes once; a refused one changes nothing and leaves no mark.
// Root: 0, 1, 3, 4; under 0: 2; under 1: 6, 7 (placed by lamport 0 to 6).
void seven_nodes(TreeState& s) {
  // The gaps between 20, 40, 60 and 70 leave room for a new key between any two neighbours. The
  // tests below rely on that, since they expect a single position and no respacing.
  move(s, 0, kRoot, 0, "20");
  move(s, 1, kRoot, 1, "40");
  move(s, 3, kRoot, 2, "60");
  move(s, 4, kRoot, 3, "70");
  move(s, 2, node(0), 4, "80");
  move(s, 6, node(1), 5, "40");
  move(s, 7, node(1), 6, "80");
}

TEST(TreeStateDiffs, LocalOpsPlacedAheadMatchMoveNode) {
  struct Case {
    const char* name;
    TreeOp::Kind kind;
    Counter target;
    TreeParentId parent;
    uint64_t index;  // among the parent's other children
    bool taken_out;  // a move inside one parent: its entry out first
    std::optional<KelpTreeError::Kind> refused;
  };
  // Root lists 0, 1, 3, 4. For the move inside one parent, node 1 is taken out first, so index 2
  // counts among 0, 3, 4 and means between 3 and 4.
  const Case cases[] = {
      {"new node first", TreeOp::Create, 9, kRoot, 0, false, std::nullopt},
      {"new node last", TreeOp::Create, 9, kRoot, 4, false, std::nullopt},
      {"new node under a node", TreeOp::Create, 9, node(1), 1, false, std::nullopt},
      {"to another parent", TreeOp::Move, 2, node(0), 0, false, std::nullopt},
      {"a subtree to the end", TreeOp::Move, 0, node(3), 0, false, std::nullopt},
      {"inside one parent", TreeOp::Move, 1, kRoot, 2, true, std::nullopt},
      {"under a deleted node", TreeOp::Move, 3, node(5), 0, false, std::nullopt},
      {"under an unknown parent", TreeOp::Create, 9, node(40), 0, false, KelpTreeError::Kind::TreeNodeParentNotFound},
      {"under its own child", TreeOp::Move, 0, node(2), 0, false, KelpTreeError::Kind::CyclicMoveError},
  };
  for (const Case& c : cases) {
    // Deleted: 5.
    TreeState s(kTree, 1);
    seven_nodes(s);
    move(s, 5, kDeleted, 7, "80");
    const TreeID target = n(c.target);
    // The index where a moved node is listed now. It is cleared below when the entry has already
    // been taken out, because the index would then point at another sibling.
    std::optional<uint64_t> listed_at;
    if (c.kind == TreeOp::Move) {
      TreeState::MoveStart at = s.move_start(target, c.parent);
      ASSERT_TRUE(at.index) << c.name;
      listed_at = at.index;
    }
    if (c.taken_out) {
      s.remove_child_entry(c.parent, target);
      listed_at.reset();
    }
    // Cloned after the entry was taken out, so both states start alike. The same position request
    // is then made on both, since such a call can itself add an empty child list for the parent.
    TreeState want = s.clone();
    PositionGenResult gen = s.position_for_index(target, c.parent, c.index, PositionPolicy::Generate);
    auto* one = std::get_if<PositionGenResult::Single>(&gen.v);
    ASSERT_TRUE(one && one->index) << c.name;
    (void)want.position_for_index(target, c.parent, c.index, PositionPolicy::Generate);
    TreeOp op{c.kind, target, c.parent.as_tree_id(), one->position};
    // Lamport 20 is above the 0 to 7 used to build the tree, so the op is newer than every
    // placement in it.
    const IdFull id = by(20);
    std::vector<uint8_t> before = encode(s);
    // Takes the landing index and the old index as given instead of searching for them, so both
    // have to be computed from the state exactly as it is now.
    Result<void> placed = s.place_local_ahead(op, id, *one->index, listed_at);
    if (c.refused) {
      EXPECT_EQ(tree_error_kind(placed), *c.refused) << c.name;
      EXPECT_EQ(encode(s), before) << c.name;
      EXPECT_EQ(s.take_placed_ahead(op, id), std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(placed.ok()) << c.name << ": " << placed.error().to_string();
    ASSERT_TRUE(want.apply_local_op(op, id).ok()) << c.name;
    testing::check_tree_consistent(s);
    // The shortcut has to leave the bytes that apply_local_op leaves on the clone.
    EXPECT_EQ(encode(s), encode(want)) << c.name;
    EXPECT_EQ(s.get_index_by_tree_id(target), *one->index) << c.name;
    // Node 5 was deleted before.
    EXPECT_EQ(s.take_placed_ahead(op, id), std::optional<bool>(true)) << c.name;
    // The mark was used up by the take above, so the same op cannot claim it a second time.
    EXPECT_EQ(s.take_placed_ahead(op, id), std::nullopt) << c.name;
    // A mark another op asks for is not its: cleared, not taken.
    s.remove_child_entry(c.parent, target);
    ASSERT_TRUE(s.place_local_ahead(op, by(21), *one->index, std::nullopt).ok()) << c.name;
    testing::check_tree_consistent(s);
    EXPECT_EQ(s.take_placed_ahead(op, id), std::nullopt) << c.name;
    EXPECT_EQ(s.take_placed_ahead(op, by(21)), std::nullopt) << c.name;
  }
}

TEST(TreeStateDiffs, QuickPlacesMatchTheGeneralRoad) {
  struct Case {
    const char* name;
    bool create;
    Counter target;
    TreeParentId parent;
    uint64_t index;
    bool taken;  // false: quick_place declines, nothing changed
    uint8_t jitter = 0;
  };
  // Root holds four children, so index 4 is the last valid place. quick_place declines 5, while
  // position_for_index would treat an index past the count as after the last child.
  const Case cases[] = {
      {"new node first", true, 9, kRoot, 0, true},
      {"new node last", true, 9, kRoot, 4, true},
      {"new node between two", true, 9, node(1), 1, true},
      {"new node alone under a leaf", true, 9, node(2), 0, true},
      {"new node alone, jittered", true, 9, node(2), 0, true, 2},
      {"move to another parent", false, 2, kRoot, 1, true},
      {"move between two", false, 6, kRoot, 2, true},
      {"move alone under a leaf", false, 2, node(4), 0, true},
      {"move of a subtree", false, 0, node(3), 0, true},
      {"move between two, jittered", false, 6, kRoot, 2, true, 3},
      {"move under its own child", false, 0, node(2), 0, false},
      {"move inside one parent", false, 1, kRoot, 2, false},
      {"move of an unknown node", false, 40, kRoot, 0, false},
      {"index past the end", true, 9, kRoot, 5, false},
      {"create of a present node", true, 1, kRoot, 0, false},
      {"under an unknown parent", true, 9, node(40), 0, false},
  };
  for (const Case& c : cases) {
    TreeState s(kTree, 1);
    // Turned on before the clone is taken: the positions of s and want are compared byte for byte
    // below, which needs both to draw the same jitter.
    if (c.jitter) s.enable_fractional_index(c.jitter);
    seven_nodes(s);
    const TreeID target = n(c.target);
    TreeState want = s.clone();
    std::vector<uint8_t> before = encode(s);
    // Works out the position, the landing index and the old place; place_quick below then puts the
    // node there. Declining has to leave the state as it was, so a caller can still take the
    // general path.
    std::optional<TreeState::QuickPlace> q = s.quick_place(target, c.parent, c.index, c.create);
    if (!c.taken) {
      EXPECT_FALSE(q.has_value()) << c.name;
      EXPECT_EQ(encode(s), before) << c.name;
      continue;
    }
    ASSERT_TRUE(q.has_value()) << c.name;
    // Read before want applies the op, because afterwards these calls would give the node's new
    // place.
    const std::optional<uint64_t> old_index = want.get_index_by_tree_id(target);
    const std::optional<TreeParentId> old_parent = want.parent(target);
    PositionGenResult gen = want.position_for_index(target, c.parent, c.index, PositionPolicy::RequireEnabled);
    auto* one = std::get_if<PositionGenResult::Single>(&gen.v);
    ASSERT_TRUE(one && one->index) << c.name;
    EXPECT_EQ(q->position, one->position) << c.name;
    EXPECT_EQ(q->position.to_string(), one->position.to_string()) << c.name;
    EXPECT_EQ(q->landing, *one->index) << c.name;
    // A node not yet in the tree has no old parent, and the plan says so with unexist() instead of
    // an empty optional.
    EXPECT_EQ(q->old_parent, old_parent.value_or(TreeParentId::unexist())) << c.name;
    if (!c.create) EXPECT_EQ(q->old_index, old_index) << c.name;
    const IdFull id = by(20);
    s.place_quick(*q, target, c.parent, id);
    // Built with the position that the general path generated. It equals the quick one by the
    // checks above, so the op also fits the mark left by place_quick.
    const TreeOp op{c.create ? TreeOp::Create : TreeOp::Move, target, c.parent.as_tree_id(), one->position};
    ASSERT_TRUE(want.apply_local_op(op, id).ok()) << c.name;
    testing::check_tree_consistent(s);
    EXPECT_EQ(encode(s), encode(want)) << c.name;
    // The mark links the node's meta map once.
    std::optional<TreeState::TakenAhead> taken = s.take_placed_ahead_and_link(op, id);
    ASSERT_TRUE(taken.has_value()) << c.name;
    EXPECT_FALSE(taken->had_deleted) << c.name;
    EXPECT_FALSE(taken->was_linked) << c.name;
    EXPECT_TRUE(s.is_meta_linked(target)) << c.name;
    EXPECT_FALSE(s.take_placed_ahead_and_link(op, id).has_value()) << c.name;
  }
  // With a deleted node the general road decides.
  TreeState s(kTree, 1);
  move(s, 0, kRoot, 0, "20");
  move(s, 5, kDeleted, 1, "80");
  // The new node would go under a live parent, yet the one deleted node elsewhere in the tree is
  // enough to make quick_place decline.
  EXPECT_FALSE(s.quick_place(n(9), kRoot, 0, true).has_value());
}

TEST(TreeStateDiffs, WholeTreeAsCreates) {
  TreeState s(kTree, 1);
  move(s, 0, kRoot, 1, "80");  // A
  move(s, 1, kRoot, 2, "81");  // B
  move(s, 2, node(0), 3);      // C under A
  move(s, 3, kDeleted, 4);
  // Parents come before their children, so the items can be applied in the order listed. Node 3 is
  // under Deleted and is left out.
  EXPECT_EQ(events(s.to_diff()),
            "TreeDiffItem { target: TreeID { peer: 1, counter: 0 }, action: Create { parent: Root, index: 0, position: "
            "FractionalIndex([128]) } }\n"
            "TreeDiffItem { target: TreeID { peer: 1, counter: 1 }, action: Create { parent: Root, index: 1, position: "
            "FractionalIndex([129]) } }\n"
            "TreeDiffItem { target: TreeID { peer: 1, counter: 2 }, action: Create { parent: Node(TreeID { peer: 1, "
            "counter: 0 }), index: 0, position: FractionalIndex([128]) } }\n");
}

TEST(TreeStateValues, NodeMaps) {
  TreeState s(kTree, 1);
  EXPECT_EQ(s.get_value().debug_string(), "List(KelpListValue([]))");
  move(s, 0, kRoot, 1, "80");
  move(s, 1, node(0), 2, "800A");
  move(s, 2, kRoot, 3, "81");
  move(s, 3, node(2), 4);
  move(s, 2, kDeleted, 5);
  KelpValue v = s.get_value();
  // Node 2 was deleted, so its map is missing from the list and so is that of node 3 beneath it.
  ASSERT_EQ(v.as_list().size(), 1u);
  const KelpValueMap& root = v.as_list()[0].as_map();
  EXPECT_EQ(root.size(), 6u);
  // Ids are written as counter@peer: counter 0 of peer 1 gives 0@1.
  EXPECT_EQ(root.at("id").as_string(), "0@1");
  EXPECT_TRUE(root.at("parent").is_null());
  EXPECT_EQ(root.at("meta").as_container(), ContainerID::new_normal(ID{1, 0}, ContainerType::Map));
  EXPECT_EQ(root.at("index").as_i64(), 0);
  EXPECT_EQ(root.at("fractional_index").as_string(), "80");
  const KelpValueMap& child = root.at("children").as_list()[0].as_map();
  EXPECT_EQ(child.at("parent").as_string(), "0@1");
  EXPECT_EQ(child.at("fractional_index").as_string(), "800A");
  EXPECT_TRUE(child.at("children").as_list().empty());

  std::set<ContainerID> metas;
  // The walk goes into the nested children as well: it reports node 1, which is not in the top
  // list, and none of the deleted nodes.
  for_each_tree_meta(v, [&](KelpValue& meta) { metas.insert(meta.as_container()); });
  EXPECT_EQ(metas, (std::set<ContainerID>{TreeState::meta_of(n(0)), TreeState::meta_of(n(1))}));
}

TEST(TreeStateSnapshot, EmptyBody) {
  TreeState s(kTree, 1);
  std::vector<uint8_t> body = encode(s);
  // Pins the exact layout: an empty tree still writes 19 bytes, so any change to the encoding
  // shows up here first.
  EXPECT_EQ(body, bytes({0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x01, 0x02, 0x00,
                         0x01, 0x00, 0x00}));
  Result<TreeState> back = TreeState::decode_snapshot(body, kTree, 1);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(back->is_node_table_empty());
}

TEST(TreeStateSnapshot, RowsPeersAndPositions) {
  TreeState s(kTree, 1);
  // The node's peer 5 and the placing op's peer 9 differ on purpose, so a mix-up of the two would
  // show in the peer table and in the rows.
  ASSERT_TRUE(s.move_node(TreeID{5, 0}, kRoot, IdFull{9, 3, 1}, fi("80"), true).ok());
  ASSERT_TRUE(s.move_node(TreeID{5, 1}, kRoot, IdFull{9, 4, 2}, fi("80"), true).ok());
  ASSERT_TRUE(s.move_node(TreeID{5, 2}, TreeParentId::node_of(TreeID{5, 1}), IdFull{5, 5, 2}, std::nullopt, true).ok());
  // Node 2 goes with its parent: it was placed under node 1, so it is expected among the deleted
  // nodes further down.
  ASSERT_TRUE(s.move_node(TreeID{5, 1}, kDeleted, IdFull{5, 6, 3}, std::nullopt, true).ok());
  s.enable_fractional_index(5);
  // Two peers take 1 + 2 * 8 = 17 bytes at the front. That is why the compared prefix ends at 17
  // and why the record decoded at the end starts there.
  std::vector<uint8_t> body = encode(s);
  // Peers: the node peer, then the placing peer.
  EXPECT_EQ(bytes({0x02, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}),
            std::vector<uint8_t>(body.begin(), body.begin() + 17));
  Result<TreeState> back = TreeState::decode_snapshot(body, kTree, 1);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(encode(*back), body);
  EXPECT_EQ(counters(back->alive_node_records()), std::vector<Counter>{0});
  EXPECT_EQ(counters(back->deleted_node_records()), (std::vector<Counter>{1, 2}));
  // A node placed without a position reads back with the default stored.
  EXPECT_EQ(back->get_position(TreeID{5, 1}), FractionalIndex::default_());
  EXPECT_EQ(back->entry(TreeID{5, 2})->placed_by, (IdFull{5, 5, 2}));
  // The setting is on after reading, but the jitter of 5 does not come through the snapshot.
  EXPECT_TRUE(back->is_fractional_index_enabled());
  EXPECT_EQ(back->jitter(), 0);
  // The three nodes share the position 0x80: one arena entry.
  TreeSnapshotRecord rec = *TreeSnapshotRecord::decode(std::span<const uint8_t>(body).subspan(17));
  for (const TreeNodeRow& row : rec.nodes) EXPECT_EQ(row.fractional_index_idx, 0u);
}

TEST(TreeStateSnapshot, RefusedBodies) {
  // Rows built by hand: (node counter, parent code, position index).
  struct Row {
    Counter counter;
    // 0 is Root, 1 is Deleted and k + 2 is the node of row k. In the good body the third row's 3
    // names row 1. A parent has to be in an earlier row, which rules out self parents and forward
    // ones.
    uint64_t parent;
    uint64_t position = 0;
    uint64_t node_peer = 0;
    uint64_t placer_peer = 0;
    Counter placer_counter = -1;  // -1: the node's counter
  };
  // id_rows sets how many node ids are written apart from the number of node rows, so that a body
  // can have fewer ids than nodes.
  auto body_of = [](std::vector<Row> rows, size_t id_rows, std::vector<PeerID> peers = {1}) {
    TreeSnapshotRecord rec;
    for (size_t i = 0; i < id_rows && i < rows.size(); ++i)
      rec.node_ids.push_back({rows[i].node_peer, rows[i].counter});
    for (const Row& r : rows) {
      rec.nodes.push_back(
          {r.parent, r.placer_peer, r.placer_counter < 0 ? r.counter : r.placer_counter, 1, r.position});
    }
    // The arena holds two positions, so 0 and 1 are valid indexes and 2 is the first one out of
    // range.
    std::vector<std::vector<uint8_t>> positions{{0x80}, {0x81}};
    std::vector<uint8_t> arena = PositionArena::from_positions(positions).encode();
    rec.positions = arena;
    std::vector<uint8_t> out;
    write_uleb128(out, peers.size());
    for (PeerID p : peers) write_u64_le(out, p);
    ColumnWriter w = rec.encode();
    out.insert(out.end(), w.begin(), w.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool ok;
  };
  // The equal siblings share parent, position, placing peer and placing counter, which leaves
  // nothing to order them by. The row with the node twice uses two positions, so the repeated id
  // is its one defect.
  const Case cases[] = {
      {"good", body_of({{0, 0}, {1, 2}, {2, 3}, {3, 1}}, 4), true},
      {"self parent", body_of({{0, 0}, {1, 3}}, 2), false},
      {"forward parent", body_of({{0, 3}, {1, 0}}, 2), false},
      {"parent past the rows", body_of({{0, 9}}, 1), false},
      {"siblings out of order", body_of({{0, 0, 1}, {1, 0, 0}}, 2), false},
      {"equal siblings", body_of({{0, 0, 0, 0, 0, 5}, {1, 0, 0, 0, 0, 5}}, 2), false},
      {"a node twice", body_of({{0, 0, 0}, {0, 0, 1}}, 2), false},
      {"fewer ids than nodes", body_of({{0, 0}, {1, 0, 1}}, 1), false},
      {"position out of range", body_of({{0, 0, 2}}, 1), false},
      {"node peer out of range", body_of({{0, 0, 0, 1}}, 1), false},
      {"placer peer out of range", body_of({{0, 0, 0, 0, 3}}, 1), false},
      {"reserved peer", body_of({{0, 0}}, 1, {kMaxPeer}), false},
      {"peer table cut", bytes({0x03, 1, 0, 0}), false},
  };
  for (const Case& c : cases) {
    Result<TreeState> r = TreeState::decode_snapshot(c.body, kTree, 1);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
    // Whatever is wrong with a body, the caller gets one kind of error.
    if (!r.ok()) EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << c.name;
  }
  // Every cut of a good body is refused, or reads as something consistent.
  std::vector<uint8_t> good = cases[0].body;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Result<TreeState> r = TreeState::decode_snapshot(std::span<const uint8_t>(good).first(cut), kTree, 1);
    if (r.ok()) check_consistent(*r);
  }
}

TEST(TreeStateSnapshot, NodeIdsPastTheNodesAreRefusedAtOnce) {
  // One node, and a node-id table of two run groups: a body of about fifty
  // bytes can claim millions of ids.
  auto body_claiming = [](uint64_t ids) {
    std::vector<uint8_t> body = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x04};
    // Every field is written as its length and then its bytes, so the helpers below do not need to
    // know each other's sizes.
    auto field = [&](const std::vector<uint8_t>& b) {
      write_uleb128(body, b.size());
      body.insert(body.end(), b.begin(), b.end());
    };
    // The run's size does not depend on its count except through the varint: 16,000,000 is written
    // as 32,000,000 in four bytes, and one zero byte follows.
    auto run_of_zeros = [](uint64_t count) {
      std::vector<uint8_t> c;
      write_uleb128(c, count * 2);
      c.push_back(0x00);
      return c;
    };
    body.push_back(0x02);
    field(run_of_zeros(ids));
    field(run_of_zeros(ids));
    body.push_back(0x05);
    // Four runs of length one describe a single node, so a claim of exactly one id is the one that
    // fits.
    for (int i = 0; i < 4; ++i) field(run_of_zeros(1));
    field({0x01, 0x00});
    field(PositionArena::from_positions(std::vector<std::vector<uint8_t>>{{0x80}}).encode());
    field({});
    return body;
  };
  struct Case {
    uint64_t ids;
    // Two ids for one node are already refused, so the rule is about matching the node count and
    // not about some large limit.
    bool ok;
  } cases[] = {{1, true}, {2, false}, {16'000'000, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> body = body_claiming(c.ids);
    auto start = std::chrono::steady_clock::now();
    Result<TreeState> r = TreeState::decode_snapshot(body, kTree, 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.ok(), c.ok) << c.ids;
    if (!c.ok) EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << c.ids;
    // Expanding the claimed runs took seconds under the sanitizers.
    EXPECT_LT(took, std::chrono::milliseconds(200)) << c.ids << " ids in " << body.size() << " bytes";
  }
}

// Places the siblings as nodes 0, 1, 2 and so on, with rising lamports, so equal positions keep
// the order of the list. Node 99 is not in the tree: the result is a proposal and nothing is
// placed for it.
PositionGenResult gen_at(TreeState& s, const std::vector<const char*>& positions, uint64_t index,
                         PositionPolicy policy = PositionPolicy::RequireEnabled) {
  for (size_t i = 0; i < positions.size(); ++i) {
    move(s, static_cast<Counter>(i), kRoot, static_cast<Lamport>(i + 1), positions[i]);
  }
  return s.position_for_index(n(99), kRoot, index, policy);
}

// Any result other than a single position becomes a dash, so an unexpected kind fails the
// comparison with a readable message.
std::string single(const PositionGenResult& r) {
  const auto* s = std::get_if<PositionGenResult::Single>(&r.v);
  return s ? s->position.to_string() : "-";
}

TEST(TreeStatePositions, Generation) {
  struct Case {
    const char* name;
    std::vector<const char*> siblings;
    uint64_t index;
    const char* want;
  };
  // New keys differ from a neighbour in the first byte where they can: after 8180 comes 8280,
  // before 80 comes 7F80, and 8080 falls between 7F80 and 8180.
  const Case cases[] = {
      {"no children", {}, 0, "80"},
      {"after the last", {"80", "8180"}, 2, "8280"},
      {"before the first", {"80", "8180"}, 0, "7F80"},
      {"between", {"7F80", "8180"}, 1, "8080"},
      {"past the count: after the last", {"80"}, 5, "8180"},
  };
  for (const Case& c : cases) {
    TreeState s(kTree, 1);
    EXPECT_EQ(single(gen_at(s, c.siblings, c.index)), c.want) << c.name;
  }
  TreeState jittered(kTree, 1);
  jittered.enable_fractional_index(2);
  PositionGenResult j = jittered.position_for_index(n(99), kRoot, 0, PositionPolicy::RequireEnabled);
  const FractionalIndex& k = std::get<PositionGenResult::Single>(j.v).position;
  // A jitter of 2 adds two bytes to the plain key 80, which still comes first.
  EXPECT_EQ(k.size(), 3u);
  EXPECT_EQ(k.bytes()[0], 0x80);

  TreeState off(kTree, 1);
  // With the setting off, the policy decides: DefaultPosition gives 80 whatever the neighbours
  // are, RequireEnabled refuses, and Generate makes a fitting key anyway. The last sees the
  // children 80 and 81 left by gen_at and gives 8280.
  off.disable_fractional_index();
  EXPECT_EQ(single(gen_at(off, {"80", "81"}, 1, PositionPolicy::DefaultPosition)), "80");
  EXPECT_TRUE(std::holds_alternative<PositionGenResult::Refused>(
      off.position_for_index(n(99), kRoot, 0, PositionPolicy::RequireEnabled).v));
  EXPECT_EQ(single(off.position_for_index(n(99), kRoot, 2, PositionPolicy::Generate)), "8280");
  // Asking for a position under an unknown parent adds an empty child list for it, so
  // position_for_index is not a pure query.
  EXPECT_TRUE(off.children_of(node(42)) == nullptr);
  off.position_for_index(n(99), node(42), 0, PositionPolicy::Generate);
  EXPECT_TRUE(off.children_of(node(42)) != nullptr);
}

TEST(TreeStatePositions, RespacingSiblingsThatLeaveNoRoom) {
  struct Case {
    const char* name;
    std::vector<const char*> siblings;
    uint64_t index;
    std::vector<Counter> moved;  // the siblings that take new positions, in order
  };
  // In the first row, index 2 falls between two equal keys. Nodes 2 and 3 share the left
  // neighbour's key and have to move up, while node 4 at 8180 already lies beyond and keeps its
  // place.
  const Case cases[] = {
      {"[A, B, B, B, C] at 2", {"7F80", "80", "80", "80", "8180"}, 2, {2, 3}},
      {"[B, B] at 1", {"80", "80"}, 1, {1}},
      // Keys from elsewhere: nothing sorts between 80 and 8000.
      {"no room after a prefix", {"80", "8000", "8100"}, 1, {1}},
      {"nothing before zero bytes", {"00", "0080"}, 0, {0}},
  };
  for (const Case& c : cases) {
    TreeState s(kTree, 1);
    PositionGenResult r = gen_at(s, c.siblings, c.index);
    const auto* re = std::get_if<PositionGenResult::Respaced>(&r.v);
    ASSERT_NE(re, nullptr) << c.name;
    // The list starts with the new node and then holds each sibling that has to move, hence the
    // extra one.
    ASSERT_EQ(re->positions.size(), c.moved.size() + 1) << c.name;
    EXPECT_EQ(re->positions[0].first, n(99));
    for (size_t i = 0; i < c.moved.size(); ++i) EXPECT_EQ(re->positions[i + 1].first, n(c.moved[i])) << c.name;
    // Strictly between the left neighbour and the first sibling kept.
    const ChildrenList& ch = *s.children_of(kRoot);
    std::optional<FractionalIndex> prev;
    if (c.index > 0) prev = ch.at(c.index - 1)->pos.position;
    for (const auto& [id, pos] : re->positions) {
      if (prev) EXPECT_LT(*prev, pos) << c.name;
      prev = pos;
    }
    // Nothing has been placed yet, so the list still has its old indexes. In the first row 2 + 2 =
    // 4 is the sibling at 8180; in the second 1 + 1 = 2 is past the end, and there is no upper
    // bound to check.
    const ChildEntry* kept = ch.at(c.index + c.moved.size());
    if (kept) EXPECT_LT(*prev, kept->pos.position) << c.name;
  }
}

TEST(TreeStateDepth, HundredThousandDeepChain) {
  // Deep enough that a walk calling itself once per level could run out of stack. Each traversal,
  // the decoding and the clone are tried on this chain.
  constexpr Counter kDepth = 100000;
  TreeState s(kTree, 1);
  ASSERT_TRUE(s.move_node(n(0), kRoot, by(0), fi("80"), true).ok());
  for (Counter i = 1; i < kDepth; ++i) {
    ASSERT_TRUE(s.move_node(n(i), node(i - 1), by(static_cast<Lamport>(i)), fi("80"), true).ok());
  }
  EXPECT_EQ(s.is_node_deleted(n(kDepth - 1)), false);
  // The cycle shows up only after climbing from the last node through all 99,999 parents to node
  // 0.
  EXPECT_EQ(tree_error_kind(s.move_node(n(0), node(kDepth - 1), by(kDepth), fi("80"), true)),
            KelpTreeError::Kind::CyclicMoveError);
  EXPECT_EQ(s.alive_node_records().size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(s.nodes_under_breadth_first(kRoot).size(), static_cast<size_t>(kDepth));
  { std::vector<NestedNodeRecord> nested = s.collect_subtree_nodes(kRoot); }
  {
    // The value is nested as deep as the tree. It is destroyed at the end of this block, so its
    // release is tried at this depth too.
    KelpValue v = s.get_value();
    size_t metas = 0;
    for_each_tree_meta(static_cast<const KelpValue&>(v), [&](const KelpValue&) { ++metas; });
    EXPECT_EQ(metas, static_cast<size_t>(kDepth));
  }
  std::vector<uint8_t> body = encode(s);
  Result<TreeState> back = TreeState::decode_snapshot(body, kTree, 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encode(*back), body);
  // A single move deletes the whole chain: the deepest node reports it through its ancestors, and
  // the diff of live nodes becomes empty.
  ASSERT_TRUE(back->move_node(n(0), kDeleted, by(kDepth), std::nullopt, true).ok());
  EXPECT_EQ(back->is_node_deleted(n(kDepth - 1)), true);
  EXPECT_EQ(back->to_diff().diff.size(), 0u);
  TreeState copy = s.clone();
  EXPECT_EQ(copy.to_diff().diff.size(), static_cast<size_t>(kDepth));
}

// Random moves, creates and deletes through the checked path keep every
// invariant, and the snapshot reads back the same state.
TEST(TreeStateRandom, ThousandOpsStayConsistent) {
  std::mt19937 gen(11);
  TreeState s(kTree, 1);
  Counter next = 0;
  Lamport lamport = 0;
  for (int step = 0; step < 1000; ++step) {
    // Sorted so that the random picks depend on the seed and not on the order in which nodes()
    // lists them.
    std::vector<TreeID> all = s.nodes();
    std::sort(all.begin(), all.end());
    // May return the target itself, a node below it or a deleted node, so some moves are bound to
    // be refused as cycles.
    auto pick_parent = [&]() -> TreeParentId {
      if (all.empty() || gen() % 4 == 0) return kRoot;
      return TreeParentId::node_of(all[gen() % all.size()]);
    };
    // 0 creates, 1 moves and 2 deletes. An empty tree can only create, which also keeps the pick
    // of a target from taking a modulo by zero.
    int what = all.empty() ? 0 : static_cast<int>(gen() % 3);
    TreeID target = what == 0 ? n(next++) : all[gen() % all.size()];
    TreeParentId parent = what == 2 ? kDeleted : pick_parent();
    // A parent without a child list counts as having no children. Adding one allows the place
    // after the last child and keeps the modulo away from zero.
    uint64_t index = gen() % (s.children_num(parent).value_or(0) + 1);
    PositionGenResult pos = s.position_for_index(target, parent, index, PositionPolicy::Generate);
    ++lamport;
    Result<void> r = Result<void>();
    if (auto* one = std::get_if<PositionGenResult::Single>(&pos.v)) {
      r = s.move_node(target, parent, by(lamport), one->position, true);
    } else {
      // The target is first in the list, so when its move is refused the loop stops before any
      // sibling is shifted. Each move takes a lamport of its own.
      for (const auto& [id, p] : std::get<PositionGenResult::Respaced>(pos.v).positions) {
        r = s.move_node(id, parent, by(++lamport), p, true);
        if (!r.ok()) break;
      }
    }
    if (!r.ok()) {
      // Every parent picked is Root, Deleted or a node in the tree, so a missing parent cannot be
      // the reason and a cycle is the one refusal expected.
      EXPECT_EQ(r.error().source()->kind(), KelpTreeError::Kind::CyclicMoveError);
    }
    if (step % 50 == 0) check_consistent(s);
  }
  check_consistent(s);
  Result<TreeState> back = TreeState::decode_snapshot(encode(s), kTree, 1);
  ASSERT_TRUE(back.ok());
  // The value covers live nodes alone; the consistency check that follows also looks at the
  // deleted ones in the state read back.
  EXPECT_EQ(back->get_value(), s.get_value());
  check_consistent(*back);
}

}  // namespace
}  // namespace kelp
