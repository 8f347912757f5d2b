// The container store: every container's state of one document state.
// Containers in use live in memory as ContainerWrappers; the others exist
// only as their records in a sorted key-value table, keyed by the binary
// form of the container id:
//
//   key                              value
//   ContainerID::to_bytes (13 bytes  the container-state record
//   normal, first byte >= 0x80 root) (container_wrapper.h)
//   "fr" (66 72)                     exported images only: the frontiers
//                                    of the state (Frontiers::encode)
//
// Loading a snapshot imports its image and decodes nothing; a record gets a
// wrapper when its container is first touched. Before a snapshot is written
// the records of changed containers are written back (flush_to_kv).
//
// Lock order: the deleted-roots lock, then the arena's tables, then the
// table's lock. No operation asks the arena while it holds the table's lock.
#ifndef KELP_INTERNAL_STATE_CONTAINER_STORE_H_
#define KELP_INTERNAL_STATE_CONTAINER_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/state/container_wrapper.h"
#include "kelp/internal/state/state_config.h"
#include "kelp/kv_store/kv_wrapper.h"
#include "kelp/version/frontiers.h"

namespace kelp {

using ContainerStates = std::unordered_map<ContainerIdx, ContainerWrapper, ContainerIdxHash>;

class InnerStore {
 public:
  // Empty: no wrappers, a new empty table, everything loaded.
  InnerStore(SharedArena arena, StateConfig config);
  InnerStore(InnerStore&&) = default;
  InnerStore(const InnerStore&) = delete;
  InnerStore& operator=(const InnerStore&) = delete;
  InnerStore& operator=(InnerStore&&) = default;

  const SharedArena& arena() const { return arena_; }
  // The wrapper, made from the stored record when needed; nullptr when the
  // container has neither. Requires a registered container.
  Result<ContainerWrapper*> get_mut(ContainerIdx idx);
  // Gives every container of `idxs` that has a stored record and no wrapper
  // its wrapper, as get_mut would one by one and in the same order, with
  // the records looked up together in key order. Stops at the first record
  // that does not decode, leaving it and the rest to get_mut (which fails
  // on it again). Requires registered containers.
  void load_many(std::span<const ContainerIdx> idxs);
  // The wrapper, made from the record or as a new empty state. Errors: a
  // record that does not decode, a container the arena cannot place, and
  // NotImplemented for a kind this build keeps no state for (kind_has_state).
  Result<ContainerWrapper*> get_or_create_mut(ContainerIdx idx, PeerID peer);
  // get_or_create_mut's state when the container's is decoded and changed
  // already (see ContainerWrapper::decoded_state_mut), without its checks;
  // else nullptr.
  ContainerState* decoded_state_mut(ContainerIdx idx) {
    ContainerWrapper* w = find(idx);
    return w != nullptr ? w->decoded_state_mut() : nullptr;
  }
  // The state for reading when the container's is decoded already (see
  // ContainerWrapper::decoded_state); else nullptr.
  const ContainerState* decoded_state(ContainerIdx idx) {
    ContainerWrapper* w = find(idx);
    return w != nullptr ? w->decoded_state() : nullptr;
  }
  // Whether the container has a wrapper or a record; a record found here
  // registers the id. A corrupt record counts as absent.
  bool contains_id(const ContainerID& id);
  // Refuses the container for good (ContainerWrapper::refuse), giving it a
  // wrapper that holds only the error when it has none that can be made.
  // Requires a registered container.
  void refuse(ContainerIdx idx, const KelpError& error);

  // Gives every stored record a wrapper (once); registers every id.
  Result<void> load_all();
  // Checks the record of every root against its key without decoding it
  // (roots' keys sort after every other container's: only the table's last
  // blocks are read): the key names a root and the record's kind byte is
  // that root's kind. DecodeError otherwise.
  Result<void> check_root_records();
  // Hands every container's shallow value to `v`: the stored records in
  // key order, then the containers that exist only in memory, then, as
  // empty, the registered roots that have no state at all, each once. A
  // container with a wrapper is read from it, any other from its record in
  // place, and table blocks are not kept: nothing is registered, decoded or
  // cached. `v` must not use the document. Errors: a key or a record that
  // does not decode.
  Result<void> scan_values(ContainerValueVisitor& v);
  bool all_loaded() const { return all_loaded_; }
  // The wrappers in memory (after load_all: every container with a state).
  ContainerStates& states() { return states_; }
  // The table is empty and every state in memory is empty.
  bool is_empty() const;

  // Writes the record of every changed wrapper into the table; an empty
  // root the user deleted has its record removed instead, and a container
  // of a kind code the key cannot hold (above 127) gets none.
  void flush_to_kv();
  // flush_to_kv, then the table's image.
  Bytes encode();
  // Imports a state image into the empty table and returns its frontiers
  // (none without the "fr" key). Installs the arena's parent resolver.
  // DecodeError "Decode Frontiers error", or the table's import error.
  Result<std::optional<Frontiers>> decode(Bytes image);
  // Imports two images (`second` wins a shared key) and gives every record
  // a wrapper, linking parents and depths in the arena. Returns the
  // frontiers under "fr" (`second`'s when both hold one), or none.
  Result<std::optional<Frontiers>> decode_images(Bytes first, Bytes second);
  // A store over `arena` with the same records, nothing in memory.
  InnerStore fork(SharedArena arena, StateConfig config);
  // A handle on a deep copy of the table.
  KvWrapper kv_clone() const { return kv_.clone(); }
  const KvWrapper& kv() const { return kv_; }

 private:
  Result<ContainerWrapper*> load_one(ContainerIdx idx);
  // The wrapper in memory, through by_index_; nullptr when none.
  ContainerWrapper* find(ContainerIdx idx) {
    uint32_t i = idx.to_index();
    if (i < by_index_.size() && by_index_[i].first == idx.raw) return by_index_[i].second;
    return nullptr;
  }
  // Inserts or replaces the wrapper of idx, keeping by_index_.
  ContainerWrapper* put(ContainerIdx idx, ContainerWrapper w);

  SharedArena arena_;
  ContainerStates states_;
  // states_ by registration index (indices are dense): one array read per
  // access instead of a hash lookup. Entries point into states_'s nodes,
  // which stay put as the map grows; a slot holds the full handle so a
  // handle of another kind never matches.
  std::vector<std::pair<uint32_t, ContainerWrapper*>> by_index_;
  // By registration index, 1 + the handle of a container that kv_ was
  // found to hold no record of (0: not looked up), so the state a batch
  // creates is not looked up again at each step. Cleared whenever kv_
  // changes.
  std::vector<uint64_t> absent_;
  bool known_absent(ContainerIdx idx) const {
    return idx.to_index() < absent_.size() && absent_[idx.to_index()] == uint64_t{idx.raw} + 1;
  }
  void mark_absent(ContainerIdx idx) {
    if (idx.to_index() >= absent_.size()) absent_.resize(idx.to_index() + 1, 0);
    absent_[idx.to_index()] = uint64_t{idx.raw} + 1;
  }
  KvWrapper kv_;
  StateConfig config_;
  bool all_loaded_ = true;  // every record of kv_ has its wrapper
};

// A shallow snapshot's root state, kept beside the document's store.
struct ShallowRootStore {
  InnerStore store;
  Frontiers frontiers;
};

class ContainerStore {
 public:
  ContainerStore(SharedArena arena, StateConfig config, SharedPeer peer);

  InnerStore& inner() { return store_; }
  const InnerStore& inner() const { return store_; }
  PeerID peer() const { return peer_->load(); }

  // The state for reading / for change; nullptr when the container has
  // neither wrapper nor record. Errors: a record that does not decode.
  // Every edit after a container's first finds its state decoded and
  // changed already: found inline, with no lookup through the record and
  // kind checks.
  Result<const ContainerState*> get_container(ContainerIdx idx);
  Result<ContainerState*> get_container_mut(ContainerIdx idx) {
    if (ContainerState* s = store_.decoded_state_mut(idx)) return s;
    return get_container_mut_slow(idx);
  }
  // The state for change, created empty when there is none.
  Result<ContainerState*> get_or_create_mut(ContainerIdx idx) {
    if (ContainerState* s = store_.decoded_state_mut(idx)) return s;
    return get_or_create_mut_slow(idx);
  }
  // The state when it is decoded and changed already (an edit's quick
  // find, as get_or_create_mut takes it); else nullptr.
  ContainerState* decoded_state_mut(ContainerIdx idx) { return store_.decoded_state_mut(idx); }
  // get_container's state when it is decoded already, without the lookup
  // through the record; else nullptr.
  const ContainerState* decoded_state(ContainerIdx idx) { return store_.decoded_state(idx); }
  // The container's wrapper, made from its record when needed; nullptr
  // when it has neither. Errors: a record whose header does not decode.
  Result<ContainerWrapper*> get_wrapper(ContainerIdx idx) { return store_.get_mut(idx); }
  // Registers the id and gives it a wrapper (from its record or empty).
  Result<void> ensure_container(const ContainerID& id);
  // The shallow value; none when the container has neither wrapper nor
  // record.
  Result<std::optional<KelpValue>> get_value(ContainerIdx idx);
  // The same, not kept in the wrapper (ContainerWrapper::take_value).
  Result<std::optional<KelpValue>> take_value(ContainerIdx idx);
  bool is_empty() const { return !shallow_root_store_ && store_.is_empty(); }
  Result<void> load_all() { return store_.load_all(); }
  Result<std::optional<Frontiers>> decode_images(Bytes first, Bytes second) {
    return store_.decode_images(std::move(first), std::move(second));
  }
  // Sets the shallow root store once (a second time is a fatal stop).
  void set_shallow_root_store(std::shared_ptr<ShallowRootStore> s);
  const std::shared_ptr<ShallowRootStore>& shallow_root_store() const { return shallow_root_store_; }
  // The same states over `arena`, with `peer`, no shallow root store.
  ContainerStore fork(SharedArena arena, SharedPeer peer, StateConfig config);

 private:
  Result<ContainerState*> get_container_mut_slow(ContainerIdx idx);
  Result<ContainerState*> get_or_create_mut_slow(ContainerIdx idx);
  SharedArena arena_;
  StateConfig config_;
  SharedPeer peer_;
  std::shared_ptr<ShallowRootStore> shallow_root_store_;
  InnerStore store_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_CONTAINER_STORE_H_
