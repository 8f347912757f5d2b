// MovableListState: the current state of one MovableList container, a list
// whose values can be moved and replaced in place while concurrent edits
// converge.
//
// Two things an ordinary list keeps together are kept apart:
//   slot     a place in the list order (ListItem), made by an insert (one per
//            value) or a move (one), never reused, removed only by a delete;
//   element  a value with an identity (Element), its id the IdLp of the
//            insert that made it; it lives in one slot at a time. A move
//            gives it a fresh slot and leaves the old one dead; a set
//            replaces its value in place.
// A slot no element points at is dead: it stays in the order, so that
// concurrent inserts and moves next to it land where they should, but
// users do not see it. Ops and calculated diffs count op indexes (every
// slot); users and events count user indexes (live slots).
//
// Concurrent moves of one element resolve to the move with the greater
// (Lamport, peer), and so do concurrent sets; deleting a slot deletes the
// element in it unless the element has moved away.
//
// Snapshot body (after the record header; integers uleb128 unless noted):
//
//   values     N, then N values in the compact KelpValue form: the visible
//              list, so that value reads never decode the rest
//   peers      P, then P peer ids as u64 little-endian, in order of first
//              use walking the slots (slot id, then element id, then value
//              id, the last two when written)
//   slot tables  04 (field count), then four tables, each a column count
//              and the columns, each a byte length and a column:
//     slot_rows  03: dead_after (delta-RLE u64), elem_is_slot (bool RLE),
//                value_is_elem (bool RLE); a leading row {dead slots before
//                the first live one, true, true}, then one per live slot:
//                the dead slots after it, whether the element's id is the
//                slot's, whether the value's id is the element's
//     slot_ids   03: peer index (delta-RLE u64), counter (delta-RLE i32),
//                lamport - counter (delta-RLE i32, wrapping): every slot,
//                in list order
//     moved_elem_ids  02: peer index (delta-RLE u64), lamport (delta-RLE
//                u32): the element of each live slot not made by its insert
//     set_value_ids   02: the same, for each value id that is not its
//                element's
//
// The empty list is 00 00 04 03 02 01 00 02 00 01 02 00 01 03 00 00 00 02 00
// 00 02 00 00. The reader refuses (DecodeError) what would make a damaged
// state: a short peer table, fewer fields or columns than above, columns
// of one table of different lengths or that do not decode, a peer index
// outside the table, values that run out or are left over, two slots or
// two elements with one id, and an element id with Lamport 2^32 - 1.
#ifndef KELP_INTERNAL_STATE_MOVABLE_LIST_STATE_H_
#define KELP_INTERNAL_STATE_MOVABLE_LIST_STATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/btree/btree.h"
#include "kelp/common/container_id.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/id.h"
#include "kelp/common/tagged_hash_map.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/state/state_event_diff.h"

namespace kelp {

// One slot: the id of the op that made it, and the element living in it
// (none: the slot is dead).
struct ListItem {
  IdFull id;
  std::optional<IdLp> pointed_by;
};

// What every node of the slot tree sums: slots, and live slots.
// 32 bits each keep a node's children in fewer cache lines: a state holds
// far fewer slots than 2^31 (a decoded one at most 2^24).
struct MovableListCache {
  int32_t include_dead_len = 0;
  int32_t user_len = 0;
  bool operator==(const MovableListCache&) const = default;
};

// One slot per leaf, never merged or split.
struct ListItems {
  // Local moves remove a slot at one random place and insert one at
  // another: repairing nodes only well below half full keeps most removals
  // from merging or evening out their node (and relinking its leaves).
  static constexpr size_t kMinChildren = 3;
  static constexpr bool kUnitLeaves = true;
  using Elem = ListItem;
  using Cache = MovableListCache;
  using CacheDiff = MovableListCache;
  static constexpr bool uses_cache_diff = true;
  static size_t rle_len(const ListItem&) { return 1; }
  static bool try_insert(ListItem&, size_t, ListItem&) { return false; }
  static bool can_merge(const ListItem&, const ListItem&) { return false; }
  static void merge_right(ListItem&, ListItem&&);
  static void merge_left(ListItem&, ListItem&&);
  static ListItem split(ListItem&, size_t);
  static MovableListCache leaf_cache(const ListItem& e) { return {1, e.pointed_by ? 1 : 0}; }
  template <typename C>
  static MovableListCache calc_cache_internal(MovableListCache& cache, std::span<const C> children) {
    MovableListCache sum;
    for (const C& c : children) {
      sum.include_dead_len += c.cache.include_dead_len;
      sum.user_len += c.cache.user_len;
    }
    MovableListCache diff{sum.include_dead_len - cache.include_dead_len, sum.user_len - cache.user_len};
    cache = sum;
    return diff;
  }
  static MovableListCache cache_to_diff(const MovableListCache& c) { return c; }
  static void apply_cache_diff(MovableListCache& c, const MovableListCache& d) {
    c.include_dead_len += d.include_dead_len;
    c.user_len += d.user_len;
  }
  static void merge_cache_diff(MovableListCache& d, const MovableListCache& o) { apply_cache_diff(d, o); }
  static std::string elem_debug(const ListItem& e);
  static std::string cache_debug(const MovableListCache& c);
};

// The two position queries: by op index (every slot counts) and by user
// index (live slots count). A user index below the user length lands on a
// live slot at offset 0.
struct SlotMeasure {
  static uint64_t cache_len(const MovableListCache& c) { return static_cast<uint64_t>(c.include_dead_len); }
  static size_t rle_len(const ListItem&) { return 1; }
};
struct LiveSlotMeasure {
  static uint64_t cache_len(const MovableListCache& c) { return static_cast<uint64_t>(c.user_len); }
  static size_t rle_len(const ListItem& e) { return e.pointed_by ? 1 : 0; }
};
using QueryBySlot = LenFinder<ListItems, SlotMeasure>;
using QueryByLiveSlot = LenFinder<ListItems, LiveSlotMeasure>;

// A query by M that also counts the positions of measure Other it passes:
// the index of the other kind of the slot it finds, in the same descent.
template <typename M, typename Other>
struct CountingFinder {
  using Target = uint64_t;
  LenFinder<ListItems, M> by;
  uint64_t other_before = 0;

  static CountingFinder init(const uint64_t& target) { return CountingFinder{LenFinder<ListItems, M>::init(target)}; }
  // LenFinder's choice, with both sums taken in one pass over the children.
  QueryStep choose_child(const uint64_t&, std::span<const Child<ListItems>> children) {
    if (children.empty()) fatal("called `Option::unwrap()` on a `None` value");
    uint64_t other = 0;
    size_t last = children.size() - 1;
    for (size_t i = 0;; ++i) {
      const MovableListCache& c = children[i].cache;
      uint64_t len = M::cache_len(c);
      if (by.left < len || i == last) {
        other_before += other;
        return QueryStep{i, by.left < len};
      }
      by.left -= len;
      other += Other::cache_len(c);
    }
  }
  QueryStep locate_in_leaf(const uint64_t& target, const ListItem& elem) { return by.locate_in_leaf(target, elem); }
};

// An element: its value, the id of the op that gave it (the insert or the
// winning set), and the id of the slot it lives in. kNoId marks a value id
// not known yet (an element made by a move whose value has not arrived) or
// a slot not known yet (one made by a set before it was placed).
struct Element {
  static constexpr IdLp kNoId{kMaxPeer, 0};
  KelpValue value;
  IdLp value_id = kNoId;
  IdLp pos = kNoId;
};

// Which positions an index counts: every slot (ops and calculated diffs) or
// live slots only (users and events).
enum class IndexKind : uint8_t { Op = 0, User = 1 };

class MovableListState {
 public:
  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}
  MovableListState(MovableListState&&) noexcept = default;
  MovableListState& operator=(MovableListState&&) noexcept = default;
  MovableListState(const MovableListState&) = delete;
  MovableListState& operator=(const MovableListState&) = delete;

  ContainerIdx idx() const { return idx_; }
  // Visible values; every slot.
  uint64_t len() const { return static_cast<uint64_t>(list_.root_cache().user_len); }
  uint64_t slot_count() const { return static_cast<uint64_t>(list_.root_cache().include_dead_len); }
  // No slot and no element (a list whose slots are all dead is not).
  bool is_state_empty() const { return list_.is_empty() && elements_.empty(); }

  // ---- Queries ----
  KelpValue get_value() const;
  // The slot at `index`: none at or past the end of `kind`'s positions.
  // Valid until the next edit.
  const ListItem* get_item_at(uint64_t index, IndexKind kind) const;
  // The element living at `index`: none when index >= len() (either kind)
  // or the slot there is dead.
  const Element* get_element_at(uint64_t index, IndexKind kind) const;
  // The element id of the slot at `index`, with its element.
  std::optional<std::pair<IdLp, const Element*>> get_elem_at(uint64_t index, IndexKind kind) const;
  // The element at user index `index` (< len()) with its slot's id and op
  // index, found in one descent.
  struct LiveAt {
    IdLp elem;
    const Element* element = nullptr;
    IdFull slot;
    uint64_t op_index = 0;
  };
  std::optional<LiveAt> live_at(uint64_t index) const;
  const Element* element(IdLp id) const;
  // `index` of one kind as the other: the end maps to the end, past it to
  // none.
  std::optional<uint64_t> convert_index(uint64_t index, IndexKind from, IndexKind to) const;
  // The index of the slot `slot`; none when it is not in the list.
  std::optional<uint64_t> index_of_pos(IdLp slot, IndexKind kind) const;
  // Where the child container `id` is (by the element holding it); none
  // when no live element holds it now.
  std::optional<uint64_t> get_child_index(const ContainerID& id, IndexKind kind) const;
  std::optional<Index> get_child_index(const ContainerID& id) const;
  bool contains_child(const ContainerID& id) const { return get_child_index(id, IndexKind::Op).has_value(); }
  // The child containers that elements hold now.
  std::vector<ContainerID> get_child_containers() const;
  // Every slot in order.
  template <typename F>
  void for_each_item(F&& f) const {
    auto it = list_.iter();
    while (auto item = it.next()) f(*item->elem);
  }

  // ---- Updates ----
  // Applies a calculated diff in `mode` (Import: the greater move and set
  // win; the others: the diff's positions and values are final).
  void apply_diff(MovableListRawDiff diff, DiffMode mode);
  // The same, with the change of the visible list as an event; child
  // containers the event carries are registered in `arena`.
  StateEventDiff apply_diff_and_convert(MovableListRawDiff diff, DiffMode mode, const SharedArena& arena);
  // The whole list as an insert at 0.
  StateEventDiff to_diff(const SharedArena& arena) const;
  // A local op (an insert's values in `arena`) whose first atom is `id`;
  // returns the child containers it removed. Style ops are a fatal stop.
  std::vector<ContainerID> apply_local_op(const StoredListOp& op, IdFull id, const SharedArena& arena);

  MovableListState fork() const;

  // ---- Snapshot body (drawn at the top) ----
  void encode_snapshot(std::vector<uint8_t>& out) const;
  // The value part as a List value and the bytes after it; DecodeError
  // "Decode list value failed".
  static Result<std::pair<KelpValue, std::span<const uint8_t>>> decode_value(std::span<const uint8_t> body);
  // Rebuilds the state from the value part's value and the rest; DecodeError
  // for anything that would make a damaged state (see the top).
  static Result<MovableListState> decode_snapshot(ContainerIdx idx, const KelpValue& value,
                                                  std::span<const uint8_t> rest);

  // "MovableListState { idx: ..., inner: ... }".
  std::string debug_string() const;

 private:
  struct MoveResult {
    std::optional<LeafIndex> new_leaf;  // the slot the element lives in now
    std::optional<LeafIndex> old_leaf;  // the slot it left, now dead
    bool new_slot_was_empty = false;
  };
  // User indexes for an event that inserts at `insert_at` (before the
  // change) and then deletes at `delete_at` (after that insert).
  struct MoveIndices {
    std::optional<uint64_t> insert_at;
    std::optional<uint64_t> delete_at;
    bool visible = false;
  };
  class EventBuilder;

  // apply_diff's three passes (deletes, inserts, elements); `ev`, when
  // given, takes the event of each step.
  void apply(MovableListRawDiff& diff, DiffMode mode, EventBuilder* ev);
  uint64_t index_of_leaf(LeafIndex leaf, IndexKind kind) const;
  LiveAt live_slot(LeafIndex leaf, uint64_t op_index) const;
  const ListItem* item_of(IdLp slot) const;
  std::optional<LeafIndex> leaf_of(IdLp slot) const;
  // Refreshes the caches above a slot whose element changed.
  void refresh(LeafIndex leaf);

  // Sets the element's value and value id (making the element, without a
  // slot, when absent); returns the old value.
  std::optional<KelpValue> set_value(IdLp e, KelpValue v, IdLp value_id);
  // Moves the element into the slot `new_pos` (making it, with a Null
  // value, when absent). `remove_old` (local moves) removes the slot left
  // from the list; else it stays, dead. A slot of another element is not
  // taken: the element is then left without a place.
  MoveResult move_element(IdLp e, IdLp new_pos, bool remove_old);
  MoveIndices move_indices(const MoveResult& r) const;
  // Inserts a slot at op index `at` (slot_count() appends), dead unless
  // `elem` lives in it.
  LeafIndex insert_slot(uint64_t at, IdFull id, std::optional<IdLp> elem = std::nullopt);
  // A local insert of one value and a local move, in a fresh slot made live
  // at once; false (nothing done) when the ids are not fresh or the moved
  // element has no slot of its own.
  bool insert_fresh(uint64_t at, IdFull id, KelpValue& value);
  bool move_fresh(uint64_t at, IdFull id, IdLp elem);
  // Records where a new slot lives; a second slot of one id (crafted data)
  // keeps the first.
  void add_slot_id(IdLp slot, LeafIndex leaf);
  // Removes the slots [start, end) of op indexes; `on_removed(item)` sees
  // each before its element goes.
  template <typename F>
  void drain_slots(uint64_t start, uint64_t end, F&& on_removed);
  // The same, removing the elements in them; returns their child
  // containers.
  std::vector<ContainerID> delete_slots(uint64_t start, uint64_t end);
  void remove_element(IdLp e) { elements_.erase(e); }
  void note_child(const KelpValue& v, IdLp e);

  ContainerIdx idx_;
  BTree<ListItems> list_;
  TaggedHashMap<IdLp, LeafIndex, IdLpHash> id_to_list_leaf_;
  TaggedHashMap<IdLp, Element, IdLpHash> elements_;
  // Entries may outlive their element or value: readers check the element.
  std::unordered_map<ContainerID, IdLp, ContainerIDHash> child_container_to_elem_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_MOVABLE_LIST_STATE_H_
