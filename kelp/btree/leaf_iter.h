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
      up_ = n;
      path_.push_back(Idx{c, 0});
      n = &tree.node(c.arena_index());
      if (n->is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    }
    enter(n);
  }

  // The next leaf, or none after the last.
  std::optional<LeafItem<Elem>> next() {
    while (next_ == end_) {
      if (!next_node()) return std::nullopt;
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
  // Moves to the next node whose children are leaves; false after the last.
  bool next_node() {
    if (path_.empty()) return false;
    Idx& at = path_.back();
    if (up_ != nullptr && size_t{at.arr} + 1 < up_->children.size()) {
      uint8_t slot = at.arr + 1;  // the next sibling: no climb
      at = Idx{up_->children[slot].index, slot};
    } else {
      if (!tree_->advance_path(path_, path_.size())) {
        path_.clear();
        return false;
      }
      up_ = &tree_->node(path_[path_.size() - 2].arena.arena_index());
    }
    enter(&tree_->node(path_.back().arena.unwrap_internal()));
    return true;
  }

  // Makes `n` the node walked, resolving its leaves together so that their
  // loads overlap instead of waiting on one another.
  void enter(const InternalNode<B>* n) {
    node_ = n;
    next_ = 0;
    end_ = n->children.size();
    for (size_t i = 0; i < end_; ++i) leaves_[i] = &tree_->leaf_node(n->children[i].index.unwrap_leaf());
  }

  const BTree<B>* tree_;
  NodePath path_;  // root to the node whose children are walked; empty when done
  const InternalNode<B>* up_ = nullptr;    // the parent of node_; null when node_ is the root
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
