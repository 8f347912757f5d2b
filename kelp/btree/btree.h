// BTree: the balanced tree under every ordered sequence of the engine (list
// and movable-list items, rich text and its style spans, the text tracker's
// rope and id index, tree children, delta ropes, the gap-buffer rope).
//
// Each leaf holds one element, which may stand for a run of units; internal
// nodes hold up to 12 children, each with a cache summarising everything
// below it. Queries descend by the caches; edits bring the caches on the
// path to the root up to date before they return. The element type B plugs
// in through BTreeElementType (element.h).
//
// Nodes live in two generational arenas and refer to each other by handle:
//
//   internal-node arena: InternalNode {children, parent, parent slot}
//   leaf arena:          LeafNode {elem, parent}
//   root:                an internal node; the tree is empty when it has no
//                        children. The root handle stays the same across
//                        splits and collapses; only a bulk build replaces it.
//   root cache:          the summary of the whole tree
//
// Node sizes: a node reaching 12 children is divided at once (6 and 6) by
// the operation that filled it; a parent with 11 or more children is divided
// (5 and 6) before a leaf under it is cut in the middle; nodes other than
// the root left with fewer than 6 children are repaired after removals; a
// bulk build closes its nodes at 10.
//
// Leaves never move: divisions and repairs never create, free or move a
// leaf, so leaf handles and cursors stay valid until their own leaf is
// removed. Node paths are stale after any structural change. The root is
// never freed by removals: an emptied tree is a root without children.
//
// A tree has no lock; its holder uses it under its own exclusive access.
// Pointers and references into the tree returned by accessors are valid
// until the next operation that changes the tree.
#ifndef KELP_BTREE_BTREE_H_
#define KELP_BTREE_BTREE_H_

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/btree/cursor.h"
#include "kelp/btree/element.h"
#include "kelp/btree/len_finder.h"
#include "kelp/btree/node_index.h"
#include "kelp/btree/node_path.h"
#include "kelp/btree/nodes.h"
#include "kelp/btree/query.h"
#include "kelp/common/debug.h"
#include "kelp/slot_arena/arena.h"

namespace kelp {

template <BTreeElementType B>
class BTreeLeafIter;
template <BTreeElementType B>
class BTreeRangeIter;
template <BTreeElementType B>
class LeafSliceIter;
template <BTreeElementType B>
class Drain;

// What an update function handed to BTree::update_leaf returns: whether the
// element's summary may have changed (also when it was emptied), and up to
// two new elements that follow it in the sequence, in order.
template <typename Elem>
struct LeafUpdateResult {
  bool changed = false;
  std::optional<Elem> first;
  std::optional<Elem> second;
};

// One item of BTree::update_leaves_batch: apply `payload` to the units
// [start, end) of the leaf's element.
template <typename Payload>
struct LeafRangeUpdate {
  LeafIndex leaf;
  size_t start = 0;
  size_t end = 0;
  Payload payload;
};

// The end bound of BTree::iter_range: a cursor, included or excluded.
struct RangeEnd {
  BTreeCursor cursor;
  bool inclusive = false;
};

template <BTreeElementType B>
class BTree {
 public:
  using Elem = typename B::Elem;
  using Cache = typename B::Cache;
  using CacheDiff = typename B::CacheDiff;
  // Per-node cache differences for update_caches_of_changed_nodes: a leaf
  // key's element cache changed by the difference while its parent's entry
  // still holds the old one; an internal key's children changed in total by
  // the difference while its own entry still holds the old one.
  using ChangedNodes = std::unordered_map<NodeIndex, CacheDiff, NodeIndexHash>;

  // An empty tree: a root without children and the default root cache.
  BTree();
  BTree(BTree&&) noexcept = default;
  BTree& operator=(BTree&&) noexcept = default;
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // A copy sharing nothing mutable with this tree, with the same handles
  // (elements and caches are copied).
  BTree clone() const;
  // Replaces the tree by a fresh empty one (a new root), dropping every node.
  void clear() { *this = BTree(); }

  // ---- Reading nodes. ----

  NodeIndex root() const { return root_; }
  const Cache& root_cache() const { return root_cache_; }
  // The root has no children.
  bool is_empty() const { return own_node(root_.unwrap_internal()).is_empty(); }
  // Live leaves and internal nodes (the root included).
  size_t leaf_count() const { return leaves_.len(); }
  size_t internal_node_count() const { return internal_.len(); }

  // The element of a live leaf, else nullptr. After changing an element
  // through get_elem_mut, call recursive_update_cache on its leaf.
  const Elem* get_elem(LeafIndex leaf) const;
  Elem* get_elem_mut(LeafIndex leaf);
  const LeafNode<B>* get_leaf(LeafIndex leaf) const { return leaves_.get(leaf.arena_index()); }
  const InternalNode<B>* get_internal(ArenaIndex node) const { return internal_.get(node); }
  // Low-level access for callers that restore the invariants themselves.
  InternalNode<B>* get_internal_mut(ArenaIndex node) { return internal_.get_mut(node); }

  // ---- Building and growing (insert-inl). ----

  // A tree holding `elems` as leaves, in order, built bottom-up in one pass
  // with nodes of 10 children.
  static BTree from_elements(std::vector<Elem> elems);

  // Appends `elem` after the last element, merged into it when can_merge
  // allows. Returns where the pushed content begins.
  BTreeCursor push(Elem elem);
  // Puts `elem` before the first element, merged into it when can_merge
  // allows. Returns offset 0 of the first leaf.
  BTreeCursor prepend(Elem elem);
  // Inserts `elem` at `cursor`: taken in place (try_insert), joined to the
  // front (offset 0) or back (offset rle_len) of the cursor's element, or
  // given a leaf of its own after cutting the cursor's leaf. The cursor
  // must name a live leaf, offset at most its element's length.
  InsertResult insert_at_cursor(BTreeCursor cursor, Elem elem);
  // Inserts `elem` where query Q finds `target`; pushes on an empty tree.
  template <BTreeQuery<B> Q>
  InsertResult insert(const typename Q::Target& target, Elem elem);
  // insert, for element types of one-unit elements that never join or take
  // one another (B::kUnitLeaves): `elem` becomes a leaf of its own before
  // the leaf Q finds, which is not read. A target Q does not find goes the
  // way of insert. Returns the new leaf.
  template <BTreeQuery<B> Q>
  LeafIndex insert_unit_leaf(const typename Q::Target& target, Elem elem);
  // Inserts `elems` in order so that the first begins at `cursor`. Adjacent
  // elements that can_merge are joined first, and leading ones into the
  // element ending at the cursor. Without a cursor the tree must be empty,
  // unless at most one element is left after joining (it is pushed).
  void insert_many_at_cursor(std::optional<BTreeCursor> cursor, std::vector<Elem> elems);

  // Makes the cursor fall on a boundary between leaves, cutting its element
  // when the cursor lies inside it. Caches above the cut leaf's parent are
  // left to the caller (a cut keeps every summary above it unchanged).
  LeafSplit split_leaf_at_cursor(BTreeCursor cursor);
  // New leaves under `parent` for one or two elements; returns their child
  // entries in order for the caller to splice into `parent`.
  ChildList<B> collect_children(ArenaIndex parent, Elem first, std::optional<Elem> second);

  // Divides an internal node into itself (lower half) and a new sibling
  // right after it, dividing the parent in turn when that fills it. Dividing
  // the root grows the tree by one level under the same root handle.
  void split_internal_node(NodeIndex node);
  // Sets the parent slot of every internal child of `node` from `from` on.
  void reset_parent_slots(NodeIndex node, size_t from);

  // ---- Cache upkeep (cache-inl). ----

  // Recomputes the root cache from the root's children.
  void refresh_root_cache();
  // Brings the caches from `node` up to the root up to date. A leaf's entry
  // is recomputed from its element first. With use_diff and a difference,
  // the difference is added on every level above; with use_diff and none,
  // one level is recomputed and its difference carried up; without use_diff
  // (or for element types without differences) every level is recomputed.
  void recursive_update_cache(NodeIndex node, bool use_diff, std::optional<CacheDiff> diff);
  // Adds `diff` to the entry of `node` (internal) in its parent, and so on
  // up to the root cache.
  void apply_cache_diff_upward(NodeIndex node, const CacheDiff& diff);
  // Adds `diff` to the entry of `leaf`, whose element changed by exactly
  // `diff` since its entry was last right, and to every level above (for
  // element types with differences). Cheaper than recursive_update_cache:
  // the element's cache is not recomputed.
  void add_leaf_cache_diff(LeafIndex leaf, const CacheDiff& diff);
  // Applies all recorded differences up to the root and recomputes the root
  // cache, visiting each ancestor once per level.
  void update_caches_of_changed_nodes(ChangedNodes changes);

  // ---- Removal and repair (remove-inl). ----

  // Removes one leaf and returns its element; none (and no change) for a
  // dead handle. Caches are brought up to date, emptied nodes freed and
  // underfull ones repaired.
  std::optional<Elem> remove_leaf(LeafIndex leaf);
  // The same for element types whose caches add up (uses_cache_diff), given
  // the leaf's entry negated (`minus`): that goes up every level instead of
  // the leaf's parent being summed again from its children.
  std::optional<Elem> remove_leaf_by_diff(LeafIndex leaf, const CacheDiff& minus);
  // Frees an internal node that just lost its last child (its entry already
  // carrying the default cache) and continues upward while parents empty.
  // Does nothing for the root.
  void remove_node_upward(ArenaIndex node);
  // Repairs one internal node with too few children by merging it with an
  // adjacent sibling or evening the two out; an empty node is unlinked and
  // freed. Returns the parent when that needs repair in turn. On the root it
  // only collapses single-child levels.
  std::optional<NodeIndex> fix_underfull_node(NodeIndex node);
  // Removes levels while the root has a single internal child.
  void collapse_single_child_root();
  // Drops the entries of `node`'s children whose handles no longer resolve.
  void retain_live_children(NodeIndex node);
  // Frees `node` and every node below it; stale handles are skipped. The
  // caller unlinks `node` from its parent.
  void purge_subtree(NodeIndex node);

  // ---- Queries, cursors and paths (query-inl). ----

  // Descends once from the root by query Q. None on an empty tree. The final
  // query state comes back in either case.
  template <BTreeQuery<B> Q>
  std::pair<std::optional<BTreeQueryResult>, Q> query(const typename Q::Target& target) const;
  // The cursors of two length offsets (two descents); none on an empty tree.
  std::optional<std::pair<BTreeQueryResult, BTreeQueryResult>> range(uint64_t start, uint64_t end) const
    requires LenCachedElementType<B>;
  // Moves `cursor` one unit forward and returns it; none (cursor unchanged)
  // when it is at or past the last unit.
  std::optional<BTreeCursor> cursor_next(BTreeCursor& cursor) const;
  // Orders two cursors by their place in the sequence.
  std::strong_ordering compare_pos(BTreeCursor a, BTreeCursor b) const;
  // A cursor at offset 0 becomes the end of the previous leaf (none for the
  // first leaf); others are returned unchanged.
  std::optional<BTreeCursor> prefer_left(BTreeCursor cursor) const;
  // Hands `visitor(cache)` the cache of every child left of the cursor's
  // path, root first, then `visitor(elem, offset)` the cursor's element:
  // the sum of what it sees is the cursor's position.
  template <typename F>
  void visit_previous_caches(BTreeCursor cursor, F&& visitor) const;
  // The steps from the root down to `node`, root first.
  NodePath path_to_node(NodeIndex node) const;
  std::optional<LeafIndex> first_leaf() const;
  std::optional<LeafIndex> last_leaf() const;
  // After the last element; none on an empty tree.
  std::optional<BTreeCursor> end_cursor() const;
  std::optional<BTreeCursor> next_leaf_start(LeafIndex leaf) const;
  std::optional<BTreeCursor> prev_leaf_start(LeafIndex leaf) const;

  // ---- Navigation and iteration (query-inl, leaf_iter, range_iter). ----

  // Moves step n-1 of `path` to the next node of its level; false (path
  // unchanged) at the end of the level or for n < 2.
  bool advance_path(NodePath& path, size_t n) const;
  // The next or previous node at the same depth, or none.
  std::optional<NodeIndex> next_same_level_node(NodeIndex node) const;
  std::optional<NodeIndex> prev_same_level_node(NodeIndex node) const;
  // The path from the root to the last leaf; none on an empty tree.
  std::optional<NodePath> last_path() const;
  // Every leaf in sequence order. The tree must not change meanwhile.
  BTreeLeafIter<B> iter() const;
  // The leaves from `start` (none: the first leaf) to `end` (none: the last
  // leaf, included), each with the part of its element inside the range.
  // An unbounded side on an empty tree is a fatal error.
  LeafSliceIter<B> iter_range(std::optional<BTreeCursor> start, std::optional<RangeEnd> end) const;

  // ---- Updates (update-inl). ----

  // Runs `update(elem) -> LeafUpdateResult<Elem>` on one leaf and restores
  // the invariants: caches refreshed when it reports a change, an emptied
  // leaf removed, new elements placed right after the leaf (a single one
  // merged into the following leaf of the same parent when can_merge says
  // so). Returns whether the leaf is still present and the leaves that
  // received the new elements.
  template <typename F>
  std::pair<bool, NewLeaves> update_leaf(LeafIndex leaf, F&& update);
  // Cuts the leaves at both cursors, runs `update(elem) ->
  // std::optional<CacheDiff>` on every element between them in order,
  // brings the caches up to date, and removes the elements left empty.
  // Returns the leaves made by the two cuts (the end cut's first).
  template <typename F>
  NewLeaves update_between_cursors(BTreeCursor start, BTreeCursor end, F&& update);
  // Applies a batch of updates, each to a range inside one leaf: every leaf
  // is cut once at the borders of its ranges, `apply(piece, payload)` runs
  // on each piece in the order given, caches are refreshed once. Returns the
  // leaves made for the pieces after the first of each leaf.
  template <typename Payload, typename F>
  std::vector<LeafIndex> update_leaves_batch(std::vector<LeafRangeUpdate<Payload>> updates, F&& apply);
  // Clears the change marks of element types that keep them: descends only
  // into children whose B::take_changed_mark(cache) reports a mark (and
  // clears it), and calls B::clear_changed_mark on the leaves reached. The
  // root cache's mark is cleared too.
  void reset_changed_marks()
    requires requires(Cache& c, Elem& e) {
      { B::take_changed_mark(c) } -> std::same_as<bool>;
      B::clear_changed_mark(e);
    };

  // ---- Draining (drain). ----

  // Removes the elements between two query results (start included, end
  // excluded), cutting the boundary elements first; they are handed out by
  // the Drain, which repairs the tree when it is destroyed. Absent bounds
  // (an empty tree) give an empty drain.
  Drain<B> drain(std::optional<BTreeQueryResult> start, std::optional<BTreeQueryResult> end);

  // ---- Diagnostics (check-inl). ----

  // Stops the program at the first broken invariant: empty non-root nodes,
  // mixed children, parent links and slots, child and root caches, leaf
  // depths.
  void check() const;
  // "BTree\n", the root with its parent and cache, then every node below.
  std::string debug_string() const;
  // Writes to stderr how many internal nodes have each child count and how
  // many leaves have each length.
  void diagnose_balance() const;

 private:
  // remove_leaf's steps, with `update_caches(parent)` bringing the caches
  // above the removed leaf up to date.
  template <typename F>
  std::optional<Elem> remove_leaf_then(LeafIndex leaf, F&& update_caches);
  // What an insertion's one descent by query keeps: the found leaf's parent
  // and slot there, whether every step found its target, and the entries
  // chosen above the parent (the first kInsertPathSteps, root side first).
  struct InsertPath {
    ArenaIndex parent;
    InternalNode<B>* node = nullptr;  // the parent
    size_t slot = 0;
    size_t depth = 0;
    bool found = true;
    Child<B>* above[kInsertPathSteps];
  };
  // The descent of an insertion where Q finds `target`; on an empty tree
  // none (node null).
  // Inlined: the query's state then stays in registers on the way down.
  template <BTreeQuery<B> Q>
  [[gnu::always_inline]] inline InsertPath descend_for_insert(Q& q, const typename Q::Target& target);
  // After a new leaf under the path's parent: the caches above it by `d`
  // (recomputed where the type keeps no differences) and the division of a
  // parent the leaf filled.
  void finish_insert(const InsertPath& path, const std::optional<CacheDiff>& d);

  friend class BTreeLeafIter<B>;
  friend class BTreeRangeIter<B>;
  friend class Drain<B>;

  const InternalNode<B>& node(ArenaIndex index) const;
  InternalNode<B>& node_mut(ArenaIndex index);
  const LeafNode<B>& leaf_node(ArenaIndex index) const;
  LeafNode<B>& leaf_node_mut(ArenaIndex index);
  // A leaf named by one of the tree's own child entries, which stay live by
  // the tree's invariants: looked up without reading the entry when the
  // caller reads none of it (Arena::get_live).
  const LeafNode<B>& own_leaf(ArenaIndex index) const { return leaves_.get_live(index); }
  LeafNode<B>& own_leaf_mut(ArenaIndex index) { return leaves_.get_live_mut(index); }
  // The same for an internal node named by the tree's own links.
  const InternalNode<B>& own_node(ArenaIndex index) const { return internal_.get_live(index); }
  InternalNode<B>& own_node_mut(ArenaIndex index) { return internal_.get_live_mut(index); }
  // The position of `leaf` among `parent`'s children; fatal when absent.
  size_t leaf_slot(const InternalNode<B>& parent, ArenaIndex leaf) const;
  static Cache cache_of(std::span<const Child<B>> children);

  void split_root(Cache lower_cache, Child<B> sibling);
  // Repairs `node` and every node the repair hands back.
  void fix_underfull_chain(NodeIndex node);
  // Builds an empty tree's content bottom-up from `elems` (at least one).
  void build_bulk(std::vector<Elem>&& elems);
  // Sets the parent links of every child of `node` to their positions.
  void relink_children(ArenaIndex node);

  Arena<InternalNode<B>> internal_;
  Arena<LeafNode<B>> leaves_;
  NodeIndex root_;
  Cache root_cache_{};
};

}  // namespace kelp

#include "kelp/btree/btree_access-inl.h"
#include "kelp/btree/btree_cache-inl.h"
#include "kelp/btree/btree_check-inl.h"
#include "kelp/btree/btree_insert-inl.h"
#include "kelp/btree/btree_query-inl.h"
#include "kelp/btree/btree_remove-inl.h"
#include "kelp/btree/btree_update-inl.h"
#include "kelp/btree/drain.h"
#include "kelp/btree/leaf_iter.h"
#include "kelp/btree/range_iter.h"

#endif  // KELP_BTREE_BTREE_H_
