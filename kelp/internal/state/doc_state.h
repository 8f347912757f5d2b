// DocState: the current state of a document: one container state per
// container (in the container store), the version those states show, and
// the answers the document asks of them: values (shallow, deep, by path),
// container paths, which containers are alive or deleted, local operations
// of the open transaction, and the checks of a snapshot import.
//
// Every operation runs with the document's state lock held; the state has
// no lock of its own.
#ifndef KELP_INTERNAL_STATE_DOC_STATE_H_
#define KELP_INTERNAL_STATE_DOC_STATE_H_

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/result.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/container_store.h"
#include "kelp/internal/state/index.h"
#include "kelp/internal/state/state_config.h"
#include "kelp/internal/version/frontiers.h"

namespace kelp {

using ContainerIdSet = std::unordered_set<ContainerID, ContainerIDHash>;

class DocState {
 public:
  DocState(SharedArena arena, StateConfig config, SharedPeer peer);
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;

  const SharedArena& arena() const { return arena_; }
  ContainerStore& store() { return store_; }
  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  PeerID peer_id() const { return peer_->load(); }
  // Stores 8 fresh random bytes as the peer id (a failing source is fatal).
  void assign_random_peer_id();

  // ---- Transactions ----
  bool is_in_txn() const { return in_txn_; }
  void start_txn() { in_txn_ = true; }
  // Ends the transaction at `new_frontiers`.
  void commit_txn(Frontiers new_frontiers);
  // Containers changed by the open transaction.
  const std::unordered_set<ContainerIdx, ContainerIdxHash>& changed_in_txn() const { return changed_in_txn_; }
  void clear_changed_in_txn() { changed_in_txn_.clear(); }
  // Applies one local op (registering the child containers it names and
  // linking them to the op's container). `id` is the op's full id. Errors
  // from the state (or a record that does not decode) are returned; the
  // registrations stay.
  Result<void> apply_local_op(const Op& op, IdFull id);

  // ---- Applying a batch of diffs (imports and checkouts) ----
  // The document applies a batch as: begin_apply_diff, then each
  // container's diff in apply_order, then end_apply_diff.
  //
  // Stops when a transaction is open ("apply_diff should not be called in
  // a transaction"). Drops every memoised deleted verdict: a batch may
  // revive a container as well as delete one.
  void begin_apply_diff();
  // Positions into `containers` in the order their diffs apply: by depth,
  // parents before children (depth computed once per entry), equal depths
  // in input order. A container whose depth cannot be known (dangling, or
  // deleted before a shallow start) is left out.
  std::vector<size_t> apply_order(std::span<const ContainerIdx> containers) const;
  // Applies the entries of one map's diff, given as (key, optional entry)
  // pairs; returns the writes made. `allow_removal` only for checkouts.
  template <typename Range>
  Result<std::vector<MapWrite>> apply_map_diff(ContainerIdx idx, const Range& updated, MapApplyRule rule,
                                               bool allow_removal) {
    auto state = store_.get_or_create_mut(idx);
    if (!state) return std::move(state).error();
    auto map = (*state)->as_map();
    if (!map) fatal_wrong_diff_kind(idx);
    return (*map)->apply_updates(updated, rule, allow_removal);
  }
  // The state now shows `new_version`.
  void end_apply_diff(Frontiers new_version) { frontiers_ = std::move(new_version); }

  // ---- Deleted and reachable containers ----
  // Deleted: no longer reachable from a root through parents that contain
  // it. Memoised until containers change (invalidate_alive_verdicts).
  bool is_deleted(ContainerIdx idx);
  bool is_container_reachable(const ContainerID& id);
  // Drops the memo's "alive" verdicts (after any change that may delete a
  // container); `all` drops the "deleted" ones too (a checkout may revive).
  void invalidate_deleted_memo(bool all);

  // ---- Values ----
  // Map: root name -> root container id. Loads every record first.
  Result<KelpValue> get_value();
  // The whole document, every child container replaced by its own value.
  // Empty roots are left out when hidden or deleted. Nesting deeper than
  // kMaxContainerDepth, or parent links that form a cycle, are an error.
  Result<KelpValue> get_deep_value();
  Result<KelpValue> get_container_deep_value(ContainerIdx idx);
  // The shallow value (children as Container values); a container without
  // stored state reads as its kind's empty value (Unknown: Null).
  Result<KelpValue> get_container_value(ContainerIdx idx);
  // Every container's shallow value by the text form of its id.
  Result<KelpValue> get_all_container_value_flat();
  // The value a path of steps leads to; the first step is a root's name.
  // None when the path leads nowhere.
  Result<std::optional<KelpValue>> get_value_by_path(const std::vector<Index>& path);
  // The container's path, root first; none when it is deleted or cannot be
  // placed.
  Result<std::optional<ContainerPath>> get_path(ContainerIdx idx);

  // ---- Containers ----
  // Every container reachable from the roots (each visited once).
  Result<ContainerIdSet> collect_alive_containers();
  // The same, giving each a wrapper.
  Result<ContainerIdSet> ensure_all_alive_containers();
  bool does_container_exist(const ContainerID& id);

  // ---- Snapshots ----
  bool is_empty();
  // DecodeError "State is in txn" or "State is not empty, cannot import
  // snapshot directly".
  Result<void> can_import_snapshot();
  // After the store was filled from a snapshot image: optionally records
  // every container's children as its children in the arena, and sets the
  // frontiers.
  Result<void> import_snapshot_state(Frontiers frontiers, bool register_parents);
  // A copy of this state over `arena` with a fresh random peer id.
  std::unique_ptr<DocState> fork_with_new_peer_id(SharedArena arena, StateConfig config);

  // Deepest container nesting a value read follows.
  static constexpr size_t kMaxContainerDepth = 512;

 private:
  Result<KelpValue> deep_value_at(ContainerIdx idx, size_t depth);
  [[noreturn]] static void fatal_wrong_diff_kind(ContainerIdx idx);

  SharedArena arena_;
  StateConfig config_;
  SharedPeer peer_;
  ContainerStore store_;
  Frontiers frontiers_;
  std::unordered_set<ContainerIdx, ContainerIdxHash> changed_in_txn_;
  std::unordered_map<ContainerIdx, bool, ContainerIdxHash> dead_containers_cache_;
  bool in_txn_ = false;
};

// A random 64-bit peer id from the system's random source.
PeerID random_peer_id();

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_DOC_STATE_H_
