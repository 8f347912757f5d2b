// MapState: the current state of one Map container. Every key keeps the
// entry of its last writer by (Lamport, peer); deleted keys stay as
// tombstones so that a late concurrent write is still compared against them.
//
// Snapshot body (after the record header; integers uleb128, strings a
// uleb128 byte length then UTF-8):
//
//   live entries   N, then N x (key string, value in the compact KelpValue
//                  form); this part alone is the map's shallow value
//   tombstones     D, then D key strings, ascending
//   peers          P, then P x peer id as u64 little-endian, in order of
//                  first use walking every key ascending
//   identities     for each of the N + D keys ascending (live and
//                  tombstones merged): peer index, then Lamport time
//
// The empty map is 00 00 00. Readers take part 1 in any order; this writer
// emits it in key order so equal states give equal bytes.
#ifndef KELP_INTERNAL_STATE_MAP_STATE_H_
#define KELP_INTERNAL_STATE_MAP_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/common/error.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/diff/map_delta.h"
#include "kelp/internal/diff/map_value.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/state/state_event_diff.h"

namespace kelp {

// One key as an apply step wrote it: the new entry (absent for a key that
// was removed outright by a checkout).
struct MapWrite {
  InternalString key;
  std::optional<MapValue> entry;
};

// How incoming entries meet the current ones.
enum class MapApplyRule : uint8_t {
  Overwrite,       // checkout and linear diffs: take every entry as given
  LastWriterWins,  // imports: keep a strictly greater current entry
};

// The order of map keys: byte-wise, shorter first, as InternalString's own.
// Two inline keys (every key of up to 7 bytes) compare as two words, without
// reading their text: the bytes byte-swapped rank as the text does, the
// unused ones zero, and a tie between a text and its zero-padded extension
// goes to the shorter.
struct MapKeyLess {
  using is_transparent = void;  // a long key is looked up by its text, not interned first
  bool operator()(const InternalString& a, std::string_view b) const { return a.as_str() < b; }
  bool operator()(std::string_view a, const InternalString& b) const { return a < b.as_str(); }
  // Inlined into the tree's searches: the word compare is a few
  // instructions, less than a call.
  [[gnu::always_inline]] bool operator()(const InternalString& a, const InternalString& b) const {
    const uint64_t x = a.raw_word(), y = b.raw_word();
    if ((x & 3) == 1 && (y & 3) == 1) {
      const uint64_t tx = __builtin_bswap64(x & ~uint64_t{0xff}), ty = __builtin_bswap64(y & ~uint64_t{0xff});
      if (tx != ty) return tx < ty;
      return (x & 0xf0) < (y & 0xf0);
    }
    return text_less(a, b);
  }
  [[gnu::noinline]] static bool text_less(const InternalString& a, const InternalString& b) {
    return a.as_str() < b.as_str();
  }
};

class MapState {
 public:
  using Entries = std::map<InternalString, MapValue, MapKeyLess>;

  explicit MapState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  // Entries ascending by key bytes, tombstones included.
  const Entries& entries() const { return map_; }
  // Live keys.
  size_t size() const { return size_; }
  const MapValue* get(std::string_view key) const;
  // The same for a key made already (an edit's).
  const MapValue* get_interned(const InternalString& key) const;

  // Replaces the key's entry; returns the previous one. Keeps `size` and the
  // child index current.
  std::optional<MapValue> insert(InternalString key, MapValue v);
  // Drops the key entirely (no tombstone); returns what it held.
  std::optional<MapValue> remove(const InternalString& key);

  // Applies one entry of a diff (absent = the key does not exist in the
  // target version: allowed only with `allow_removal`, else a fatal stop).
  // Returns the write, or none when LastWriterWins keeps a strictly greater
  // current entry.
  std::optional<MapWrite> apply_update(const InternalString& key, const std::optional<MapValue>& entry,
                                       MapApplyRule rule, bool allow_removal);
  // apply_update for each (key, entry) of `updated`, in its order; returns
  // the writes made.
  template <typename Range>
  std::vector<MapWrite> apply_updates(const Range& updated, MapApplyRule rule, bool allow_removal) {
    std::vector<MapWrite> out;
    for (const auto& [key, entry] : updated) {
      if (auto w = apply_update(key, entry, rule, allow_removal)) out.push_back(std::move(*w));
    }
    return out;
  }

  // Applies a calculated diff in `mode`: Checkout and Linear take every
  // entry as given; imports keep a strictly greater current entry (an equal
  // one is written again). Only a checkout may remove a key outright (a
  // fatal stop otherwise). The id-only entries are taken by the same rule.
  void apply_diff(MapDelta&& diff, DiffMode mode);
  // The same, reporting the keys written in event form (the id-only ones
  // left out); child containers set as values are registered in `arena`.
  StateEventDiff apply_diff_and_convert(MapDelta&& diff, DiffMode mode, const SharedArena& arena);
  // The whole state as a change from empty, tombstones included.
  StateEventDiff to_diff(const SharedArena& arena) const;

  // A local set (value) or delete (none) by the op with `id`; always taken,
  // since a local op carries the newest Lamport time. Returns the child
  // container the key held before, if any (the deleted containers).
  std::vector<ContainerID> apply_local_op(const InternalString& key, std::optional<KelpValue> value, IdFull id);

  // Every live key -> value; children as Container values.
  KelpValue get_value() const;
  // The whole state as writes from empty, tombstones included, key order.
  std::vector<MapWrite> to_writes() const;
  std::optional<Index> get_child_index(const ContainerID& id) const;
  bool contains_child(const ContainerID& id) const { return child_container_to_key_.count(id) != 0; }
  // Live container values, ascending by key.
  std::vector<ContainerID> get_child_containers() const;
  bool is_state_empty() const { return map_.empty(); }

  // Appends the snapshot body drawn at the top.
  void encode_snapshot(std::vector<uint8_t>& out) const;
  // Reads part 1: the map value and the bytes after it.
  // DecodeError "Decode map value failed".
  static Result<std::pair<KelpValue, std::span<const uint8_t>>> decode_value(std::span<const uint8_t> body);
  // Hands each entry of part 1 to `v` as a view into `body`, nothing kept;
  // same failure as decode_value.
  static Result<void> visit_value(std::span<const uint8_t> body, ContainerValueVisitor& v);
  // Hands each live entry to `v`.
  void visit_entries(ContainerValueVisitor& v) const;
  // Decodes the whole body in one pass, without building the map value of
  // part 1 first (the state taken for change needs none). Fails as
  // decode_value and decode_snapshot do.
  static Result<MapState> decode_body(ContainerIdx idx, std::span<const uint8_t> body);
  // Rebuilds the state from the value of part 1 and the bytes after it.
  // DecodeError "Decode map keys_with_none_value failed" for part 2, and
  // DecodeError for a later part that is cut short or inconsistent.
  static Result<MapState> decode_snapshot(ContainerIdx idx, const KelpValue& value, std::span<const uint8_t> rest);
  // Appends to `out` the body that decode_body(body), apply_diff(writes,
  // Import) and encode_snapshot give (id-only entries included), made from
  // `body` directly, without
  // the state: the entries the writes leave alone keep their bytes. A
  // removal in `writes` is a fatal stop, as in apply_diff. Fails as
  // decode_body does (`out` then holds a part).
  static Result<void> merge_into_body(std::span<const uint8_t> body, const MapDelta& writes, std::vector<uint8_t>& out);

 private:
  // The id-only entries of `diff` by `rule`.
  void apply_id_only(const MapDelta& diff, MapApplyRule rule);
  // Appends an entry whose key sorts after every key held.
  void push_back_sorted(InternalString key, MapValue v);
  // The entry at `it` (none at the end), kept as the one found last.
  const MapValue* note_found(Entries::const_iterator it) const;

  // The entry get() found last: the insert of an edit that read its key
  // first takes it without a second search. A copy or a move of the state
  // starts without one; a removal forgets it.
  struct FoundEntry {
    Entries::const_iterator it;
    bool set = false;
    FoundEntry() = default;
    FoundEntry(const FoundEntry&) {}
    FoundEntry& operator=(const FoundEntry&) {
      set = false;
      return *this;
    }
  };

  ContainerIdx idx_;
  Entries map_;
  mutable FoundEntry found_;
  size_t size_ = 0;
  std::unordered_map<ContainerID, InternalString, ContainerIDHash> child_container_to_key_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_MAP_STATE_H_
