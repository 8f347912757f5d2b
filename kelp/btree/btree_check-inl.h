// BTree diagnostics: the consistency check, the debug form and the balance
// report. Include kelp/btree/btree.h.
#ifndef KELP_BTREE_BTREE_CHECK_INL_H_
#define KELP_BTREE_BTREE_CHECK_INL_H_

#include <cstdio>

namespace kelp {

namespace btree_detail {

// Stops like a failed equality assertion, with both values in debug form.
[[noreturn]] inline void assert_eq_failed(const std::string& left, const std::string& right,
                                          const std::string& message = "") {
  // An empty message adds no colon, so the first line then ends at "failed".
  fatal("assertion `left == right` failed" + (message.empty() ? "" : ": " + message) + "\n  left: " + left +
        "\n right: " + right);
}

}  // namespace btree_detail

// Walks both arenas instead of descending from the root, so nodes that no entry leads to are
// checked as well. The first mismatch ends in fatal, and nothing is repaired.
template <BTreeElementType B>
void BTree<B>::check() const {
  using btree_detail::assert_eq_failed;
  for (const auto& [index, n] : internal_) {
    NodeIndex self = NodeIndex::internal(index);
    // The root may be empty, as in a tree without elements. Below it, first_leaf and last_leaf
    // would take an empty node for an empty tree.
    if (self != root_ && n.is_empty()) fatal("assertion failed: !node.is_empty()");
    for (size_t i = 0; i < n.children.size(); ++i) {
      const Child<B>& c = n.children[i];
      // Leaf entries are compared with their elements in the second pass.
      if (c.index.is_leaf()) continue;
      // Leaves and internal nodes must not share a parent: reset_parent_slots judges all children
      // by the first one.
      if (n.is_child_leaf()) fatal("assertion failed: !node.is_child_leaf()");
      const InternalNode<B>& child = node(c.index.arena_index());
      // The parent's entry keeps a copy of the child's summary, so it must equal one rebuilt from
      // the child's own entries.
      Cache computed = cache_of(child.children.span());
      // split_internal_node and the same-level walks use parent_slot as an index into the parent's
      // children, so a stale slot would lead them to the wrong sibling.
      if (child.parent_slot != i) assert_eq_failed(std::to_string(child.parent_slot), std::to_string(i));
      if (child.parent != OptionalNodeIndex(self)) {
        assert_eq_failed(child.parent.debug_string(), OptionalNodeIndex(self).debug_string());
      }
      if (!(computed == c.cache)) {
        assert_eq_failed(B::cache_debug(computed), B::cache_debug(c.cache),
                         "index=" + index.debug() + " child_index=" + c.index.debug_string());
      }
    }
    if (!n.parent.has_value()) {
      if (index != root_.unwrap_internal()) assert_eq_failed(index.debug(), root_.unwrap_internal().debug());
    } else {
      // Checks the link from below: a node still in the arena whose slot in the parent now holds
      // another node is caught here.
      const InternalNode<B>& p = node(n.parent->unwrap_internal());
      NodeIndex entry = p.children[n.parent_slot].index;
      if (entry != self) assert_eq_failed(entry.debug_string(), self.debug_string());
    }
    // The path is dropped. The call is made because it stops the program when the parent links do
    // not lead to the root.
    path_to_node(self);
  }
  // No entry stands above the root, so its summary lives in root_cache_ and is compared on its
  // own.
  Cache computed = cache_of(node(root_.unwrap_internal()).children.span());
  if (!(root_cache_ == computed)) assert_eq_failed(B::cache_debug(root_cache_), B::cache_debug(computed));
  std::optional<size_t> depth;
  for (const auto& [index, l] : leaves_) {
    size_t d = 0;
    // d counts the internal nodes from the leaf's parent up to the root: 1 for a leaf directly
    // under the root, 2 with one node between.
    for (NodeIndex at = NodeIndex::internal(l.parent);;) {
      ++d;
      if (at == root_) break;
      const InternalNode<B>& n = node(at.arena_index());
      if (!n.parent.has_value()) fatal("called `Option::unwrap()` on a `None` value: B-tree node without parent");
      at = *n.parent;
      if (d > kMaxPathSteps) fatal("B-tree node path has no end: broken parent links");
    }
    // The first leaf sets the depth for the rest. compare_pos climbs from two leaves in step and
    // relies on equal depths.
    if (!depth.has_value()) depth = d;
    if (d != *depth) {
      std::fprintf(stderr, "[%s:%d] leaf_index = %s\n", __FILE__, __LINE__, debug_expanded(index.debug()).c_str());
      std::fprintf(stderr, "[%s:%d] leaf_node = %s\n", __FILE__, __LINE__, debug_expanded(l.debug_string()).c_str());
      assert_eq_failed(std::to_string(d), std::to_string(*depth));
    }
    const InternalNode<B>& p = node(l.parent);
    const Child<B>& entry = p.children[leaf_slot(p, index)];
    Cache own = B::leaf_cache(l.elem);
    if (!(entry.cache == own)) assert_eq_failed(B::cache_debug(entry.cache), B::cache_debug(own));
    path_to_node(NodeIndex::leaf(index));
  }
}

// Each popped frame prints the entries of one node together, and the subtrees follow from left to
// right. A root with children A and B above the leaves gives A, B, A's leaves, then B's leaves.
template <BTreeElementType B>
std::string BTree<B>::debug_string() const {
  const InternalNode<B>& r = node(root_.unwrap_internal());
  std::string out = "BTree\n";
  out += "Root " + root_.debug_string() + " Parent(" +
         (r.parent.has_value() ? r.parent->debug_string() : std::string("None")) +
         ") Cache: " + B::cache_debug(root_cache_) + "\n";
  // Depth-first, one line per child entry, indented by level.
  struct Frame {
    ArenaIndex node;
    size_t depth;
  };
  std::vector<Frame> stack{{root_.unwrap_internal(), 1}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const InternalNode<B>& n = node(f.node);
    // Pushed from right to left so that the leftmost child is popped first.
    for (size_t i = n.children.size(); i > 0; --i) {
      const Child<B>& c = n.children[i - 1];
      if (c.index.is_internal()) stack.push_back(Frame{c.index.arena_index(), f.depth + 1});
    }
    for (const Child<B>& c : n.children) {
      std::string line(4 * f.depth, ' ');
      line += c.index.debug_string() + " Cache: " + B::cache_debug(c.cache);
      if (c.index.is_leaf()) line += " Elem: " + B::elem_debug(leaf_node(c.index.arena_index()).elem);
      out += line + "\n";
    }
  }
  return out;
}

// Prints two lines under the same label: first internal nodes counted by number of children, then
// leaves counted by rle_len. Nodes with 3, 3 and 5 children give {3: 2, 5: 1}.
template <BTreeElementType B>
void BTree<B>::diagnose_balance() const {
  std::map<size_t, size_t> by_children;
  for (const auto& [index, n] : internal_) ++by_children[n.children.size()];
  std::map<size_t, size_t> by_len;
  for (const auto& [index, l] : leaves_) ++by_len[B::rle_len(l.elem)];
  for (const auto* m : {&by_children, &by_len}) {
    std::string text = "{";
    for (const auto& [k, v] : *m) text += (text.size() > 1 ? ", " : "") + std::to_string(k) + ": " + std::to_string(v);
    text += "}";
    std::fprintf(stderr, "[%s:%d] size_counter = %s\n", __FILE__, __LINE__, debug_expanded(text).c_str());
  }
}

}  // namespace kelp

#endif  // KELP_BTREE_BTREE_CHECK_INL_H_
