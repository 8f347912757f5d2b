// The consistency check stops on each kind of broken tree; the debug form
// and the balance report.
#include <gtest/gtest.h>

#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

using Tree = BTree<CountElem>;

// Three nodes of 10 leaves under the root.
Tree thirty() {
  std::vector<IdRun> elems;
  for (uint32_t i = 0; i < 30; ++i) elems.push_back(IdRun{i, 1});
  return Tree::from_elements(elems);
}

// Built by pushes: the root keeps arena slot 0, so the check meets it
// before its children.
Tree pushed() {
  Tree t;
  for (uint32_t i = 0; i < 30; ++i) t.push(IdRun{i, 1});
  return t;
}

NodeIndex child(const Tree& t, size_t i) { return t.get_internal(t.root().arena_index())->children[i].index; }

// `text` as a regular expression matching itself.
std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
InternalNode<CountElem>& mut(Tree& t, NodeIndex n) { return *t.get_internal_mut(n.arena_index()); }

TEST(BTreeCheckTest, AcceptsConsistentTrees) {
  Tree empty;
  empty.check();
  thirty().check();
}

TEST(BTreeCheckDeathTest, EachBrokenInvariant) {
  EXPECT_DEATH(
      {
        Tree t = thirty();
        mut(t, child(t, 1)).remove_children(0, 10);
        t.check();
      },
      "assertion failed: !node.is_empty\\(\\)");
  EXPECT_DEATH(
      {
        Tree t = thirty();
        mut(t, child(t, 0)).children.push_back(Child<CountElem>{child(t, 2), 10});
        t.check();
      },
      "assertion failed: !node.is_child_leaf\\(\\)");
  {
    Tree t = pushed();
    EXPECT_DEATH(
        {
          mut(t, child(t, 1)).parent_slot = 0;
          t.check();
        },
        "assertion `left == right` failed\n  left: 0\n right: 1");
    EXPECT_DEATH(
        {
          mut(t, child(t, 1)).parent = child(t, 0);
          t.check();
        },
        literally("failed\n  left: Some(" + child(t, 0).debug_string() + ")\n right: Some(" + t.root().debug_string() +
                  ")"));
  }
  {
    // Seen from the node itself: its parent's entry at its slot is another node.
    Tree t = thirty();
    EXPECT_DEATH(
        {
          mut(t, child(t, 2)).parent_slot = 0;
          t.check();
        },
        literally("failed\n  left: " + child(t, 0).debug_string() + "\n right: " + child(t, 2).debug_string()));
  }
  EXPECT_DEATH(
      {
        Tree t = thirty();
        mut(t, t.root()).children[1].cache = 99;
        t.check();
      },
      "failed: index=Index \\{ slot: 4, generation: Generation\\(1\\) \\} child_index=Internal\\(Index \\{ slot: 2, "
      "generation: Generation\\(1\\) \\}\\)\n  left: 10\n right: 99");
  EXPECT_DEATH(
      {
        Tree t = thirty();
        t.apply_cache_diff_upward(t.root(), 5);
        t.check();
      },
      "failed\n  left: 35\n right: 30");
  EXPECT_DEATH(
      {
        // The last leaf moves up to hang directly under the root, with every
        // cache kept right: only the depths disagree.
        Tree t = thirty();
        LeafIndex last = *t.last_leaf();
        InternalNode<CountElem>& third = mut(t, child(t, 2));
        third.remove_children(9, 10);
        t.recursive_update_cache(child(t, 2), false, std::nullopt);
        mut(t, t.root()).children.push_back(Child<CountElem>{last, 1});
        const_cast<LeafNode<CountElem>*>(t.get_leaf(last))->parent = t.root().arena_index();
        t.refresh_root_cache();
        t.check();
      },
      "leaf_index = Index \\{\n    slot: 29,(.|\n)*leaf_node = LeafNode \\{(.|\n)*left: 1\n right: 2");
}

TEST(BTreeCheckTest, DebugFormAndBalanceReport) {
  Tree t = thirty();
  std::string d = t.debug_string();
  EXPECT_EQ(d.substr(0, d.find('\n', 6) + 1),
            "BTree\nRoot Internal(Index { slot: 4, generation: Generation(1) }) Parent(None) Cache: 30\n");
  EXPECT_NE(d.find("    Leaf(Index { slot: 0, generation: Generation(1) }) Cache: 1 Elem: Count { first: 0, len: 1 }"),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  t.diagnose_balance();
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("size_counter = {\n    3: 1,\n    10: 3,\n}"), std::string::npos) << report;
  EXPECT_NE(report.find("size_counter = {\n    1: 30,\n}"), std::string::npos) << report;
}

}  // namespace
}  // namespace kelp
