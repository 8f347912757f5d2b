// The public tree handle: the neighbour moves' check of fractional indexes,
// the queries a program reads a tree by, trees inside other containers, and
// tree changes as public events and diffs.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"

namespace kelp {
namespace {

const TreeParentId kRoot = TreeParentId::root();
TreeParentId under(TreeID t) { return TreeParentId::node_of(t); }

KelpDoc new_doc(PeerID peer) {
  KelpDoc doc = KelpDoc::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

template <typename T>
KelpTreeError::Kind tree_error_kind(const Result<T>& r) {
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::TreeError) << r.error().to_string();
  return r.error().source()->kind();
}

TEST(KelpTreeTest, NeighbourMovesNeedFractionalIndexes) {
  KelpDoc doc = new_doc(1);
  KelpTree tree = doc.get_tree("t");
  TreeID a = *tree.create_node(kRoot);
  TreeID b = *tree.create_node(kRoot);
  ASSERT_TRUE(tree.disable_fractional_index().ok());
  EXPECT_FALSE(tree.is_fractional_index_enabled());
  doc.commit();
  const KelpValue before = *tree.get_deep_value();
  const uint32_t pending = doc.get_pending_txn_len();
  // The check comes before the handler's own, even for an unknown node.
  const TreeID unknown{9, 9};
  for (const Result<void>& r : {tree.mov_before(b, a), tree.mov_after(a, b), tree.mov_after(unknown, a)}) {
    EXPECT_EQ(tree_error_kind(r), KelpTreeError::Kind::FractionalIndexNotEnabled);
  }
  EXPECT_EQ(*tree.get_deep_value(), before);
  EXPECT_EQ(doc.get_pending_txn_len(), pending);
  // Moves to the end still work, onto the default position; with indexes
  // on again the neighbour moves do too.
  ASSERT_TRUE(tree.mov_to_end(a, kRoot).ok());
  EXPECT_EQ(tree.fractional_index(a), "80");
  ASSERT_TRUE(tree.enable_fractional_index(0).ok());
  ASSERT_TRUE(tree.mov_after(a, b).ok());
  EXPECT_EQ(tree.roots(), (std::vector<TreeID>{b, a}));
  // A detached tree keeps list order and needs none.
  KelpTree local = KelpTree::create();
  TreeID x = *local.create_node(kRoot);
  TreeID y = *local.create_node(kRoot);
  EXPECT_FALSE(local.is_fractional_index_enabled());
  ASSERT_TRUE(local.mov_before(y, x).ok());
  EXPECT_EQ(local.roots(), (std::vector<TreeID>{y, x}));
}

TEST(KelpTreeTest, QueriesOfAnAttachedTree) {
  KelpDoc doc = new_doc(1);
  KelpTree tree = doc.get_tree("t");
  Result<TreeID> next = tree.next_tree_id();
  ASSERT_TRUE(next.ok());
  TreeID a = *tree.create_node(kRoot);
  EXPECT_EQ(a, *next);
  TreeID b = *tree.create_node_at(kRoot, 0);
  TreeID c = *tree.create_node(under(a));
  TreeID d = *tree.create_node(under(c));
  ASSERT_TRUE(tree.get_meta(c)->insert("title", KelpValue::from_text("c")).ok());
  ASSERT_TRUE(tree.mov_to(c, kRoot, 1).ok());
  ASSERT_TRUE(tree.delete_(b).ok());
  doc.commit();

  // c went between b and a; b left.
  EXPECT_EQ(tree.roots(), (std::vector<TreeID>{c, a}));
  EXPECT_EQ(tree.nodes().size(), 4u);
  EXPECT_EQ(tree.children_num(kRoot), 2u);
  EXPECT_EQ(tree.children(under(c)), std::vector<TreeID>{d});
  EXPECT_EQ(tree.children_num(under(d)), std::nullopt);
  EXPECT_EQ(tree.get_node_parent(b), TreeParentId::deleted());
  EXPECT_TRUE(*tree.is_node_deleted(b));
  EXPECT_FALSE(*tree.is_node_deleted(d));
  EXPECT_EQ(tree_error_kind(tree.is_node_deleted(TreeID{5, 5})), KelpTreeError::Kind::TreeNodeNotExist);
  EXPECT_EQ(tree_error_kind(tree.get_meta(TreeID{5, 5})), KelpTreeError::Kind::TreeNodeNotExist);
  EXPECT_EQ(tree.get_meta(c)->get("title")->value(), KelpValue::from_text("c"));
  // The move of c was the op after its meta set.
  EXPECT_EQ(tree.get_last_move_id(c), (ID{1, 5}));
  EXPECT_EQ(tree.get_last_move_id(TreeID{5, 5}), std::nullopt);
  EXPECT_EQ(tree.fractional_index(a), "80");
  EXPECT_EQ(tree.fractional_index(TreeID{5, 5}), std::nullopt);

  // Live nodes parents first, then, asked for, the deleted ones.
  std::vector<KelpTreeNode> live = *tree.get_nodes(false);
  std::vector<TreeID> ids;
  for (const KelpTreeNode& n : live) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<TreeID>{c, a, d}));
  EXPECT_EQ(live[1].parent, kRoot);
  EXPECT_EQ(live[1].index, 1u);
  EXPECT_EQ(live[0].fractional_index, *tree.fractional_index(c));
  EXPECT_EQ(live[2].parent, under(c));
  std::vector<KelpTreeNode> all = *tree.get_nodes(true);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().id, b);
  EXPECT_EQ(all.back().parent, TreeParentId::deleted());
  EXPECT_EQ(KelpTree::create().get_nodes(false).error().kind(), KelpError::Kind::MisuseDetachedContainer);

  // The shallow value names metas as containers, the deep one holds them.
  const KelpValue shallow_c = tree.get_value().as_list()[0];
  EXPECT_TRUE(shallow_c.as_map().at("meta").is_container());
  const KelpValue deep = *tree.get_deep_value();
  EXPECT_EQ(deep.as_list()[0].as_map().at("meta").as_map().at("title"), KelpValue::from_text("c"));
}

TEST(KelpTreeTest, TreesAsContainers) {
  KelpDoc doc = new_doc(1);
  KelpTree local = KelpTree::create();
  EXPECT_EQ(local.id(), ContainerID::new_normal(ID{18446744073709551615ull, 0}, ContainerType::Tree));
  TreeID r = *local.create_node(kRoot);
  ASSERT_TRUE(local.create_node(under(r)).ok());
  KelpList l = doc.get_list("l");
  Result<KelpContainer> placed = l.insert_container(0, local.to_container());
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->kind(), KelpContainer::Kind::Tree);
  EXPECT_EQ(placed->get_type(), ContainerType::Tree);
  EXPECT_EQ(placed->debug_string().rfind("Tree(KelpTree { handler: ", 0), 0u) << placed->debug_string();
  std::optional<KelpTree> attached = KelpTree::try_from_container(*placed);
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->get_nodes(false)->size(), 2u);
  EXPECT_EQ(local.get_attached()->id(), attached->id());
  EXPECT_FALSE(KelpMap::try_from_container(*placed).has_value());
  // Read back through the list, the tree is a container whose deep value
  // is the tree's.
  std::optional<KelpValueOrContainer> got = l.get(0);
  ASSERT_TRUE(got && got->is_container());
  EXPECT_EQ(*got->get_deep_value(), *attached->get_deep_value());
  EXPECT_EQ(doc.get_deep_value()->get_by_key("l")->as_list()[0], *attached->get_deep_value());
  ASSERT_TRUE(KelpContainer::new_detached(ContainerType::Tree).has_value());
  EXPECT_EQ(KelpContainer::new_detached(ContainerType::Tree)->kind(), KelpContainer::Kind::Tree);
}

TEST(KelpTreeTest, ChangesAsEventsAndDiffs) {
  KelpDoc doc = new_doc(1);
  KelpTree tree = doc.get_tree("t");
  std::vector<EventDiff> seen;
  KelpSubscription sub = doc.subscribe_root([&](const DiffEvent& e) {
    for (const ContainerDiff& d : e.events) {
      if (d.diff.kind() == EventDiff::Kind::Tree) seen.push_back(d.diff);
    }
  });
  TreeID a = *tree.create_node(kRoot);
  doc.commit();
  Frontiers start = doc.oplog_frontiers();
  ASSERT_TRUE(tree.create_node(under(a)).ok());
  ASSERT_TRUE(tree.delete_(a).ok());
  doc.commit();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].as_tree()->diff.size(), 1u);
  EXPECT_EQ(
      seen[0].debug_string().rfind("Tree(TreeDiff { diff: [TreeDiffItem { target: TreeID { peer: 1, counter: 0 }, "
                                   "action: Create { parent: Root, index: 0",
                                   0),
      0u)
      << seen[0].debug_string();
  // One commit, one event, its items in op order.
  ASSERT_EQ(seen[1].as_tree()->diff.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Create>(seen[1].as_tree()->diff[0].action));
  EXPECT_TRUE(std::holds_alternative<TreeDiffItem::Delete>(seen[1].as_tree()->diff[1].action));

  // The public diff between versions, applied, gives the tree back.
  Result<EventDiffBatch> back = doc.diff(doc.oplog_frontiers(), start);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(doc.apply_diff(std::move(back).value()).ok());
  doc.commit();
  ASSERT_EQ(tree.roots().size(), 1u);
  EXPECT_TRUE(tree.children(under(tree.roots()[0]))->empty());
}

TEST(KelpTreeTest, TwoPeersMeet) {
  KelpDoc a = new_doc(1);
  KelpDoc b = new_doc(2);
  TreeID x = *a.get_tree("t").create_node(kRoot);
  TreeID y = *a.get_tree("t").create_node(kRoot);
  a.commit();
  ASSERT_TRUE(b.import(*a.export_public(ExportMode::snapshot())).ok());
  // Each moves one under the other: the later move has no effect.
  ASSERT_TRUE(a.get_tree("t").mov_to(x, under(y), 0).ok());
  ASSERT_TRUE(b.get_tree("t").mov_to(y, under(x), 0).ok());
  a.commit();
  b.commit();
  ASSERT_TRUE(b.import(*a.export_public(ExportMode::updates(VersionVector()))).ok());
  ASSERT_TRUE(a.import(*b.export_public(ExportMode::updates(VersionVector()))).ok());
  EXPECT_EQ(*a.get_deep_value(), *b.get_deep_value());
  EXPECT_EQ(a.get_tree("t").roots().size(), 1u);
}

}  // namespace
}  // namespace kelp
