// ListState: the current state of one List container: its values in order,
// each with the id of the op atom that inserted it, one element per leaf of
// a B-tree that counts elements, and an index from child containers to the
// leaves that hold them (leaves never move, so the index survives edits
// elsewhere; a child's position is summed from its leaf on demand).
//
// Snapshot body (after the record header; integers uleb128):
//
//   values      N, then N values in the compact KelpValue form, list order;
//               this part alone is the list's shallow value
//   peers       P, then P peer ids as u64 little-endian, in order of first
//               use walking the elements
//   id table    01 03 (one field of three columns), then three columns,
//               each a uleb128 byte length and a delta-RLE column:
//               peer_idx (u64), counter (i32), lamport - counter (i32,
//               wrapping); row i describes element i
//
// The empty list is 00 00 01 03 00 00 00. A body with fewer rows than values
// is refused: the values without ids would be lost silently.
#ifndef KELP_INTERNAL_STATE_LIST_STATE_H_
#define KELP_INTERNAL_STATE_LIST_STATE_H_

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
#include "kelp/common/debug.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/diff/seq_delta.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/state/state_event_diff.h"

namespace kelp {

struct ListElem {
  KelpValue value;  // a child container as a Container value
  IdFull id;        // of the atom that inserted it
};

// One element per leaf, never merged or split (both fatal: a list value is
// one unit); the cache counts elements.
struct ListElems : CountCacheOps<int64_t> {
  using Elem = ListElem;
  using Cache = int64_t;
  using CacheDiff = int64_t;
  static size_t rle_len(const ListElem&) { return 1; }
  static bool try_insert(ListElem&, size_t, ListElem&) { return false; }
  static bool can_merge(const ListElem&, const ListElem&) { return false; }
  static void merge_right(ListElem&, ListElem&&) { fatal("internal error: entered unreachable code"); }
  static void merge_left(ListElem&, ListElem&&) { fatal("internal error: entered unreachable code"); }
  static ListElem split(ListElem&, size_t) { fatal("internal error: entered unreachable code"); }
  static int64_t leaf_cache(const ListElem&) { return 1; }
  static std::string elem_debug(const ListElem& e);
};

class ListState {
 public:
  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(ListState&&) noexcept = default;
  ListState& operator=(ListState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  uint64_t len() const { return static_cast<uint64_t>(list_.root_cache()); }
  bool is_empty() const { return list_.is_empty(); }

  // Inserts before the element now at `index` (len() appends); an index
  // past the end is a fatal stop.
  void insert(uint64_t index, KelpValue value, IdFull id);
  // values[k] gets id's peer, counter + k and Lamport + k, at index + k.
  void insert_batch(uint64_t index, std::vector<KelpValue> values, IdFull id);
  // insert_batch of the arena's values [start, end).
  void insert_from_arena(uint64_t index, uint32_t start, uint32_t end, IdFull id, const SharedArena& arena);
  void push(KelpValue value, IdFull id);
  // Removes the element at `index` (below len(), a fatal stop otherwise).
  KelpValue delete_(uint64_t index);
  // Removes [start, end); removed child containers go to `deleted` in list
  // order when given.
  void delete_range(uint64_t start, uint64_t end, std::vector<ContainerID>* deleted);

  // None at or past the end. The pointer is valid until the next edit.
  const ListElem* get(uint64_t index) const;
  std::optional<IdFull> get_id_at(uint64_t index) const;
  bool contains_id(PeerID peer, Counter counter) const;
  // Every element in order.
  template <typename F>
  void for_each(F&& f) const {
    auto it = list_.iter();
    while (auto item = it.next()) f(*item->elem);
  }

  KelpValue get_value() const;
  std::optional<Index> get_child_index(const ContainerID& id) const;
  std::optional<uint64_t> get_child_position(const ContainerID& id) const;
  bool contains_child(const ContainerID& id) const;
  std::vector<ContainerID> get_child_containers() const;

  // Applies a calculated list diff (Retain/Insert/Delete); the mode does not
  // matter for lists. Inserted arena ranges are read from `arena`.
  void apply_diff(const Delta& diff, const SharedArena& arena);
  // The same, with the change in event form; child containers inserted are
  // registered in `arena`.
  StateEventDiff apply_diff_and_convert(const Delta& diff, const SharedArena& arena);
  // The whole list as an insert at 0.
  StateEventDiff to_diff(const SharedArena& arena) const;
  // A local insert (values in `arena`) or delete by the op whose first atom
  // is `id`; returns the child containers a delete removed. Other list ops
  // are a fatal stop.
  std::vector<ContainerID> apply_local_op(const StoredListOp& op, IdFull id, const SharedArena& arena);

  ListState clone() const;

  void encode_snapshot(std::vector<uint8_t>& out) const;
  // Part 1 as a List value and the bytes after it; DecodeError "Decode list
  // value failed".
  static Result<std::pair<KelpValue, std::span<const uint8_t>>> decode_value(std::span<const uint8_t> body);
  // Rebuilds the state from part 1's value and the rest; DecodeError for a
  // rest that is cut short or inconsistent (fewer rows than values too).
  static Result<ListState> decode_snapshot(ContainerIdx idx, const KelpValue& value, std::span<const uint8_t> rest);

 private:
  void note_child(const ListElem& e, LeafIndex leaf);

  ContainerIdx idx_;
  BTree<ListElems> list_;
  std::unordered_map<ContainerID, LeafIndex, ContainerIDHash> child_container_to_leaf_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_LIST_STATE_H_
