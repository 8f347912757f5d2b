// BTreeLeafIter: every leaf of a BTree in sequence order.
//
//   for (const Elem& e : tree.iter()) ...           the elements
//   auto it = tree.iter(); while (auto item = it.next()) item->leaf ...
//
// The iterator keeps the path to the node whose children it walks, so a step
// inside a node is one child entry and only the end of a node climbs the
// path. It reads the tree: the tree must not change while it is alive.
#ifndef KELP_BTREE_LEAF_ITER_H_
#define KELP_BTREE_LEAF_ITER_H_

#include "kelp/btree/btree.h"

namespace kelp {

template <typename Elem>
struct LeafItem {
  LeafIndex leaf;
  const Elem* elem;
};

template <BTreeElementType B>
class BTreeLeafIter {
 public:
  using Elem = typename B::Elem;

  explicit BTreeLeafIter(const BTree<B>& tree) : tree_(&tree) {
    const InternalNode<B>* n = &tree.node(tree.root_.unwrap_internal());
    if (n->is_empty()) return;
    path_.push_back(Idx{tree.root_, 0});
    for (;;) {
      NodeIndex c = n->children.front().index;
      if (c.is_leaf()) break;
      path_.push_back(Idx{c, 0});
      n = &tree.node(c.arena_index());
      if (n->is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    }
    node_ = n;
    end_ = n->children.size();
    prefetch_ahead();
  }

  // The next leaf, or none after the last.
  std::optional<LeafItem<Elem>> next() {
    if (path_.empty()) return std::nullopt;
    while (next_ == end_) {
      if (!tree_->advance_path(path_, path_.size())) {
        path_.clear();
        return std::nullopt;
      }
      node_ = &tree_->node(path_.back().arena.unwrap_internal());
      next_ = 0;
      end_ = node_->children.size();
      prefetch_ahead();
    }
    if (next_ == 0) {
      // Resolve the node's leaves together: their loads overlap instead of
      // waiting on one another.
      for (size_t i = 0; i < end_; ++i) leaves_[i] = &tree_->leaf_node(node_->children[i].index.unwrap_leaf());
    }
    size_t i = next_++;
    return LeafItem<Elem>{LeafIndex(node_->children[i].index.arena_index()), &leaves_[i]->elem};
  }

  class Iterator {
   public:
    using value_type = Elem;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(BTreeLeafIter* it) : it_(it) { ++*this; }
    const Elem& operator*() const { return *cur_; }
    Iterator& operator++() {
      std::optional<LeafItem<Elem>> item = it_->next();
      cur_ = item.has_value() ? item->elem : nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return cur_ == nullptr; }

   private:
    BTreeLeafIter* it_ = nullptr;
    const Elem* cur_ = nullptr;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  // Leaves built by inserts at random places lie scattered in the arena.
  // While one node's leaves are read, the next sibling's leaves and the
  // sibling after it are fetched, so that the walk does not wait on memory
  // node by node.
  void prefetch_ahead() const {
    if (path_.size() < 2) return;
    const InternalNode<B>& up = tree_->node(path_[path_.size() - 2].arena.arena_index());
    size_t at = path_.back().arr;
    if (at + 1 < up.children.size()) {
      if (const InternalNode<B>* next = tree_->internal_.get(up.children[at + 1].index.arena_index())) {
        for (const Child<B>& c : next->children) tree_->leaves_.prefetch(c.index.arena_index());
      }
    }
    if (at + 2 < up.children.size()) tree_->internal_.prefetch(up.children[at + 2].index.arena_index());
  }

  const BTree<B>* tree_;
  NodePath path_;  // root to the node whose children are walked; empty when done
  const InternalNode<B>* node_ = nullptr;
  size_t next_ = 0;  // next child of node_ to yield
  size_t end_ = 0;
  const LeafNode<B>* leaves_[kMaxChildren];  // node_'s leaves
};

template <BTreeElementType B>
BTreeLeafIter<B> BTree<B>::iter() const {
  return BTreeLeafIter<B>(*this);
}

}  // namespace kelp

#endif  // KELP_BTREE_LEAF_ITER_H_
