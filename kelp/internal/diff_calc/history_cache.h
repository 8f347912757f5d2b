// HistoryCache: the document's index of the op history of map, movable-list
// and tree containers, so that checkout and difference calculation can learn
// what a map key or list element held at a past version without replaying
// the op log.
//
// Nothing is built until a difference calculation asks; from then on every
// new change is added to the parts that exist. A map difference asks only
// the keys its replay wrote (ensure_map_keys): their entries are made
// complete from the blocks that name them, and the rest of the history
// stays unread until a whole build (ensure_built). The checkout part (maps
// and movable lists) can be freed and is rebuilt on demand; the tree part
// lives as long as the document.
//
// Entries built from ops carry only ids; a value is read from the change
// store only for the entry a query selects. `Stored` entries hold values of
// a shallow root, where no op exists any more, and belong to every version.
//
// Every operation runs under the mutex of the SharedHistoryCache that holds
// it, taken after the document's op-log lock.
#ifndef KELP_INTERNAL_DIFF_CALC_HISTORY_CACHE_H_
#define KELP_INTERNAL_DIFF_CALC_HISTORY_CACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/common/word_mutex.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/diff/map_value.h"
#include "kelp/internal/diff_calc/tree_cache_for_diff.h"
#include "kelp/internal/encoding/value_register.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/container_store.h"
#include "kelp/internal/state/movable_list_state.h"
#include "kelp/internal/state/richtext_state.h"
#include "kelp/internal/state/tree_state.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// Where an entry's value comes from: an op (read from the change store when
// needed) or a value kept from the shallow root.
struct HistoryOpSource {
  Counter counter = 0;
};
template <typename V>
struct HistoryStored {
  std::shared_ptr<const V> value;
};

struct MapHistoryEntry {
  uint32_t key = 0;  // index into CheckoutHistory::map_keys
  Lamport lamport = 0;
  PeerID peer = 0;
  std::variant<HistoryOpSource, HistoryStored<std::optional<KelpValue>>> source;

  // By key index, lamport, peer; the source takes no part.
  friend bool operator<(const MapHistoryEntry& a, const MapHistoryEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.lamport != b.lamport) return a.lamport < b.lamport;
    return a.peer < b.peer;
  }
};

// One map's entries, appended as ops arrive and ordered (MapHistoryEntry's
// order, the first of equal entries kept) when a query next reads them:
// building the cache over a whole history costs an append per op.
struct MapHistory {
  std::vector<MapHistoryEntry> entries;
  bool sorted = true;

  void add(MapHistoryEntry e);
  // The entries in order.
  const std::vector<MapHistoryEntry>& ordered();
};

// A movable list's entries are its own: a peer's op may name another
// list's element, which must not touch that list's history.
struct MoveHistoryEntry {
  ContainerIdx container;
  IdLp element;
  IdFull op;  // the op that placed the element

  // Container, element lamport, element peer, op lamport, op peer.
  friend bool operator<(const MoveHistoryEntry& a, const MoveHistoryEntry& b) {
    if (a.container != b.container) return a.container < b.container;
    if (a.element.lamport != b.element.lamport) return a.element.lamport < b.element.lamport;
    if (a.element.peer != b.element.peer) return a.element.peer < b.element.peer;
    if (a.op.lamport != b.op.lamport) return a.op.lamport < b.op.lamport;
    return a.op.peer < b.op.peer;
  }
};

struct SetHistoryEntry {
  ContainerIdx container;
  IdLp element;
  PeerID op_peer = 0;
  Lamport op_lamport = 0;
  std::variant<HistoryOpSource, HistoryStored<KelpValue>> source;

  friend bool operator<(const SetHistoryEntry& a, const SetHistoryEntry& b) {
    if (a.container != b.container) return a.container < b.container;
    if (a.element.lamport != b.element.lamport) return a.element.lamport < b.element.lamport;
    if (a.element.peer != b.element.peer) return a.element.peer < b.element.peer;
    if (a.op_lamport != b.op_lamport) return a.op_lamport < b.op_lamport;
    return a.op_peer < b.op_peer;
  }
};

struct CheckoutHistory {
  ValueRegister<InternalString> map_keys;  // position = key index
  std::unordered_map<ContainerIdx, MapHistory, ContainerIdxHash> maps;
  std::set<MoveHistoryEntry> list_moves;
  std::set<SetHistoryEntry> list_sets;
  // Every op of the change store is in (a whole build); until then only the
  // (map, key index) pairs of `covered` are complete (covered_key). New
  // changes always add their ops.
  bool complete = false;
  std::unordered_set<uint64_t> covered;

  static uint64_t covered_key(ContainerIdx map, uint32_t key) { return uint64_t{map.raw} << 32 | key; }
};

// A map's keys whose history a difference calculation is about to ask; the
// keys are borrowed for the call.
struct MapKeysWanted {
  ContainerIdx idx;
  ContainerID id;
  std::vector<const InternalString*> keys;
};

// The ops of one tree container by (lamport, peer), with their counters,
// and the tree calculator's move cache under its own mutex. Never copied or
// moved: it lives in place in the cache's map.
struct TreeOpHistory {
  struct Key {
    Lamport lamport = 0;
    PeerID peer = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  std::map<Key, std::pair<std::shared_ptr<const TreeOp>, Counter>> ops;
  WordMutex tree_for_diff_mu;
  TreeCacheForDiff tree_for_diff;
};

// The container states at the start of a trimmed history, shared with the
// document state. Whoever reads or decodes `store` holds `mu`.
struct ShallowRootState {
  WordMutex mu;
  std::shared_ptr<ShallowRootStore> store;
};

// An element of a list or movable list at the shallow root, created by an op
// of a queried span: its value, its element id (movable lists only) and the
// id of its list item.
struct ShallowListRecord {
  KelpValue value;
  std::optional<IdLp> element;
  IdFull id;
};

// A piece of a text at the shallow root created by an op of a queried span:
// a run of characters (its UTF-8 bytes, first id and length in characters)
// or a style anchor (one id, no text, and the anchor as the state holds it).
struct ShallowTextPiece {
  enum Kind : uint8_t { Chunk, Anchor };
  Kind kind = Chunk;
  ID id;
  std::string text;
  uint32_t unicode_len = 0;
  std::optional<StyleAnchor> anchor;
  Lamport lamport = 0;  // of a chunk's first character
};

// Collects, from the pieces of a text walked in text order, the parts that
// ops of one span created: each chunk cut to the span's characters, each
// style anchor whose id lies inside it. A span whose start is at or above
// its end covers (end, start], as for lists.
class ShallowTextPieces {
 public:
  explicit ShallowTextPieces(const IdSpan& span) : span_(span) {}

  // A chunk of `unicode_len` characters, `text` its UTF-8 bytes, `id` and
  // `lamport` those of its first character.
  void add_chunk(ID id, std::string_view text, uint32_t unicode_len, Lamport lamport = 0);
  void add_anchor(ID id, std::optional<StyleAnchor> anchor = std::nullopt);
  // Every chunk and anchor of `text`, in text order, either form of the
  // state (a lazy one is not built).
  void add_text(const RichtextContainerState& text);
  // The parts, ascending by the counter of their first id (equal counters
  // in text order).
  std::vector<ShallowTextPiece> take();

 private:
  IdSpan span_;
  std::vector<ShallowTextPiece> out_;
};

class HistoryCache {
 public:
  explicit HistoryCache(std::shared_ptr<ChangeStore> change_store) : change_store_(std::move(change_store)) {}
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  bool has_checkout() const { return checkout_.has_value(); }
  bool has_trees() const { return trees_.has_value(); }

  // Builds whichever part is absent (or the checkout part whole, when only
  // some keys were read) and returns the checkout part. Error: a stored
  // block that does not decode; a part it made is dropped again.
  Result<CheckoutHistory*> ensure_built();
  // Makes the entries of the wanted map keys complete, so that
  // map_key_value_at may be asked of them, reading from the change store
  // only the blocks whose tables name one of the maps and one of the keys
  // (an old block of other maps and keys stays encoded). Creates the
  // checkout part, with the shallow root's entries, when absent. Error: a
  // block it reads does not decode; the keys are then not complete.
  Result<void> ensure_map_keys(const std::vector<MapKeysWanted>& wanted);
  // Fills the requested parts that exist from the change store and the
  // shallow-root entries. Error: a stored block that does not decode.
  Result<void> build(bool for_checkout, bool for_trees);
  // Builds the tree part when absent. Error: a stored block that does not
  // decode; the part is dropped again.
  Result<void> ensure_tree_history();
  // Adds the change's ops to the parts that exist.
  void insert_by_new_change(const Change& change, bool for_checkout, bool for_trees);
  // One single-atom op of a change of `peer`, with its Lamport time.
  void insert_op(const Op& op, PeerID peer, Lamport lamport, bool for_checkout, bool for_trees);
  // The container's tree history; requires the tree part.
  TreeOpHistory* tree_history(ContainerIdx container);
  void free_checkout() { checkout_.reset(); }

  // Replaces the shallow-root state (null: a full history). Its entries
  // join the parts at their next build.
  void set_shallow_root_state(std::shared_ptr<ShallowRootState> state) { shallow_root_state_ = std::move(state); }
  const std::shared_ptr<ShallowRootState>& shallow_root_state() const { return shallow_root_state_; }

  // ---- Queries (require ensure_built; map_key_value_at, ensure_map_keys
  // of the key). They read the ops they answer with from the change store:
  // a stored block that does not decode is their error. ----
  // Every key of the map with an entry inside `version`: the newest such
  // entry's value (absent when it deletes the key), lamport and peer.
  Result<std::unordered_map<InternalString, MapValue>> map_value_at(ContainerIdx container,
                                                                    const VersionVector& version);
  // The same for one key: none when the key has no entry inside `version`.
  // One range search; what a calculator that knows the touched keys asks.
  Result<std::optional<MapValue>> map_key_value_at(ContainerIdx container, const InternalString& key,
                                                   const VersionVector& version);
  // The value and the op that gave it to a movable-list element.
  struct ElementValue {
    KelpValue value;
    PeerID peer = 0;
    Lamport lamport = 0;
  };
  // The value of `element` of the movable list `container` at `version`:
  // its newest set there, else its insert's value. None before its insert,
  // and for an id that no insert of `container` made (only a peer's crafted
  // op names one).
  Result<std::optional<ElementValue>> list_element_value_at(ContainerIdx container, IdLp element,
                                                            const VersionVector& version, const OpLog& oplog);
  // The slot `element` of the movable list `container` lives in at
  // `version`: its newest move there, else its insert; none before both,
  // and for an id that no insert of `container` made.
  Result<std::optional<IdFull>> list_element_position_at(ContainerIdx container, IdLp element,
                                                         const VersionVector& version, const OpLog& oplog);

  // ---- Queries of the shallow-root state ----
  // The elements of the list or movable list `container` at the shallow
  // root whose list item was created by an op of `span` (a span whose start
  // is at or above its end covers (end, start]), ascending by counter.
  // Empty without a shallow root or when it lacks the container.
  std::vector<ShallowListRecord> shallow_list_elements(ContainerIdx container, const IdSpan& span);
  // The slots of the movable list `container` at the shallow root, in
  // order; none without a shallow root or when it lacks the list.
  std::vector<ID> shallow_movable_list_slots(ContainerIdx container);
  // The same for the text `container`: its chunks cut to the span and its
  // style anchors inside it, ascending by the counter of their first id.
  std::vector<ShallowTextPiece> shallow_text_chunks(ContainerIdx container, const IdSpan& span);

 private:
  // The state of `container` at the shallow root, read under its lock (held
  // in `lock` while the returned pointer is used); null without a shallow
  // root or when it lacks the container.
  const ContainerState* shallow_root_state_of(ContainerIdx container, std::unique_lock<WordMutex>& lock);
  // Adds the shallow root's entries to the requested parts.
  void build_from_shallow_root(bool for_checkout, bool for_trees);
  // The moves that place a shallow root's tree nodes, into the tree part.
  void seed_tree(ContainerIdx idx, const TreeState& tree);
  // Creates the checkout part with the shallow root's map entries.
  void create_checkout();
  // The entries of a movable list's elements at the shallow root: a kept
  // value and a position each, both under the element's slot.
  void add_shallow_elements(const MovableListState& list);
  // The newest entry in [lo, hi) of one map's ordered entries inside
  // `version`.
  const MapHistoryEntry* newest_map_entry_in(std::vector<MapHistoryEntry>::const_iterator lo,
                                             std::vector<MapHistoryEntry>::const_iterator hi,
                                             const VersionVector& version) const;
  Result<std::optional<KelpValue>> map_entry_value(const MapHistoryEntry& e) const;

  std::optional<CheckoutHistory> checkout_;
  std::shared_ptr<ChangeStore> change_store_;
  std::shared_ptr<ShallowRootState> shallow_root_state_;
  std::optional<std::unordered_map<ContainerIdx, TreeOpHistory, ContainerIdxHash>> trees_;
};

// Exclusive access to the history cache while held.
struct HistoryCacheGuard {
  std::unique_lock<WordMutex> lock;
  HistoryCache* cache;
  HistoryCache* operator->() const { return cache; }
  HistoryCache& operator*() const { return *cache; }
};

// A document's history cache with its mutex, over the op log's change store.
// It is the op log's change listener, so every change the op log adds
// reaches the parts that are built. The op log must outlive it (or be
// replaced through reset first).
class SharedHistoryCache final : public ChangeListener {
 public:
  SharedHistoryCache() = default;
  explicit SharedHistoryCache(OpLog& oplog) { reset(oplog); }
  ~SharedHistoryCache() override;
  SharedHistoryCache(const SharedHistoryCache&) = delete;
  SharedHistoryCache& operator=(const SharedHistoryCache&) = delete;

  // Starts over, empty and unbuilt, on `oplog` and listens to it; a
  // document that replaces its op log calls it with the new one.
  void reset(OpLog& oplog);

  // The cache; requires reset.
  HistoryCacheGuard lock() { return HistoryCacheGuard{std::unique_lock<WordMutex>(mu_), cache_.get()}; }
  // Whether the checkout part is built.
  bool has_history_cache();
  void free_history_cache();
  // Hands the cache a shared handle on the container states at the start
  // of a trimmed history (replacing any it held): they stand for the ops the
  // history no longer has. Requires reset, which drops it.
  void set_shallow_root_store(std::shared_ptr<ShallowRootStore> store);

  void on_new_change(const Change& change) override;

 private:
  OpLog* oplog_ = nullptr;
  WordMutex mu_;
  std::unique_ptr<HistoryCache> cache_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_HISTORY_CACHE_H_
