// BTreeLeafIter: every leaf of a BTree in sequence order.
//
//   for (const Elem& e : tree.iter()) ...           the elements
//   auto it = tree.iter(); while (auto item = it.next()) item->leaf ...
//
// Leaves made by inserts at random places lie scattered in their arena, so
// a walk that read each leaf when it reached it would wait on memory for
// almost every leaf. The iterator therefore works in three stages, each a
// distance ahead of the next:
//
//   feeder   steps along the level of bottom nodes (internal nodes whose
//            children are leaves), climbing only as far as it must, and
//            asks for each node's memory;
//   resolver kNodesAhead nodes later, reads a node's child entries, turns
//            each into the address of its leaf and asks for the leaf;
//   walk     yields the resolved leaves, about kLeavesInFlight after they
//            were asked for, so that that many are on their way at once.
//
// A step of the walk reads one queued leaf; the per-node work is shared out
// over the node's leaves. It reads the tree: the tree must not change while
// the iterator is alive.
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
    nodes_[0] = n;
    node_count_ = 1;
    while (node_count_ < kNodesAhead && feed()) {
    }
    refill();
  }

  // The next leaf, or none after the last.
  std::optional<LeafItem<Elem>> next() {
    if (next_ == refill_at_) [[unlikely]] {
      if (!refill()) return std::nullopt;
    }
    const Queued& q = queue_[next_++ % kQueue];
    return LeafItem<Elem>{LeafIndex(q.index.arena_index()), &q.leaf->elem};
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
  // Distances, tuned on a tree of a million scattered leaves: about this
  // many leaves must be on their way at once to keep them arriving as fast
  // as the walk reads them, and a node's memory must be asked for a few
  // nodes before its entries are read. The walk refills the queue when it
  // runs down to kLeavesInFlight, by several nodes at a time.
  static constexpr size_t kLeavesInFlight = 64;
  static constexpr size_t kRefillTo = kLeavesInFlight + 4 * kMaxChildren;
  static constexpr size_t kNodesAhead = 8;  // a power of two
  static constexpr size_t kQueue = 128;     // a power of two
  static_assert(kRefillTo + kMaxChildren <= kQueue && (kQueue & (kQueue - 1)) == 0);
  static_assert((kNodesAhead & (kNodesAhead - 1)) == 0);

  struct Queued {
    NodeIndex index;  // as the child entry holds it
    const LeafNode<B>* leaf;
  };

  // Queues the leaves of bottom nodes until more than kRefillTo are queued
  // or no node is left, and sets where the walk comes back; false when
  // nothing is left to walk.
  [[gnu::noinline]] bool refill() {
    size_t end = end_;
    while (end - next_ <= kRefillTo && node_count_ != 0) {
      const InternalNode<B>* n = nodes_[node_head_];
      node_head_ = (node_head_ + 1) % kNodesAhead;
      --node_count_;
      feed();
      if (n->is_empty()) continue;
      if (!n->children[0].index.is_leaf()) fatal("unwrap_leaf on internal node");
      // Written on past the end of the ring, into its spare tail, and
      // moved to the front afterwards.
      Queued* w = &queue_[end % kQueue];
      for (const Child<B>& c : n->children) {
#ifndef NDEBUG
        c.index.unwrap_leaf();
#endif
        // A node's children are all leaves or all internal nodes.
        const LeafNode<B>* leaf = &tree_->own_leaf(c.index.arena_index());
        tree_->leaves_.prefetch_value(leaf);
        *w++ = Queued{c.index, leaf};
      }
      end += n->children.size();
      for (Queued* q = &queue_[kQueue]; q < w; ++q) queue_[q - &queue_[kQueue]] = *q;
    }
    end_ = end;
    refill_at_ = node_count_ != 0 ? end - kLeavesInFlight : end;
    return next_ != end;
  }

  // Moves the feeder to the next bottom node, queues it and asks for its
  // memory; false after the last. The path is the feeder's own, so its
  // links are looked up without the checks that a caller's path needs.
  [[gnu::always_inline]] bool feed() {
    size_t n = feed_.size();
    if (n < 2) return false;  // a root over leaves is the only bottom node
    Idx* path = &feed_[0];
    size_t d = n - 1;  // the step that moves right
    const InternalNode<B>* up = feed_up_;
    while (size_t{path[d].arr} + 1 >= up->children.size()) {
      if (d == 1) {
        feed_.clear();
        return false;
      }
      --d;
      up = &tree_->own_node(path[d - 1].arena.arena_index());
    }
    uint8_t slot = path[d].arr + 1;
    path[d] = Idx{up->children[slot].index, slot};
    for (size_t e = d + 1; e < n; ++e) {
      const InternalNode<B>* p = &tree_->own_node(path[e - 1].arena.arena_index());
      if (p->is_empty()) fatal("called `Option::unwrap()` on a `None` value: empty B-tree node on a path");
      path[e] = Idx{p->children[0].index, 0};
      // Once p's bottom nodes are all fed, the feeder comes down through
      // the node after p: ask for it now, while its parent is at hand.
      if (e + 1 == n && size_t{path[e - 1].arr} + 1 < up->children.size()) {
        tree_->internal_.prefetch(up->children[path[e - 1].arr + 1].index.arena_index());
      }
      up = p;
    }
    feed_up_ = up;
    ArenaIndex index = path[n - 1].arena.unwrap_internal();
    tree_->internal_.prefetch(index);
    nodes_[(node_head_ + node_count_) % kNodesAhead] = &tree_->own_node(index);
    ++node_count_;
    return true;
  }

  const BTree<B>* tree_;
  NodePath feed_;                              // root to the last bottom node fed; size < 2 when no more follow
  const InternalNode<B>* feed_up_ = nullptr;   // the parent of feed_'s last node
  const InternalNode<B>* nodes_[kNodesAhead];  // bottom nodes fed, not yet resolved: a ring from node_head_
  size_t node_head_ = 0;
  size_t node_count_ = 0;
  Queued queue_[kQueue + kMaxChildren];  // leaves resolved, not yet walked: [next_, end_) modulo kQueue
  size_t next_ = 0;
  size_t end_ = 0;
  size_t refill_at_ = 0;  // the walk refills when next_ reaches it
};

template <BTreeElementType B>
BTreeLeafIter<B> BTree<B>::iter() const {
  return BTreeLeafIter<B>(*this);
}

}  // namespace kelp

#endif  // KELP_BTREE_LEAF_ITER_H_
