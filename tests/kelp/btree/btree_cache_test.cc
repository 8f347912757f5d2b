// Cache upkeep: single paths by difference or recomputation, and the batch
// of changed nodes.
#include <gtest/gtest.h>

#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

template <typename B>
BTree<B> spaced_bulk(size_t n) {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < n; ++i) elems.push_back(IdRun{i * 10, 2});
  return BTree<B>::from_elements(elems);
}

TEST(BTreeCacheTest, EmptyRootCacheIsTheDefault) {
  BTree<KeyElem> t;
  t.refresh_root_cache();
  EXPECT_EQ(t.root_cache(), KeyCache{});
}

TEST(BTreeCacheTest, LeafUnderTheRoot) {
  BTree<CountElem> t = spaced_bulk<CountElem>(5);
  LeafIndex l = leaf_at(t, 4);
  t.get_elem_mut(l)->len = 7;
  // With the difference: the leaf's entry from its element, the root by +5.
  t.recursive_update_cache(l, true, int64_t{5});
  EXPECT_EQ(t.root_cache(), 15);
  t.check();
  t.get_elem_mut(l)->len = 1;
  t.recursive_update_cache(l, true, std::nullopt);  // recomputed from the root's children
  EXPECT_EQ(t.root_cache(), 9);
  t.check();
  t.apply_cache_diff_upward(t.root(), int64_t{3});  // the root cache only
  EXPECT_EQ(t.root_cache(), 12);
}

TEST(BTreeCacheTest, RecomputingEqualsCarryingTheDifference) {
  BTree<CountElem> a = spaced_bulk<CountElem>(300);  // three levels
  BTree<CountElem> b = a.clone();
  LeafIndex l = leaf_at(a, 333);
  a.get_elem_mut(l)->len = 9;
  b.get_elem_mut(l)->len = 9;
  a.recursive_update_cache(l, false, std::nullopt);
  b.recursive_update_cache(l, true, int64_t{7});
  a.check();
  b.check();
  EXPECT_EQ(a.root_cache(), 607);
  EXPECT_EQ(b.root_cache(), 607);
}

TEST(BTreeCacheTest, KeyCachesAreRecomputedWhateverTheFlag) {
  BTree<KeyElem> t = spaced_bulk<KeyElem>(300);
  LeafIndex last = *t.last_leaf();
  t.get_elem_mut(last)->first = 100000;
  t.recursive_update_cache(last, true, NoDiff{});
  t.check();
  EXPECT_EQ(t.root_cache().range, std::make_optional(std::make_pair(0u, 100001u)));
}

TEST(BTreeCacheTest, ChangedNodes) {
  BTree<CountElem> t = spaced_bulk<CountElem>(300);  // root, mid nodes, leaf-level nodes
  // Two leaves under one parent: each entry gets its difference, the levels
  // above the sum.
  LeafIndex a = leaf_at(t, 0);
  LeafIndex b = leaf_at(t, 2);
  t.get_elem_mut(a)->len += 3;
  t.get_elem_mut(b)->len += 4;
  BTree<CountElem>::ChangedNodes m;
  m.emplace(NodeIndex(a), 3);
  m.emplace(NodeIndex(b), 4);
  t.update_caches_of_changed_nodes(std::move(m));
  t.check();
  EXPECT_EQ(t.root_cache(), 607);

  // Nothing recorded, or only the root: the root cache is recomputed.
  t.update_caches_of_changed_nodes({});
  BTree<CountElem>::ChangedNodes root_only;
  root_only.emplace(t.root(), 1000);
  t.update_caches_of_changed_nodes(std::move(root_only));
  EXPECT_EQ(t.root_cache(), 607);
  t.check();
}

TEST(BTreeCacheTest, LeafAndAnInternalNodeTwoLevelsAbove) {
  BTree<CountElem> t = spaced_bulk<CountElem>(300);
  // A leaf changes under mid node 0; under the same mid node another leaf
  // changes too, and its parent's entry in the mid node is brought up to
  // date by hand, so the mid node's children changed by 5 in total.
  LeafIndex a = leaf_at(t, 0);
  LeafIndex b = leaf_at(t, 40);
  ArenaIndex b_parent = t.get_leaf(b)->parent;
  const InternalNode<CountElem>* bp = t.get_internal(b_parent);
  NodeIndex mid = *bp->parent;
  ASSERT_EQ(t.get_leaf(a)->parent, t.get_internal(mid.arena_index())->children[0].index.arena_index());
  t.get_elem_mut(a)->len += 2;
  t.get_elem_mut(b)->len += 5;
  InternalNode<CountElem>* bpm = t.get_internal_mut(b_parent);
  for (auto& c : bpm->children) {
    if (c.index == NodeIndex(b)) c.cache += 5;
  }
  t.get_internal_mut(mid.arena_index())->children[bp->parent_slot].cache += 5;
  BTree<CountElem>::ChangedNodes m;
  m.emplace(NodeIndex(a), 2);
  m.emplace(mid, 5);
  t.update_caches_of_changed_nodes(std::move(m));
  t.check();
  EXPECT_EQ(t.root_cache(), 607);
}

TEST(BTreeCacheDeathTest, LeafMissingFromItsParent) {
  BTree<CountElem> t = spaced_bulk<CountElem>(30);
  LeafIndex l = leaf_at(t, 0);
  t.get_internal_mut(t.get_leaf(l)->parent)->remove_children(0, 1);
  BTree<CountElem>::ChangedNodes m;
  m.emplace(NodeIndex(l), 1);
  EXPECT_DEATH(t.update_caches_of_changed_nodes(std::move(m)), "missing from its parent's children");
}

}  // namespace
}  // namespace kelp
