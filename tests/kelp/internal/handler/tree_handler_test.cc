// Tree handles: edits and their refusals, queries, the fractional-index
// switch, detached trees and their copy into a document.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/common/error.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/version/export_mode.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

namespace kelp {
namespace {

const TreeParentId kRoot = TreeParentId::root();
const TreeParentId kDeleted = TreeParentId::deleted();
TreeParentId under(TreeID t) { return TreeParentId::node_of(t); }

// The callback captures `this`, so a fixture has to stay where it was built; the tests here make
// it as a local and pass it by reference. `events` is declared before `sub`, so it is built before
// the callback can run and destroyed after the subscription.
struct TreeFixture : HandlerFixture {
  TreeHandler tree = doc.get_tree("t");
  std::vector<TreeDiffItem> events;
  Subscription sub =
      doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) {
        // One event can carry diffs of several containers, such as a node's meta map next to the
        // tree, so anything that is not a tree diff is passed over.
        for (const TargetDiff* d : e.diffs) {
          if (const auto* t = std::get_if<TreeDiff>(&d->diff))
            events.insert(events.end(), t->diff.begin(), t->diff.end());
        }
      }));

  // A refused creation is recorded as a failure and yields a default id, so the calling test goes
  // on and may report follow-up failures.
  TreeID create(TreeParentId parent = TreeParentId::root()) {
    Result<TreeID> r = tree.create(parent);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : TreeID{};
  }
  // Committing is what delivers the events. The exchange hands over what has gathered and leaves
  // the list empty, so the next call starts from nothing; items from commits made directly on the
  // document since the last call are included too.
  std::vector<TreeDiffItem> commit_events() {
    doc.commit_then_renew();
    return std::exchange(events, {});
  }
};

// Takes a result that is expected to have failed and copies the tree error out of it, so that a
// caller can compare either the kind or the whole value with its arguments, as in
// IndexOutOfBound(2, 3).
template <typename T>
KelpTreeError tree_error(const Result<T>& r) {
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::TreeError) << r.error().to_string();
  return *r.error().source();
}

TEST(TreeHandlerTest, CreationTakesTheNextId) {
  TreeFixture f;
  Result<TreeID> next = f.tree.next_tree_id();
  ASSERT_TRUE(next.ok());
  // Asking for the next id is a peek: a second call gives the same id, and it moves on once a
  // creation has used it.
  EXPECT_EQ(*f.tree.next_tree_id(), *next);
  TreeID a = f.create();
  EXPECT_EQ(a, *next);
  EXPECT_EQ(a.peer, 7u);
  EXPECT_NE(*f.tree.next_tree_id(), a);
  EXPECT_EQ(f.tree.debug_string(), "TreeHandler cid:root-t:Tree");
  Result<MapHandler> meta = f.tree.get_meta(a);
  ASSERT_TRUE(meta.ok());
  // The meta map's container id is derived from the node's own id and the Map type, so it can be
  // worked out without looking the node up.
  EXPECT_EQ(meta->id(), ContainerID::new_normal(a.id(), ContainerType::Map));
  EXPECT_EQ(tree_error(f.tree.get_meta(TreeID{9, 9})).kind(), KelpTreeError::Kind::TreeNodeNotExist);
}

TEST(TreeHandlerTest, NeighbourMovesAndBounds) {
  struct Case {
    const char* name;
    // Receives the fixture and the ids of a, b and c, which were created in that order at the
    // root.
    std::function<Result<void>(TreeFixture&, TreeID, TreeID, TreeID)> edit;
    // Indexes into the created ids: {1, 0, 2} means b, a, c, which is what moving a after b must
    // give.
    std::vector<int> want;  // the order of a, b, c after it
  };
  const Case cases[] = {
      {"after", [](TreeFixture& f, TreeID a, TreeID b, TreeID) { return f.tree.move_after(a, b); }, {1, 0, 2}},
      {"before", [](TreeFixture& f, TreeID a, TreeID, TreeID c) { return f.tree.move_before(c, a); }, {2, 0, 1}},
      {"to the end", [](TreeFixture& f, TreeID a, TreeID, TreeID) { return f.tree.move_to_end(a, kRoot); }, {1, 2, 0}},
      {"own index", [](TreeFixture& f, TreeID a, TreeID, TreeID) { return f.tree.move_to(a, kRoot, 0); }, {0, 1, 2}},
      {"before itself", [](TreeFixture& f, TreeID, TreeID b, TreeID) { return f.tree.move_before(b, b); }, {0, 1, 2}},
      {"after itself", [](TreeFixture& f, TreeID, TreeID b, TreeID) { return f.tree.move_after(b, b); }, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    TreeFixture f;
    TreeID ids[3] = {f.create(), f.create(), f.create()};
    // The creations are committed first, so the pending count taken next changes only through the
    // edit under test.
    f.doc.commit_then_renew();
    uint32_t before = f.pending();
    Result<void> r = c.edit(f, ids[0], ids[1], ids[2]);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    std::vector<TreeID> want;
    for (int i : c.want) want.push_back(ids[i]);
    EXPECT_EQ(f.tree.roots(), want) << c.name;
    // A move that leaves the order as it was must record no op at all, whether it names the node's
    // own index or the node itself as its neighbour.
    if (c.want == std::vector<int>{0, 1, 2}) EXPECT_EQ(f.pending(), before) << c.name;
  }
  TreeFixture f;
  TreeID a = f.create(), b = f.create(), c = f.create();
  TreeID d = f.create(under(a));
  // The limit depends on where the node comes from. a is already one of the three roots and is not
  // counted against itself, so 2 is the highest index it can take.
  EXPECT_EQ(tree_error(f.tree.move_to(a, kRoot, 3)), KelpTreeError::IndexOutOfBound(2, 3));
  // d comes from under a and would be a fourth root, so index 3 would still be accepted and 4 is
  // the first one refused.
  EXPECT_EQ(tree_error(f.tree.move_to(d, kRoot, 4)), KelpTreeError::IndexOutOfBound(3, 4));
  // d is a child of a, so placing a under d would make a its own ancestor.
  EXPECT_EQ(tree_error(f.tree.move_to(a, under(d), 0)).kind(), KelpTreeError::Kind::CyclicMoveError);
  EXPECT_EQ(tree_error(f.tree.move_to(a, TreeParentId::unexist(), 0)).kind(), KelpTreeError::Kind::InvalidParent);
  EXPECT_EQ(f.tree.roots(), (std::vector<TreeID>{a, b, c}));
  // A creation past the end goes last, after the last sibling's position.
  TreeID e = *f.tree.create_at(under(a), 5);
  EXPECT_EQ(f.tree.children(under(a)), (std::vector<TreeID>{d, e}));
  EXPECT_LT(*f.tree.get_position_by_tree_id(d), *f.tree.get_position_by_tree_id(e));
}

TEST(TreeHandlerTest, FractionalIndexesOff) {
  TreeFixture f;
  TreeID a = f.create();
  TreeID b = f.create();
  ASSERT_TRUE(f.tree.disable_fractional_index().ok());
  EXPECT_FALSE(*f.tree.is_fractional_index_enabled());
  TreeID c = f.create();
  // With the indexes off, a plain creation or a move to the end gives the node the default
  // position instead of one computed from its siblings.
  EXPECT_EQ(f.tree.get_position_by_tree_id(c), FractionalIndex::default_());
  ASSERT_TRUE(f.tree.move_to_end(a, kRoot).ok());
  EXPECT_EQ(f.tree.get_position_by_tree_id(a), FractionalIndex::default_());
  const auto refused = KelpTreeError::Kind::FractionalIndexNotEnabled;
  // The order is recorded rather than spelled out, because a and c now share the default position.
  std::vector<TreeID> before = f.tree.roots();
  // The calls below ask for a particular place among siblings, which needs a computed position, so
  // they are refused while the indexes are off.
  EXPECT_EQ(tree_error(f.tree.create_at(kRoot, 0)).kind(), refused);
  EXPECT_EQ(tree_error(f.tree.move_to(b, kRoot, 0)).kind(), refused);
  EXPECT_EQ(tree_error(f.tree.move_before(b, c)).kind(), refused);
  EXPECT_EQ(tree_error(f.tree.move_after(c, b)).kind(), refused);
  // A refused move inside one parent leaves the children as they were.
  EXPECT_EQ(f.tree.roots(), before);
  ASSERT_TRUE(f.tree.enable_fractional_index(0).ok());
  // b is one of three roots, so 2 is the last index it can move to; the same kind of call was
  // refused before the switch.
  EXPECT_TRUE(f.tree.move_to(b, kRoot, 2).ok());
}

TEST(TreeHandlerTest, DeletedParentsAndDeletedNodes) {
  TreeFixture f;
  // The two creation calls differ here: `create` refuses the deleted root as a parent, while
  // `create_at` accepts it and makes a node that is deleted from birth.
  EXPECT_EQ(tree_error(f.tree.create(kDeleted)).kind(), KelpTreeError::Kind::InvalidParent);
  Result<TreeID> born = f.tree.create_at(kDeleted, 0);
  ASSERT_TRUE(born.ok());
  EXPECT_EQ(f.tree.get_node_parent(*born), kDeleted);
  // A node directly under the deleted root counts as already deleted, and deleting it again is an
  // error.
  EXPECT_EQ(tree_error(f.tree.delete_(*born)), KelpTreeError::TreeNodeDeletedOrNotExist(*born));
  TreeID r = f.create();
  TreeID c = f.create(under(r));
  // Deleting r moves r alone under the deleted root. c keeps r as its parent and its index there,
  // and counts as deleted through its ancestor.
  ASSERT_TRUE(f.tree.delete_(r).ok());
  EXPECT_TRUE(f.tree.contains(r));
  EXPECT_TRUE(*f.tree.is_node_deleted(r));
  EXPECT_TRUE(*f.tree.is_node_deleted(c));
  EXPECT_EQ(f.tree.get_node_parent(r), kDeleted);
  EXPECT_EQ(f.tree.get_node_parent(c), under(r));
  // Nodes directly under the deleted root have no index, and that root lists no children, although
  // r and the node born there both sit under it.
  EXPECT_EQ(f.tree.get_index_by_tree_id(r), std::nullopt);
  EXPECT_EQ(f.tree.get_index_by_tree_id(c), 0u);
  EXPECT_TRUE(f.tree.get_meta(r).ok());
  EXPECT_TRUE(f.tree.roots().empty());
  EXPECT_TRUE(f.tree.is_empty());
  EXPECT_EQ(f.tree.child_at(kDeleted, 0), std::nullopt);
  std::vector<TreeID> all = f.tree.nodes();
  // `nodes` includes the deleted ones: the node born deleted, r and c. The tree still reports
  // itself empty, since it has no live roots.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(tree_error(f.tree.is_node_deleted(TreeID{1, 1})).kind(), KelpTreeError::Kind::TreeNodeNotExist);
  // A node inside a deleted subtree has an index: deleted again.
  EXPECT_TRUE(f.tree.delete_(c).ok());
  EXPECT_EQ(f.tree.get_node_parent(c), kDeleted);
}

// Whether a node's meta map (and what it holds) can still be edited
// follows every move into and out of the deleted subtree, also after an
// edit found the map live or deleted.
TEST(TreeHandlerTest, MovesDecideWhetherMetaMapsAreDeleted) {
  TreeFixture f;
  TreeID gone = f.create();
  TreeID b = f.create();
  TreeID c = f.create(under(b));
  TreeID d = f.create();
  ASSERT_TRUE(f.tree.delete_(gone).ok());
  // A map nested inside c's meta map shows that the verdict reaches containers held by the meta
  // map. The same handle is used throughout, so it has to follow later moves.
  Result<MapHandler> inner = f.tree.get_meta(c)->insert_container("m", MapHandler::new_detached());
  ASSERT_TRUE(inner.ok());
  int64_t n = 0;  // a new value each time: an equal one is no edit
  // Finds out by trying an edit. A refusal counts as not editable only if it is ContainerDeleted;
  // another error fails the test.
  auto editable = [&](const MapHandler& m) {
    Result<void> r = m.insert("k", KelpValue::from_i64(++n));
    if (!r.ok()) EXPECT_EQ(r.error().kind(), KelpError::Kind::ContainerDeleted) << r.error().to_string();
    return r.ok();
  };
  struct Step {
    TreeID target;
    TreeParentId parent;
    bool live;  // b's subtree afterwards
  };
  // The steps build on each other. The second move under gone repeats the place b already has. d
  // goes below c while that branch is live and must return to the root before b is buried again,
  // or it would be deleted with b and the last step would form a cycle.
  const Step steps[] = {
      {b, under(d), true}, {b, under(gone), false}, {b, under(gone), false}, {b, kRoot, true},
      {d, under(c), true}, {d, kRoot, true},        {b, under(gone), false}, {b, under(d), true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    ASSERT_TRUE(f.tree.move_to(s.target, s.parent, 0).ok()) << i;
    EXPECT_EQ(editable(*f.tree.get_meta(b)), s.live) << i;
    EXPECT_EQ(editable(*f.tree.get_meta(c)), s.live) << i;
    EXPECT_EQ(editable(*inner), s.live) << i;
    // d stays live through all the steps, so its map must remain editable even when b's subtree is
    // deleted.
    EXPECT_TRUE(editable(*f.tree.get_meta(d))) << i;
  }
}

// A creation decides whether the new node's meta map is deleted, also
// when that map was judged before its node existed.
TEST(TreeHandlerTest, CreatesDecideWhetherMetaMapsAreDeleted) {
  TreeFixture f;
  TreeID gone = f.create();
  TreeID live = f.create();
  ASSERT_TRUE(f.tree.delete_(gone).ok());
  // A verdict on the live node's map is kept from here on.
  ASSERT_TRUE(f.tree.get_meta(live)->insert("k", KelpValue::from_i64(0)).ok());
  // The map of the node made next, judged while no node has it.
  MapHandler early = MapHandler::new_attached(TreeState::meta_of(*f.tree.next_tree_id()), f.doc);
  // A map whose node does not exist counts as deleted. If that answer were kept past the creation,
  // the new node's map would refuse edits.
  EXPECT_TRUE(early.is_deleted());
  struct Case {
    TreeParentId parent;
    bool live;
  };
  // Live and deleted parents alternate, so a verdict carried over from the node made before would
  // show up as a wrong answer.
  const Case cases[] = {{kRoot, true}, {under(gone), false}, {under(live), true}, {under(gone), false}};
  int64_t n = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Result<TreeID> made = f.tree.create_at(cases[i].parent, 0);
    ASSERT_TRUE(made.ok()) << i;
    // The first round uses the handle that was already judged deleted. It belongs to the new node
    // because nothing was edited between peeking at the id and this creation.
    MapHandler meta = i == 0 ? early : *f.tree.get_meta(*made);
    EXPECT_EQ(meta.is_deleted(), !cases[i].live) << i;
    Result<void> edit = meta.insert("k", KelpValue::from_i64(++n));
    EXPECT_EQ(edit.ok(), cases[i].live) << i;
    // Creating nodes elsewhere, deleted ones included, must not turn the live node's map into a
    // deleted one.
    EXPECT_TRUE(f.tree.get_meta(live)->insert("k", KelpValue::from_i64(++n)).ok()) << i;
  }
}

// A move refused once its place was taken among the siblings (the tree's
// container deleted) leaves every sibling where it was.
TEST(TreeHandlerTest, RefusedMoveKeepsTheSiblingOrder) {
  HandlerFixture f;
  MapHandler root = f.doc.get_map("m");
  Result<Handler> h = root.insert_container("t", Handler(TreeHandler::new_detached()));
  ASSERT_TRUE(h.ok());
  std::optional<TreeHandler> t = std::move(*h).into_tree();
  ASSERT_TRUE(t.has_value());
  TreeID a = *t->create(kRoot), b = *t->create(kRoot), c = *t->create(kRoot);
  f.doc.commit_then_renew();
  ASSERT_TRUE(root.delete_("t").ok());
  // Index 2 is valid for one of three roots, so the index check passes and the refusal comes from
  // the deleted container.
  Result<void> r = t->move_to(a, kRoot, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ContainerDeleted) << r.error().to_string();
  EXPECT_EQ(t->children(kRoot), (std::vector<TreeID>{a, b, c}));
  EXPECT_EQ(t->get_index_by_tree_id(a), 0u);
  // The one pending op is the deletion of the tree from the map; the refused move recorded
  // nothing.
  EXPECT_EQ(f.pending(), 1u);
}

TEST(TreeHandlerTest, ClearDeletesParentsFirst) {
  TreeFixture f;
  TreeID r1 = f.create(), r2 = f.create();
  TreeID c1 = f.create(under(r1)), c2 = f.create(under(r1));
  f.commit_events();
  ASSERT_TRUE(f.tree.clear().ok());
  // Clearing records one op per node, children included, and so puts all four directly under the
  // deleted root. Deleting just a parent would leave its children attached to it.
  EXPECT_EQ(f.pending(), 4u);
  for (TreeID t : {r1, r2, c1, c2}) EXPECT_EQ(f.tree.get_node_parent(t), kDeleted) << t.to_string();
  // Only the roots were live when deleted.
  std::vector<TreeDiffItem> ev = f.commit_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, r1);
  EXPECT_EQ(ev[1].target, r2);
  // r2 started at index 1, but r1 had already been removed when r2's deletion took effect, so its
  // old index is 0.
  EXPECT_EQ(std::get<TreeDiffItem::Delete>(ev[1].action).old_index, 0u);
}

TEST(TreeHandlerTest, EventItemsFollowTheNodesLife) {
  TreeFixture f;
  TreeID a = f.create(), b = f.create();
  TreeID c = f.create(under(b));
  TreeID d = f.create(under(c));
  std::vector<TreeDiffItem> ev = f.commit_events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(ev[1].action).index, 1u);
  // Under a deleted node: a Delete. Back to life: Creates for the subtree.
  ASSERT_TRUE(f.tree.delete_(a).ok());
  ASSERT_TRUE(f.tree.move_to(b, under(a), 0).ok());
  ev = f.commit_events();
  // The first item is a's own deletion. The second is a move by its op, but b leaves the live tree
  // with it, so it is reported as a Delete.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Delete>(ev[1].action));
  ASSERT_TRUE(f.tree.move_to(c, kRoot, 0).ok());
  ev = f.commit_events();
  // c was dead under b, which lies under the deleted a. Moving it to the root revives d as well,
  // and the parent comes first so that d's Create names a node the receiver already has.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, c);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Create>(ev[0].action));
  EXPECT_EQ(ev[1].target, d);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(ev[1].action).parent, under(c));
  // Born among the deleted: nothing to report.
  ASSERT_TRUE(f.tree.create_at(kDeleted, 0).ok());
  EXPECT_TRUE(f.commit_events().empty());
  // Within one parent: the index it lands at, past its own old place.
  TreeID e = f.create();
  ASSERT_TRUE(f.tree.move_to(c, kRoot, 1).ok());
  ev = f.commit_events();
  // The first item is the creation of e, which makes the roots c, e. Moving c to index 1 then
  // gives e, c.
  ASSERT_EQ(ev.size(), 2u);
  const auto& m = std::get<TreeDiffItem::Move>(ev[1].action);
  EXPECT_EQ(ev[1].target, c);
  EXPECT_EQ(m.old_index, 0u);
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(f.tree.roots(), (std::vector<TreeID>{e, c}));
}

TEST(TreeHandlerTest, EnsurePositions) {
  TreeFixture f;
  TreeID a = f.create();
  TreeID b = f.create();
  uint32_t before = f.pending();
  // This position sorts before a's, since its first byte 0x70 is below the 0x80 that a first root
  // takes. Moving b to it therefore puts b in front of a.
  FractionalIndex other = *FractionalIndex::from_hex_string("7080");
  // The result tells whether an op was recorded. a exists already, so it stays where it is even
  // though the position given differs from its own.
  EXPECT_FALSE(*f.tree.ensure_created_at_position(kRoot, other, a));
  EXPECT_FALSE(*f.tree.ensure_moved_to_position(kRoot, *f.tree.get_position_by_tree_id(a), a));
  EXPECT_EQ(f.pending(), before);
  EXPECT_TRUE(*f.tree.ensure_moved_to_position(kRoot, other, b));
  EXPECT_EQ(f.tree.roots(), (std::vector<TreeID>{b, a}));
  // Asking for a place under the deleted root moves nothing and reports false rather than an
  // error.
  EXPECT_FALSE(*f.tree.ensure_moved_to_position(kDeleted, other, b));
  EXPECT_EQ(tree_error(f.tree.ensure_moved_to_position(under(TreeID{3, 3}), other, b)).kind(),
            KelpTreeError::Kind::TreeNodeNotExist);
  // The id to create has to be the one the document would hand out next, so it is peeked at right
  // before the call.
  TreeID fresh = *f.tree.next_tree_id();
  EXPECT_TRUE(*f.tree.ensure_created_at_position(under(a), other, fresh));
  EXPECT_EQ(f.tree.get_node_parent(fresh), under(a));
  EXPECT_EQ(tree_error(f.tree.ensure_created_at_position(TreeParentId::unexist(), other, TreeID{5, 5})).kind(),
            KelpTreeError::Kind::InvalidParent);
}

// The index is fixed at 0; the tests vary the position and check that.
TreeDiffItem create_item(TreeID target, TreeParentId parent, const char* position) {
  return {target, TreeDiffItem::Create{parent, 0, *FractionalIndex::from_hex_string(position)}};
}
// The old parent and index are filled in as the root and 0 whatever the node's real place, as for
// a node that is deleted or unknown.
TreeDiffItem move_item(TreeID target, TreeParentId parent, const char* position) {
  return {target, TreeDiffItem::Move{parent, 0, *FractionalIndex::from_hex_string(position), kRoot, 0}};
}
TreeDiffItem delete_item(TreeID target) { return {target, TreeDiffItem::Delete{kRoot, 0}}; }

TEST(TreeHandlerTest, ApplyDiffMovesLiveNodesAndRecreatesOthers) {
  TreeFixture f;
  TreeID a = f.create();
  TreeID b = f.create();
  TreeID gone = f.create();
  ASSERT_TRUE(f.tree.delete_(gone).ok());
  f.doc.commit_then_renew();
  const TreeID unknown{40, 4};
  Handler h(f.tree);
  ContainerRemap remap;

  // A Create of a live node moves it and maps nothing.
  ASSERT_TRUE(h.apply_diff(Diff(TreeDiff{{create_item(b, under(a), "80")}}), remap).ok());
  EXPECT_EQ(f.tree.get_node_parent(b), under(a));
  EXPECT_TRUE(remap.empty());

  // Unknown and deleted nodes come back as new nodes; the same diff's later
  // items naming them reach the new ones.
  TreeID next = *f.tree.next_tree_id();
  // First the unknown id gets a new node at the root. gone is deleted, so its move makes a second
  // new node under the first. The third item then moves the first new node under b, and the last
  // deletes the second one.
  ASSERT_TRUE(h.apply_diff(Diff(TreeDiff{{create_item(unknown, kRoot, "90"), move_item(gone, under(unknown), "80"),
                                          move_item(unknown, under(b), "80"), delete_item(gone)}}),
                           remap)
                  .ok());
  ASSERT_EQ(remap.size(), 2u);
  // The remapping changes the id in place, so it works on copies and the original ids stay usable.
  TreeID for_unknown = unknown;
  remap_tree_id(for_unknown, remap);
  TreeID for_gone = gone;
  remap_tree_id(for_gone, remap);
  EXPECT_EQ(for_unknown, next);
  EXPECT_NE(for_gone, gone);
  EXPECT_EQ(f.tree.get_node_parent(for_unknown), under(b));
  EXPECT_EQ(f.tree.get_position_by_tree_id(for_unknown), FractionalIndex::from_hex_string("80"));
  // The delete item named gone but reached its replacement through the remap; gone itself was
  // deleted before the diff and stays so.
  EXPECT_TRUE(*f.tree.is_node_deleted(for_gone));
  EXPECT_TRUE(*f.tree.is_node_deleted(gone));

  // Deleting what is deleted or unknown records nothing; a Create under a
  // deleted parent creates nothing and maps nothing.
  f.doc.commit_then_renew();
  uint32_t before = f.pending();
  ASSERT_TRUE(h.apply_diff(Diff(TreeDiff{{delete_item(gone), delete_item(TreeID{41, 0}),
                                          create_item(TreeID{42, 0}, kDeleted, "80")}}),
                           remap)
                  .ok());
  EXPECT_EQ(f.pending(), before);
  EXPECT_EQ(remap.size(), 2u);

  // The first failing edit ends the replay, the earlier ones stay.
  auto r = h.apply_diff(Diff(TreeDiff{{move_item(a, kRoot, "20"), move_item(b, under(TreeID{43, 0}), "80"),
                                       move_item(for_unknown, kRoot, "30")}}),
                        remap);
  // The second item's parent is unknown, so the replay stops there: a already has its new
  // position, and the third item is not applied.
  EXPECT_EQ(tree_error(r).kind(), KelpTreeError::Kind::TreeNodeNotExist);
  EXPECT_EQ(f.tree.get_position_by_tree_id(a), FractionalIndex::from_hex_string("20"));
  EXPECT_EQ(f.tree.get_node_parent(for_unknown), under(b));

  // A diff of another kind.
  EXPECT_EQ(h.apply_diff(Diff(ResolvedMapDelta{}), remap).error().kind(), KelpError::Kind::ArgErr);
}

TEST(TreeHandlerTest, RemapTreeIdFollowsTheMetaMapChain) {
  // The remap is keyed by container ids, so a node is looked up through the id of its meta map.
  auto meta = [](uint64_t peer, int32_t counter) { return TreeState::meta_of(TreeID{peer, counter}); };
  const TreeID a{1, 1};
  // A chain is followed to its end, so 1 to 2 to 3 gives the third node. A loop must still end and
  // gives back the id it began with. A root container's name holds no node id, so a mapping to one
  // leaves the node as it was.
  struct Case {
    const char* name;
    ContainerRemap remap;
    TreeID want;
  } cases[] = {
      {"empty", {}, a},
      {"unrelated", {{meta(2, 2), meta(3, 3)}}, a},
      {"chain", {{meta(1, 1), meta(2, 2)}, {meta(2, 2), meta(3, 3)}}, TreeID{3, 3}},
      {"loop", {{meta(1, 1), meta(2, 2)}, {meta(2, 2), meta(1, 1)}}, a},
      {"to a root", {{meta(1, 1), ContainerID::new_root("r", ContainerType::Map)}}, a},
  };
  for (const Case& c : cases) {
    TreeID t = a;
    remap_tree_id(t, c.remap);
    EXPECT_EQ(t, c.want) << c.name;
  }
}

TEST(DetachedTreeTest, ApplyDiffDeletesButCannotPlace) {
  TreeHandler t = TreeHandler::new_detached();
  TreeID r = *t.create(kRoot);
  TreeID c = *t.create(kRoot);
  ContainerRemap remap;
  // The second item names a node the first has just removed; it is passed over rather than failing
  // the diff.
  ASSERT_TRUE(t.apply_diff(TreeDiff{{delete_item(r), delete_item(r)}}, remap).ok());
  EXPECT_EQ(t.roots(), std::vector<TreeID>{c});
  EXPECT_EQ(t.apply_diff(TreeDiff{{move_item(c, kRoot, "80")}}, remap).error().kind(), KelpError::Kind::NotImplemented);
}

TEST(TreeHandlerTest, RespacedSiblingsReportTheirOwnOldIndexes) {
  // Two peers append at the empty root level: both take 0x80.
  KelpDocImpl a = KelpDocImpl::new_public();
  ASSERT_TRUE(a.set_peer_id(1).ok());
  KelpDocImpl b = KelpDocImpl::new_public();
  ASSERT_TRUE(b.set_peer_id(2).ok());
  TreeID x = *a.get_tree("t").create(kRoot);
  TreeID y = *b.get_tree("t").create(kRoot);
  TreeID z = *b.get_tree("t").create(kRoot);
  a.commit_then_renew();
  b.commit_then_renew();
  // Exporting from an empty version vector sends all of b's history, so both of its nodes arrive.
  ASSERT_TRUE(a.import(*b.export_(ExportMode::updates(VersionVector()))).ok());
  TreeHandler t = a.get_tree("t");
  // x and y have the same position, and the tie puts the node of peer 1 before that of peer 2.
  EXPECT_EQ(t.roots(), (std::vector<TreeID>{x, y, z}));
  EXPECT_EQ(*t.get_position_by_tree_id(x), *t.get_position_by_tree_id(y));
  std::vector<TreeDiffItem> events;
  Subscription sub =
      a.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
        for (const TargetDiff* d : e.diffs) {
          if (const auto* td = std::get_if<TreeDiff>(&d->diff))
            events.insert(events.end(), td->diff.begin(), td->diff.end());
        }
      }));
  // No position fits between two equal ones, so making room at index 1 also gives y a new
  // position, which shows up as a second event.
  Result<TreeID> n = t.create_at(kRoot, 1);
  ASSERT_TRUE(n.ok());
  a.commit_then_renew();
  EXPECT_EQ(t.roots(), (std::vector<TreeID>{x, *n, y, z}));
  // Each index is the one of the moment its op takes effect: the new node
  // lands after y, which still shares x's key, then y moves past it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<TreeDiffItem::Create>(events[0].action).index, 2u);
  EXPECT_EQ(events[1].target, y);
  const auto& m = std::get<TreeDiffItem::Move>(events[1].action);
  // Before its move the order is x, y, the new node, z, so y leaves index 1; it lands at 2, behind
  // the new node and still before z.
  EXPECT_EQ(m.old_index, 1u);
  EXPECT_EQ(m.index, 2u);
  // Moving x to the same spot respaces y again: y's own old index.
  events.clear();
  ASSERT_TRUE(t.move_to(z, kRoot, 0).ok());
  a.commit_then_renew();
  EXPECT_EQ(t.roots(), (std::vector<TreeID>{z, x, *n, y}));
}

TEST(DetachedTreeTest, EditsAndValue) {
  TreeHandler t = TreeHandler::new_detached();
  // A detached tree numbers its nodes itself, with the highest peer id and a counter that starts
  // at 0.
  EXPECT_EQ(*t.next_tree_id(), (TreeID{kMaxPeer, 0}));
  TreeID r = *t.create(kRoot);
  TreeID a = *t.create(under(r));
  TreeID b = *t.create(under(r));
  EXPECT_EQ(r.counter, 0);
  EXPECT_EQ(b.counter, 2);
  EXPECT_EQ(t.roots(), std::vector<TreeID>{r});
  // A detached tree refuses a creation past the end, where an attached one appends. With one root,
  // index 1 is the last one allowed.
  EXPECT_EQ(tree_error(t.create_at(kRoot, 5)), KelpTreeError::IndexOutOfBound(1, 5));
  KelpValue v = t.get_value();
  // The shallow value is a flat list with parents before their children; each entry names its
  // parent, and the meta map is left as a marker string.
  ASSERT_EQ(v.as_list().size(), 3u);
  const KelpValueMap& first = v.as_list()[0].as_map();
  EXPECT_EQ(first.at("id").as_string(), "0@18446744073709551615");
  EXPECT_TRUE(first.at("parent").is_null());
  EXPECT_EQ(first.at("meta").as_string(), "UnResolved");
  EXPECT_EQ(first.at("index").as_i64(), 0);
  EXPECT_EQ(v.as_list()[1].as_map().at("parent").as_string(), r.to_string());
  EXPECT_EQ(v.as_list()[2].as_map().at("index").as_i64(), 1);
  EXPECT_FALSE(*t.is_node_deleted(a));
  EXPECT_EQ(tree_error(t.move_to(r, under(a), 0)).kind(), KelpTreeError::Kind::CyclicMoveError);
  ASSERT_TRUE(t.move_to(b, kRoot, 0).ok());
  EXPECT_EQ(t.roots(), (std::vector<TreeID>{b, r}));
  ASSERT_TRUE(t.delete_(r).ok());
  EXPECT_TRUE(t.contains(a));  // unreachable, not removed
  // A detached tree keeps no deleted state for r: once deleted, the id is simply unknown, and
  // asking about it is an error.
  EXPECT_EQ(tree_error(t.is_node_deleted(r)).kind(), KelpTreeError::Kind::TreeNodeNotExist);
  EXPECT_EQ(t.get_value().as_list().size(), 1u);
  ASSERT_TRUE(t.clear().ok());
  // Clearing does not restart the counter. Ids 0 to 2 were used, so the next node gets 3 and no id
  // is given out twice.
  EXPECT_EQ(t.create(kRoot)->counter, 3);
  EXPECT_EQ(t.get_nodes_under(kRoot).error().kind(), KelpError::Kind::MisuseDetachedContainer);
}

TEST(DetachedTreeTest, AttachCopiesTheLiveTree) {
  HandlerFixture f;
  TreeHandler t = TreeHandler::new_detached();
  TreeID r = *t.create(kRoot);
  TreeID a = *t.create(under(r));
  TreeID gone = *t.create(under(a));
  *t.create(under(r));
  // This node is never live, so like gone it must be left out of the copy.
  ASSERT_TRUE(t.create_at(kDeleted, 0).ok());
  ASSERT_TRUE(t.get_meta(a)->insert("k", KelpValue::from_i64(5)).ok());
  ASSERT_TRUE(t.delete_(gone).ok());
  // The target tree has fractional indexes off: positions are computed.
  Result<Handler> placed = f.root.insert_container("tree", Handler(t));
  ASSERT_TRUE(placed.ok()) << placed.error().to_string();
  const TreeHandler* in_doc = placed->as_tree();
  ASSERT_NE(in_doc, nullptr);
  // The live nodes are r, a and the unnamed second child of r.
  EXPECT_EQ(in_doc->nodes().size(), 3u);
  // The copied nodes are reached through the roots and their children rather than by the detached
  // ids; a comes first, as it did under r.
  std::vector<TreeID> kids = *in_doc->children(under(in_doc->roots()[0]));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_LT(*in_doc->get_position_by_tree_id(kids[0]), *in_doc->get_position_by_tree_id(kids[1]));
  EXPECT_EQ(in_doc->get_meta(kids[0])->get_plain_value("k"), KelpValue::from_i64(5));
  // After the copy the detached handle leads to the attached tree, so a caller who kept it can go
  // on from there.
  EXPECT_TRUE(t.attached_handler()->same_handle(*in_doc));
  Result<KelpValue> deep = in_doc->get_deep_value();
  ASSERT_TRUE(deep.ok());
  // Unlike the shallow value, the deep one nests the children inside their parent and gives the
  // contents of the meta map.
  EXPECT_EQ(deep->as_list()[0].as_map().at("children").as_list()[0].as_map().at("meta").as_map().at("k"),
            KelpValue::from_i64(5));
}

}  // namespace
}  // namespace kelp
