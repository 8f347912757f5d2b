// TreeState: the current state of one Tree container: which nodes exist,
// under which parent each hangs, the order of each parent's children (by
// NodePosition) and which nodes are deleted. A deleted node is not removed:
// it moves under the hidden Deleted parent with its whole subtree, which can
// come back whole; only an UnCreate removes a node.
//
// Invariants: a node is in the node table exactly when it is listed once
// among its parent's children, with the NodePosition of its stored position
// (0x80 when none is stored) and of the op that last placed it; following
// parents ends at Root or Deleted; a node is deleted exactly when that walk
// ends at Deleted. No walk over the tree's depth recurses: a tree of any
// depth is read and written with explicit stacks and queues.
//
// Snapshot body (after the record header; LEB128 is unsigned):
//
//   peers      LEB128 count n, then n peer ids as u64 little-endian: first
//              the peers of node ids in order of first use, then those only
//              of `placed_by`
//   0x04       the field count of the columnar record
//   field 1    node ids, a column group: 0x02, then each column as LEB128
//              byte length + bytes: node_peer (delta-RLE u64, peer index),
//              node_counter (delta-RLE i32)
//   field 2    nodes, row i for node-id row i: 0x05, then parent_ref
//              (delta-RLE u64: 0 Root, 1 Deleted, k >= 2 node-id row k - 2),
//              placer_peer (delta-RLE u64), placer_counter (delta-RLE i32),
//              placer_lamport_delta (delta-RLE i32, lamport - counter
//              wrapping), position_ref (LEB128 count, then LEB128 each)
//   field 3    LEB128 length + the position arena of the distinct positions
//              in ascending byte order
//   field 4    LEB128 length + reserved bytes (written as one 0x00)
//
// Rows: the live nodes, then the deleted ones, each sibling group together
// and in sibling order, parents before children. The empty tree is
//   00 04 02 01 00 01 00 05 01 00 01 00 01 00 01 00 01 00 | arena | 01 00
// A body whose rows break that order (a parent row after its child, a node
// its own parent, a cycle, siblings out of order) or repeat a node id is
// refused.
//
// The state is touched only under the document state's lock.
#ifndef KELP_INTERNAL_STATE_TREE_STATE_H_
#define KELP_INTERNAL_STATE_TREE_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/debug.h"
#include "kelp/common/error.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/common/value.h"
#include "kelp/fractional_index/chacha12_rng.h"
#include "kelp/fractional_index/fractional_index.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/diff/tree_delta.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/op/tree_op.h"
#include "kelp/internal/state/stable_vector.h"
#include "kelp/internal/state/table_memory.h"
#include "kelp/internal/state/tree_children.h"
#include "kelp/internal/state/tree_deleted_verdicts.h"
#include "kelp/internal/state/tree_slot_table.h"

namespace kelp {

struct TreeNodeEntry {
  TreeParentId parent;                      // Node, Root or Deleted
  std::optional<FractionalIndex> position;  // what the last move gave it
  IdFull placed_by;                         // the op that last placed it
};

// A node as traversals give it.
struct TreeNodeRecord {
  TreeID id;
  TreeParentId parent;
  FractionalIndex position;
  IdFull placed_by;
  uint64_t index = 0;  // among its siblings
};

// A node with its children, nested. Move-only; torn down without recursion
// whatever its depth.
struct NestedNodeRecord {
  TreeID id;
  TreeParentId parent;
  FractionalIndex position;
  uint64_t index = 0;
  std::vector<NestedNodeRecord> children;

  NestedNodeRecord() = default;
  NestedNodeRecord(NestedNodeRecord&&) noexcept = default;
  NestedNodeRecord& operator=(NestedNodeRecord&&) noexcept = default;
  ~NestedNodeRecord();
};

// What to do for a position while fractional indexes are off.
enum class PositionPolicy : uint8_t { Generate = 0, RequireEnabled = 1, DefaultPosition = 2 };

// A generated position: the new node's, or new positions for it and the
// following siblings that leave it no room (first pair: the new node), or
// a refusal (fractional indexes off under RequireEnabled).
struct PositionGenResult {
  struct Single {
    FractionalIndex position;
    // The node's index among the siblings once placed, when the key lies
    // strictly between its neighbours (none for the default key, which can
    // tie with a sibling's).
    std::optional<uint64_t> index;
  };
  struct Respaced {
    std::vector<std::pair<TreeID, FractionalIndex>> positions;
  };
  struct Refused {};
  std::variant<Single, Respaced, Refused> v;
};

class TreeState {
 public:
  // Fractional indexes on, with a generator seeded with 0 and jitter 0.
  TreeState(ContainerIdx idx, PeerID peer);
  TreeState(TreeState&&) noexcept = default;
  TreeState& operator=(TreeState&&) noexcept = default;
  // A deep copy; the generator keeps its place in its stream. A copy of a
  // state whose fractional indexes are off has jitter 0.
  TreeState clone() const;

  ContainerIdx idx() const { return idx_; }
  PeerID peer() const { return peer_; }
  // The peer the generator is seeded with when fractional indexes are
  // turned on again (the document's current one).
  void set_peer(PeerID peer) { peer_ = peer; }

  // ---- Fractional-index setting (not stored, not replicated) ----
  // Off: turns on with a generator seeded with the peer. Sets the jitter
  // either way.
  void enable_fractional_index(uint8_t jitter);
  void disable_fractional_index() { rng_.reset(); }
  bool is_fractional_index_enabled() const { return rng_.has_value(); }
  uint8_t jitter() const { return jitter_; }

  // ---- Moves ----
  // Puts `target` under `parent` at `position` (none: the default in the
  // sibling order, none stored), placed by `placed_by`. With `checked`:
  // TreeNodeParentNotFound for an unknown Node parent, CyclicMoveError
  // for a move under the node itself or a descendant; nothing changes then.
  // Unchecked, a parent must be known (a fatal stop otherwise).
  Result<void> move_node(TreeID target, TreeParentId parent, IdFull placed_by, std::optional<FractionalIndex> position,
                         bool checked);
  // Takes target's entry out of parent's children, the node table left as
  // it is (the first step of a move inside one parent).
  void remove_child_entry(const TreeParentId& parent, TreeID target);

  // ---- Queries (deleted nodes are known) ----
  bool contains(TreeID target) const { return entry(target) != nullptr; }
  const TreeNodeEntry* entry(TreeID target) const;
  std::optional<TreeParentId> parent(TreeID target) const;
  bool is_parent(TreeID target, const TreeParentId& parent) const;
  std::optional<FractionalIndex> get_position(TreeID target) const;
  std::optional<ID> get_last_move_id(TreeID target) const;
  // None when unknown; otherwise whether the walk up ends at Deleted.
  std::optional<bool> is_node_deleted(TreeID target) const;
  // Whether some node is deleted (Deleted has a child); without one no walk
  // up can end at Deleted.
  bool has_deleted() const { return deleted_list_ != kNoList && !lists_[deleted_list_].empty(); }
  // Whether putting target under parent would make it its own ancestor.
  bool is_ancestor_of(TreeID target, const TreeParentId& parent) const;
  std::optional<uint64_t> children_num(const TreeParentId& parent) const;
  // Children in sibling order; none without a children entry.
  std::optional<std::vector<TreeID>> children(const TreeParentId& parent) const;
  const ChildrenList* children_of(const TreeParentId& parent) const;
  // f(meta map id) for every node under the root (not the deleted ones), in
  // no order, with a work list; builds no value.
  template <typename F>
  void for_each_live_meta(F&& f) const {
    std::vector<const ChildrenList*> pending;
    if (const ChildrenList* c = children_of(TreeParentId::root())) pending.push_back(c);
    while (!pending.empty()) {
      const ChildrenList* c = pending.back();
      pending.pop_back();
      c->for_each([&](const ChildEntry& e) {
        const ContainerID meta = meta_of(e.id);
        f(meta);
        if (const ChildrenList* k = children_of(TreeParentId::node_of(e.id))) pending.push_back(k);
      });
    }
  }
  // None for Deleted, without an entry, or past the end.
  std::optional<TreeID> get_id_by_index(const TreeParentId& parent, uint64_t index) const;
  // None when unknown, directly under Deleted, or without a parent entry.
  std::optional<uint64_t> get_index_by_tree_id(TreeID target) const;
  // How many children sort before `position`; none without an entry.
  std::optional<uint64_t> index_for_position(const TreeParentId& parent, const NodePosition& position) const;
  // Root has no live child.
  bool is_empty() const;
  // Every node, live and deleted, in no order.
  std::vector<TreeID> nodes() const;
  bool is_node_table_empty() const { return node_count_ == 0; }
  size_t node_count() const { return node_count_; }

  // ---- Traversals ----
  // The sibling group of `parent`, then each child's traversal in order:
  // every group together and in order, parents before children.
  std::vector<TreeNodeRecord> nodes_under_by_sibling_groups(const TreeParentId& parent) const;
  std::vector<TreeNodeRecord> alive_node_records() const { return nodes_under_by_sibling_groups(TreeParentId::root()); }
  std::vector<TreeNodeRecord> deleted_node_records() const {
    return nodes_under_by_sibling_groups(TreeParentId::deleted());
  }
  std::vector<TreeNodeRecord> nodes_under_breadth_first(const TreeParentId& parent) const;

  // ---- Values ----
  // Each child of `parent` in order with its own children, nested.
  std::vector<NestedNodeRecord> collect_subtree_nodes(const TreeParentId& parent) const;
  // The list of root-level node maps: "id", "parent", "meta" (the node's
  // meta map as a Container), "index", "fractional_index" (hex text) and
  // "children" (the node maps of its children).
  KelpValue get_value() const;

  // ---- Differences ----
  // Applies every item in order; a move that would make a cycle or names
  // an unknown parent is skipped, whatever the mode.
  void apply_diff(TreeDelta diff, DiffMode mode);
  // The same, returning the event items with the indexes of the moment each
  // took effect: a Create, Move or Delete per item as the node's life
  // changed (an UnCreate of a live node is a Delete). Outside a checkout
  // (whose calculation lists a revived subtree itself), a node a move brings
  // back to life comes with the Creates of its subtree.
  TreeDiff apply_diff_and_convert(TreeDelta diff, DiffMode mode);
  // A local op placed by `id`. Errors: TreeNodeParentNotFound,
  // CyclicMoveError (state unchanged). A deletion returns the node's meta
  // map.
  Result<std::vector<ContainerID>> apply_local_op(const TreeOp& op, IdFull id);
  // The live tree as Creates, breadth-first.
  TreeDiff to_diff() const;
  // The place of a node's meta map (Node(id) while the node is live).
  std::optional<Index> get_child_index(const ContainerID& id) const;
  bool is_node_live(const ContainerID& id) const;
  // The meta maps of every node, live and deleted.
  std::vector<ContainerID> get_child_containers() const;

  // What a local move of `target` under `parent` starts from, in one
  // read: the parent's children count, whether target hangs under that
  // parent now, and target's index among its siblings (none when it is
  // unknown or directly under Deleted).
  struct MoveStart {
    uint64_t len = 0;
    bool under_parent = false;
    std::optional<uint64_t> index;
  };
  MoveStart move_start(TreeID target, const TreeParentId& parent) const;

  // ---- Local edits placed in the hold of the locks that records them ----
  // Places the local Create or Move `op`, placed by `id`, as move_node
  // (checked) would, at `landing` among the parent's other children: where
  // position_for_index put the op's key, strictly between two neighbours.
  // `listed_at`: target's index in the list it hangs in while it is still
  // listed (none for a new node, or one whose entry was taken out). The
  // op's own apply_local_op (same target and id) then only takes the mark
  // this leaves. Errors as move_node's, with nothing changed.
  Result<void> place_local_ahead(const TreeOp& op, IdFull id, uint64_t landing, std::optional<uint64_t> listed_at);
  // The plain local Create (a `target` the tree does not hold) or Move of
  // `target` under `parent` at `index`, checked and its key drawn in one
  // pass, before anything changes: fractional indexes on, no deleted node,
  // a present Node or the Root as parent, a moved node listed under
  // another parent and not above it, a key strictly between its
  // neighbours. None, with nothing changed and nothing drawn, in every
  // other case: the caller then takes the general road (move_start,
  // position_for_index, place_local_ahead), which answers the same.
  struct QuickPlace {
    FractionalIndex position;
    uint64_t landing = 0;     // among the parent's children
    uint64_t old_index = 0;   // a move's, in the list it leaves
    TreeParentId old_parent;  // a move's; Unexist for a create
    uint32_t up = 0;          // the parent as up_ holds it
    uint32_t slot = kNoSlot;  // a move's target's; a create's is given on placing
  };
  std::optional<QuickPlace> quick_place(TreeID target, const TreeParentId& parent, uint64_t index, bool create);
  // Places what quick_place found for `target`, by the op `id`, as
  // place_local_ahead does (the op's apply_local_op then only takes the
  // mark).
  void place_quick(const QuickPlace& q, TreeID target, const TreeParentId& parent, IdFull id);
  // For apply_local_op's caller: whether `op` by `id` was placed ahead, and
  // then whether some node was deleted before it. Clears the mark.
  std::optional<bool> take_placed_ahead(const TreeOp& op, IdFull id) {
    std::optional<Ahead> a = take_ahead(op, id);
    if (!a) return std::nullopt;
    return a->had_deleted;
  }
  // The same for the document's local-op path, which links the node's meta
  // map: whether some node was deleted before the op and whether the meta
  // map was linked already. Marks it linked.
  struct TakenAhead {
    bool had_deleted = false;
    bool was_linked = false;
  };
  std::optional<TakenAhead> take_placed_ahead_and_link(const TreeOp& op, IdFull id) {
    std::optional<Ahead> a = take_ahead(op, id);
    if (!a) return std::nullopt;
    Slot& s = slots_[a->slot];
    return TakenAhead{a->had_deleted, std::exchange(s.meta_linked, true)};
  }

  // ---- Sibling positions ----
  // A position for `target` at `index` among parent's children (counted
  // before it is placed); creates parent's children entry when absent. An
  // index past the end takes a position after the last child, not the
  // default one, which could equal a sibling's.
  PositionGenResult position_for_index(TreeID target, const TreeParentId& parent, uint64_t index,
                                       PositionPolicy policy);

  // ---- Snapshot (format above) ----
  void encode_snapshot(std::vector<uint8_t>& out) const;
  // DecodeError for anything but a body of the format and row rules above.
  // Fractional indexes on, jitter 0.
  static Result<TreeState> decode_snapshot(std::span<const uint8_t> body, ContainerIdx idx, PeerID peer);

  // Whether the node is present and its meta map was registered and linked
  // under this tree by the document's local-op path (mark_meta_linked);
  // a copy of the state starts with no node marked.
  bool is_meta_linked(TreeID target) const {
    const Slot* s = find_slot(target);
    return s && s->present && s->meta_linked;
  }
  void mark_meta_linked(TreeID target) {
    if (const uint32_t i = slot_index(target); i != kNoSlot) slots_[i].meta_linked = true;
  }

  // The NodePosition a node is listed under among its parent's children.
  static NodePosition listed_position(const TreeNodeEntry& e) {
    return NodePosition{e.position ? *e.position : FractionalIndex::default_(), e.placed_by.idlp()};
  }
  // The meta map of a node.
  static ContainerID meta_of(TreeID id) { return ContainerID::new_normal(id.id(), ContainerType::Map); }
  // Appends the Creates of top's live subtree (below it), parents first:
  // each node's children together in sibling order, the last child's
  // subtree first.
  void subtree_creates(TreeID top, std::vector<TreeDiffItem>& events) const;
  // Puts the node back among its parent's children, as its entry says
  // (after remove_child_entry of a move that was not recorded).
  void restore_child_entry(TreeID target);

 private:
  ChildrenList& children_mut(const TreeParentId& parent);
  // Applies one item; the event it makes when `events`.
  void apply_item(TreeDeltaItem& item, std::vector<TreeDiffItem>* events, DiffMode mode);

  // Every node id the state has met gets a slot, a dense number that
  // indexes the tables below and is kept for good (an UnCreate only marks
  // the node absent), so that walks up the parents read a flat array.
  struct Slot {
    TreeNodeEntry entry;
    uint32_t list = kNoList;     // in lists_: the node's children
    uint32_t in_list = kNoList;  // in lists_: the one it is listed in while present
    bool present = false;        // in the node table
    bool meta_linked = false;
  };
  static constexpr uint32_t kNoList = UINT32_MAX;
  // up_ values that are no slot.
  static constexpr uint32_t kUpRoot = UINT32_MAX;
  static constexpr uint32_t kUpDeleted = UINT32_MAX - 1;
  static constexpr uint32_t kUpAbsent = UINT32_MAX - 2;

  const Slot* find_slot(TreeID id) const {
    const uint32_t i = slot_index(id);
    return i == kNoSlot ? nullptr : &slots_[i];
  }
  static constexpr uint32_t kNoSlot = TreeSlotTable::kNone;
  // The slot of a node id, kNoSlot when it has none. The last two ids met
  // are remembered (an edit asks for its target and parent again and
  // again); a slot, once given, never changes.
  uint32_t slot_index(TreeID id) const {
    if (const uint32_t m = remembered(id); m != kNoSlot) return m;
    const uint32_t i = slot_of_.find(id);
    if (i == kNoSlot) return kNoSlot;
    remember(id, i);
    return i;
  }
  uint32_t remembered(TreeID id) const {
    for (int k = 0; k < 2; ++k) {
      if (memo_slot_[k] != kNoSlot && memo_id_[k] == id) return memo_slot_[k];
    }
    return kNoSlot;
  }
  void remember(TreeID id, uint32_t slot) const {
    memo_next_ ^= 1;
    memo_id_[memo_next_] = id;
    memo_slot_[memo_next_] = slot;
  }
  uint32_t slot_for(TreeID id);
  uint32_t up_of(const TreeParentId& parent) const;
  // Hangs the node of `slot`, whose record is `s`, under `up`, listed in
  // `list` (made already): present from then on. The caller sets its
  // entry.
  void hang(uint32_t slot, Slot& s, uint32_t up, uint32_t list) {
    up_[slot] = up;
    s.in_list = list;
    if (!s.present) {
      s.present = true;
      ++node_count_;
    }
  }
  // The children-list index of the parent an up_ value names (not
  // kUpAbsent), kNoList until its list is made.
  uint32_t& list_index_below(uint32_t up) {
    return up == kUpRoot ? root_list_ : up == kUpDeleted ? deleted_list_ : slots_[up].list;
  }
  // Lists `target`, the node of `slot`, under `up` at `landing` (taken out
  // first from `listed_at` of the list it hangs in, when present and given)
  // and leaves the mark of an op placed ahead.
  void place_at(uint32_t slot, TreeID target, uint32_t up, const TreeParentId& parent, const FractionalIndex& position,
                IdFull id, uint64_t landing, std::optional<uint64_t> listed_at, bool had_deleted);
  // Whether the walk up from slot `start` (a present node) meets `goal`.
  bool climbs_to(uint32_t start, uint32_t goal) const;
  // The list at `index`, made when it is kNoList.
  ChildrenList& list_mut(uint32_t& index) {
    if (index == kNoList) make_list(index);
    return lists_[index];
  }
  void make_list(uint32_t& index);
  // The children-list index of a parent (kNoList without one).
  uint32_t list_index(const TreeParentId& parent) const;

  std::optional<ChaCha12Rng> rng_;  // set exactly when fractional indexes are on
  uint8_t jitter_ = 0;
  TreeSlotTable slot_of_;
  mutable TreeID memo_id_[2] = {};
  mutable uint32_t memo_slot_[2] = {kNoSlot, kNoSlot};
  mutable uint8_t memo_next_ = 0;
  StableVector<Slot> slots_;
  std::vector<TreeID, TableAllocator<TreeID>> ids_;  // by slot
  std::vector<uint32_t> up_;                         // by slot: the parent's slot, or kUpRoot, kUpDeleted, kUpAbsent
  // The children lists, made on first use and never dropped.
  StableVector<ChildrenList> lists_;
  uint32_t root_list_ = kNoList;
  uint32_t deleted_list_ = kNoList;
  uint32_t unexist_list_ = kNoList;
  size_t node_count_ = 0;
  PeerID peer_ = 0;
  ContainerIdx idx_;
  TreeDeletedVerdicts verdicts_;  // of is_node_deleted
  struct Ahead {
    TreeID target;
    IdFull id;
    uint32_t slot = kNoSlot;  // the target's
    bool had_deleted = false;
  };
  std::optional<Ahead> ahead_;  // place_local_ahead's mark
  // The mark when it is that of `op` by `id`, cleared either way.
  std::optional<Ahead> take_ahead(const TreeOp& op, IdFull id) {
    std::optional<Ahead> a = std::exchange(ahead_, std::nullopt);
    if (!a || a->target != op.target || !(a->id == id)) return std::nullopt;
    return a;
  }
};

// fill_meta_deep's walk: f(meta) for the "meta" entry (a Container) of every
// node map of `nodes` (a tree's value, a list of node maps, or one node map)
// at every depth, with a work list. Given a value to change, each payload on
// the way is made writable in place first, so the deep read can replace
// each meta by its map's deep value. A value not of the node-map shape is a
// fatal stop. The order of the calls is not the tree's.
template <typename V, typename F>
void for_each_tree_meta(V& nodes, F&& f) {
  constexpr bool kChange = !std::is_const_v<V>;
  auto bad = [] { fatal("a tree value that is not a list of node maps"); };
  std::vector<V*> pending{&nodes};
  while (!pending.empty()) {
    V* v = pending.back();
    pending.pop_back();
    if (v->is_list()) {
      if constexpr (kChange) {
        if (v->as_list().empty()) continue;
        for (KelpValue& e : v->list_mut()) pending.push_back(&e);
      } else {
        for (const KelpValue& e : v->as_list()) pending.push_back(&e);
      }
      continue;
    }
    if (!v->is_map()) bad();
    auto& m = [&]() -> auto& {
      if constexpr (kChange) {
        return v->map_mut();
      } else {
        return v->as_map();
      }
    }
    ();
    auto meta = m.find("meta");
    auto children = m.find("children");
    if (meta == m.end() || !meta->second.is_container() || children == m.end() || !children->second.is_list()) bad();
    f(meta->second);
    pending.push_back(&children->second);
  }
}

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TREE_STATE_H_
