// BTreeLeafIter: every leaf of a BTree in sequence order.
//
//   for (const Elem& e : tree.iter()) ...           the elements
//   auto it = tree.iter(); while (auto item = it.next()) item->leaf ...
//
// The walk goes from one bottom node (an internal node whose children are
// leaves) to the next. Leaves made by inserts at random places lie scattered
// in the arena, so a walk that waited on each node and then on its leaves
// would wait on memory twice per node. A feeder path therefore runs a few
// bottom nodes ahead: it asks for each node's memory when it finds the node
// and for that node's leaves a few steps before the walk reaches them. It
// reads the tree: the tree must not change while the iterator is alive.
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
    feed_.push_back(Idx{tree.root_, 0});
    for (;;) {
      NodeIndex c = n->children.front().index;
      if (c.is_leaf()) break;
      feed_up_ = n;
      feed_.push_back(Idx{c, 0});
      n = &tree.node(c.arena_index());
      if (n->is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node");
    }
    ahead_[0] = feed_.back().arena.arena_index();
    count_ = 1;
    while (count_ < kAhead && feed()) {
    }
    for (size_t i = 0; i < kLeavesAhead && i < count_; ++i) prefetch_leaves(ahead_[i]);
    next_node();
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
  // Bottom nodes found ahead of the walk, the one walked next first. The
  // leaves of the first kLeavesAhead of them have been asked for.
  static constexpr size_t kAhead = 4;
  static constexpr size_t kLeavesAhead = 2;

  // Makes the next bottom node the one walked; false after the last.
  bool next_node() {
    if (count_ == 0) return false;
    const InternalNode<B>* n = &tree_->node(ahead_[head_]);
    head_ = (head_ + 1) % kAhead;
    --count_;
    feed();
    if (count_ >= kLeavesAhead) prefetch_leaves(ahead_[(head_ + kLeavesAhead - 1) % kAhead]);
    node_ = n;
    next_ = 0;
    end_ = n->children.size();
    for (size_t i = 0; i < end_; ++i) leaves_[i] = &tree_->own_leaf(n->children[i].index.unwrap_leaf());
    return true;
  }

  // Moves the feeder to the next bottom node and queues it; false after the
  // last.
  bool feed() {
    if (feed_.size() < 2) return false;  // a root over leaves is the only bottom node
    Idx& at = feed_.back();
    if (size_t{at.arr} + 1 < feed_up_->children.size()) {
      uint8_t slot = at.arr + 1;  // the next sibling: no climb
      at = Idx{feed_up_->children[slot].index, slot};
    } else {
      if (!tree_->advance_path(feed_, feed_.size())) {
        feed_.clear();
        return false;
      }
      feed_up_ = &tree_->node(feed_[feed_.size() - 2].arena.arena_index());
    }
    // Only asked for: reading the node now would stall the walk until it
    // arrives.
    ArenaIndex index = feed_.back().arena.unwrap_internal();
    tree_->internal_.prefetch(index);
    ahead_[(head_ + count_) % kAhead] = index;
    ++count_;
    return true;
  }

  void prefetch_leaves(ArenaIndex node) const {
    for (const Child<B>& c : tree_->node(node).children) tree_->leaves_.prefetch(c.index.arena_index());
  }

  const BTree<B>* tree_;
  NodePath feed_;                             // root to the last bottom node queued; size < 2 when no more follow
  const InternalNode<B>* feed_up_ = nullptr;  // the parent of feed_'s last node
  ArenaIndex ahead_[kAhead];
  size_t head_ = 0;
  size_t count_ = 0;
  const InternalNode<B>* node_ = nullptr;  // the bottom node walked
  size_t next_ = 0;                        // next child of node_ to yield
  size_t end_ = 0;
  const LeafNode<B>* leaves_[kMaxChildren];  // node_'s leaves
};

template <BTreeElementType B>
BTreeLeafIter<B> BTree<B>::iter() const {
  return BTreeLeafIter<B>(*this);
}

}  // namespace kelp

#endif  // KELP_BTREE_LEAF_ITER_H_
