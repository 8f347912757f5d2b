// DocState: the current state of a document: one container state per
// container (in the container store), the version those states show, and
// the answers the document asks of them: values (shallow, deep, by path),
// container paths, which containers are alive or deleted, local operations
// of the open transaction, the checks of a snapshot import, and the
// recording of applied batches for document events.
//
// Events: while recording is on, every applied batch (and every commit's
// batch) is kept in its event form; consecutive batches of one origin and
// trigger merge into one DocEvent, each container's diffs composed, its
// path resolved once. The document uses: start_recording, the operation,
// take_events, stop_recording. Recording off costs nothing: no conversion,
// no whole-state diffs, no revival.
//
// Every operation runs with the document's state lock held; the state has
// no lock of its own.
#ifndef KELP_INTERNAL_STATE_DOC_STATE_H_
#define KELP_INTERNAL_STATE_DOC_STATE_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/container_store.h"
#include "kelp/internal/state/state_config.h"
#include "kelp/internal/state/state_diff_batch.h"
#include "kelp/version/frontiers.h"

namespace kelp {

using ContainerIdSet = std::unordered_set<ContainerID, ContainerIDHash>;

// The event bookkeeping of a document state. `pending` is empty whenever
// `recording` is off; `start_version` is set whenever `pending` is not.
struct DiffRecorder {
  std::optional<Frontiers> start_version;  // where the pending batches begin
  std::vector<StateDiffBatch> pending;     // recorded, not yet an event
  std::vector<DocEvent> events;            // finished, waiting to be taken
  bool recording = false;
};

class DocState {
 public:
  DocState(SharedArena arena, StateConfig config, SharedPeer peer);
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;

  const SharedArena& arena() const { return arena_; }
  ContainerStore& store() { return store_; }
  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  void set_frontiers_one(ID id) { frontiers_.set_one(id); }
  PeerID peer_id() const { return peer_->load(); }
  // "DocState { peer: 7 }": only the peer.
  std::string debug_string() const;
  // Stores 8 fresh random bytes as the peer id (a failing source is fatal).
  void assign_random_peer_id();

  // ---- Transactions ----
  bool is_in_txn() const { return in_txn_; }
  void start_txn() { in_txn_ = true; }
  // pre_txn with the transaction's origin and trigger (Local), then opens it.
  void start_txn(const InternalString& origin, EventTrigger trigger);
  // Ends the transaction at `new_frontiers`.
  void commit_txn(Frontiers new_frontiers);
  // The same, recording the commit's batch (event-form entries) when
  // recording is on (none: an empty transaction, nothing to record).
  // Without recording the batch is dropped.
  void commit_txn(Frontiers new_frontiers, std::optional<StateDiffBatch> batch);
  // The same without a batch, at the one id `last`.
  void commit_local_txn_at(ID last) {
    in_txn_ = false;
    frontiers_.set_one(last);
  }
  // commit_local_txn_at(last) then start_txn with the empty origin and the
  // Local trigger, for a state that records no events (its start then has
  // nothing to do): the transaction stays open.
  void renew_local_txn_at(ID last) { frontiers_.set_one(last); }
  // Containers changed by the open transaction.
  const std::unordered_set<ContainerIdx, ContainerIdxHash>& changed_in_txn() const { return changed_in_txn_; }
  void clear_changed_in_txn() {
    changed_in_txn_.clear();
    last_changed_in_txn_.reset();
  }
  // Applies one local op (registering the child containers it names and
  // linking them to the op's container). `id` is the op's full id. Errors
  // from the state are returned; a record that does not decode is refused
  // before anything changed.
  Result<void> apply_local_op(const Op& op, IdFull id);
  // A text edit applied its op with `id` to the state of `container` in
  // the hold that records it: the apply_local_op of that op only notes the
  // change. Any other op coming first is a fatal stop.
  void note_applied_ahead(ContainerIdx container, IdFull id) { applied_ahead_ = AppliedAhead{container, id}; }
  // Applies an imported op that continues the version the state shows, as
  // apply_local_op does, and moves the state to `new_version`: what
  // apply_diff of the op's diff does when recording is off. Stops when a
  // transaction is open or recording is on. Error (nothing changed): the
  // container's record does not decode.
  Result<void> apply_continuing_op(const Op& op, IdFull id, Frontiers new_version);
  // Decodes the stored record of `idx`, when it has one, for change (as
  // an edit of it will): the record's decode error, if any.
  Result<void> decode_for_edit(ContainerIdx idx);

  // ---- Applying a batch of diffs (imports and checkouts) ----
  // Applies `batch` (moved in), whose entries were calculated in `mode`:
  // parents before children (by depth, computed once per entry), a
  // container the arena cannot place (no depth) skipped. When recording,
  // each entry turns into its event form, and a container the batch puts
  // into a parent is re-emitted whole one layer below it (revive), its own
  // children one layer further; the batch is then recorded. Stops when a
  // transaction is open ("apply_diff should not be called in a
  // transaction"). With recording off, an import's writes to a map that
  // holds only its record are merged into the record
  // (ContainerStore::merge_map_writes).
  //
  // A container whose stored record does not decode cannot take its part:
  // it is refused (InnerStore::refuse, every later read or edit of it
  // returns that error) and every other container's part is applied, so
  // the state always shows the batch's version and never a silent mix of
  // two. The first such error is returned.
  Result<void> apply_diff(StateDiffBatch batch, DiffMode mode);
  // apply_diff all or nothing: a stored record that does not decode is
  // returned with no state changed and nothing recorded (what was decoded
  // before it stays decoded, which changes no value; a refused container
  // is such a record).
  Result<void> apply_diff_or_nothing(StateDiffBatch batch, DiffMode mode);
  // The state moves to `new_version` without the parts of `containers`,
  // whose diff could not be calculated: each (of a kind that keeps a
  // state) is refused with `error` as apply_diff refuses one, the others
  // being the same at both versions. Nothing is recorded.
  void move_refusing(std::span<const ContainerIdx> containers, const KelpError& error, Frontiers new_version);

  // ---- Recording events ----
  // Switches recording on (pinning the start version at the current
  // frontiers); a no-op when already on.
  void start_recording();
  // Switches recording off and drops everything recorded.
  void stop_recording();
  bool is_recording() const { return recorder_.recording; }
  // Before a batch of `origin` and `trigger`: when the pending batches have
  // another origin or trigger, they become an event first.
  void pre_txn(const InternalString& origin, EventTrigger trigger);
  // Keeps a batch while recording (an empty one is dropped). A trigger
  // other than the pending one's is a fatal stop ("should call pre_txn
  // before record_diff").
  void record_diff(StateDiffBatch batch);
  // The pending batches become one DocEvent: from the start version to the
  // last batch's version, one entry per container (diffs composed, first
  // batch's origin and trigger), parents first; a container whose path no
  // longer resolves is left out.
  void convert_pending_diffs();
  // The finished events, oldest first (empty when not recording).
  std::vector<DocEvent> take_events();
  const DiffRecorder& recorder() const { return recorder_; }

  // Lower-level steps of applying one map's diff, for callers that drive
  // the states themselves: begin_apply_diff, then each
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
  bool is_deleted(ContainerIdx idx) {
    // The container edited last is the one asked again: answered inline.
    if (last_live_ == idx) return false;
    return is_deleted_memo_missed(idx);
  }
  bool is_container_reachable(const ContainerID& id);
  // Drops the memo's "alive" verdicts (after any change that may delete a
  // container); `all` drops the "deleted" ones too (a checkout may revive).
  void invalidate_deleted_memo(bool all);
  void note_changed_in_txn(ContainerIdx idx) {
    if (last_changed_in_txn_ == idx) return;
    changed_in_txn_.insert(idx);
    last_changed_in_txn_ = idx;
  }

  // ---- Values ----
  // Map: root name -> root container id. Loads every record first.
  Result<KelpValue> get_value();
  // The whole document, every child container replaced by its own value.
  // Empty roots are left out when hidden or deleted. Each container is read
  // once: one that several name (a malformed state) shares its value. Nesting
  // deeper than kMaxContainerDepth, or containers that name each other, are
  // an error.
  Result<KelpValue> get_deep_value();
  Result<KelpValue> get_container_deep_value(ContainerIdx idx);
  // The deep value with each container's identity: every container is the
  // map {"cid": "idx:{index}, id:{id}", "value": its value, children in
  // this form}. No root is left out. Decodes every state it reads (their
  // records are dropped). A container without stored state reads as the
  // plain empty value of its kind.
  Result<KelpValue> get_deep_value_with_id();
  // `id` is the caller's copy of idx's id (looked up when none).
  Result<KelpValue> get_container_deep_value_with_id(ContainerIdx idx, std::optional<ContainerID> id = std::nullopt);
  // The shallow value (children as Container values); a container without
  // stored state reads as its kind's empty value (Unknown: Null).
  Result<KelpValue> get_container_value(ContainerIdx idx);
  // Every container's shallow value handed to `v` in one pass that keeps
  // nothing (InnerStore::scan_values): containers deleted or not, in no
  // particular order.
  Result<void> scan_container_values(ContainerValueVisitor& v) { return store_.inner().scan_values(v); }
  // Every container's shallow value by the text form of its id.
  Result<KelpValue> get_all_container_value_flat();
  // The value a path of steps leads to; the first step is a root's name.
  // None when the path leads nowhere.
  Result<std::optional<KelpValue>> get_value_by_path(const std::vector<Index>& path);
  // The container's path, root first; none when it is deleted or cannot be
  // placed.
  Result<std::optional<ContainerPath>> get_path(ContainerIdx idx);

  // ---- Containers ----
  // Every container reachable from the roots (each visited once), read in
  // one scan of the store: nothing is registered or decoded.
  Result<ContainerIdSet> collect_alive_containers();
  // The same, giving each alive container that has neither a record nor a
  // state an empty one, so that a written table holds them all.
  Result<ContainerIdSet> ensure_all_alive_containers();
  bool does_container_exist(const ContainerID& id);

  // ---- Snapshots ----
  bool is_empty();
  // DecodeError "State is in txn" or "State is not empty, cannot import
  // snapshot directly".
  Result<void> can_import_snapshot();
  // After the store was filled from a snapshot image: optionally records
  // every container's children as its children in the arena, and sets the
  // frontiers. The whole step, with the states calculated from the op log,
  // is import_snapshot_state in kelp/internal/doc/snapshot_state.h.
  Result<void> import_snapshot_state(Frontiers frontiers, bool register_parents);
  // The document's slow consistency check: every non-empty container of
  // the two states must have equal values. A difference is a fatal stop
  // naming the container ("id: {}, path: {} is missing, value={}",
  // "[self!=other] id: {}, path: {}" and the differing lines, "other has
  // more states {}"). An Unknown container, which holds nothing, counts
  // with the value Null. Errors: a stored record that does not decode.
  Result<void> check_is_the_same(DocState& other);
  // A copy of this state over `arena` with a fresh random peer id.
  std::unique_ptr<DocState> fork_with_new_peer_id(SharedArena arena, StateConfig config);

  // Deepest container nesting a value read follows.
  static constexpr size_t kMaxContainerDepth = 512;

 private:
  bool is_deleted_memo_missed(ContainerIdx idx);
  // apply_continuing_op of a list insert of plain values, taken straight
  // into the list's state; false (nothing changed) for any other op.
  Result<bool> continue_scalar_list_insert(const Op& op, IdFull id);
  // One pass of the state-apply loop, the recording its parameter
  // (doc_state_apply.cc).
  class ApplyPass;

  // apply_local_op for a tree state: a node's meta map is registered and
  // linked under the tree the first time this path places the node, and a
  // move that leaves every node live keeps the deleted verdicts.
  Result<void> apply_local_tree_op(TreeState& tree, const Op& op, IdFull id);

  // One middle step of a path inside the tree `state`, from `node` (none:
  // the top level): the node it leads to, or the child container it leaves
  // the tree by (a key of the node's meta map); none when it leads nowhere.
  struct TreePathStep {
    std::optional<TreeID> node;
    std::optional<ContainerID> child;
  };
  Result<std::optional<TreePathStep>> tree_path_step(ContainerState& state, const std::optional<TreeID>& node,
                                                     const Index& step);
  // The last step of a path that ended on `node` of the tree `tree_idx`: a
  // key of its meta map, or a child (by index) or node (by id) as its meta
  // map.
  Result<std::optional<KelpValue>> tree_node_last_step(ContainerIdx tree_idx, TreeID node, const Index& last);

  // A recorded commit's tree Creates bring their nodes' meta maps (and what
  // they hold) into the batch whole.
  void revive_created_tree_nodes(StateDiffBatch& batch);

  // apply_diff's body. With `refuse_unreadable` off, a container whose
  // state cannot be read ends the batch with its error instead, part of
  // the batch applied and nothing recorded (apply_recorded_or_nothing
  // undoes it).
  Result<void> apply_entries(StateDiffBatch batch, DiffMode mode, bool refuse_unreadable);
  // apply_diff_or_nothing while recording.
  Result<void> apply_recorded_or_nothing(StateDiffBatch batch, DiffMode mode);
  // The container's wrapper and the record it gets with `writes` merged in
  // (ContainerWrapper::map_record_with); none when it has no record alone.
  Result<std::pair<ContainerWrapper*, std::optional<Bytes>>> record_with_writes(ContainerIdx idx,
                                                                                const MapDelta& writes);
  // collect_alive_containers, also listing the alive ones the store holds
  // no record or state of (and the empty roots).
  Result<ContainerIdSet> alive_from_scan(std::vector<ContainerID>& without_state);
  // The non-empty containers' values by id, for check_is_the_same.
  Result<std::unordered_map<ContainerID, std::pair<ContainerIdx, KelpValue>, ContainerIDHash>> comparable_values();
  [[noreturn]] static void fatal_wrong_diff_kind(ContainerIdx idx);

  SharedArena arena_;
  StateConfig config_;
  SharedPeer peer_;
  ContainerStore store_;
  Frontiers frontiers_;
  std::unordered_set<ContainerIdx, ContainerIdxHash> changed_in_txn_;
  // The container last entered there: edits of one container in a row
  // skip the hash.
  std::optional<ContainerIdx> last_changed_in_txn_;
  std::unordered_map<ContainerIdx, bool, ContainerIdxHash> dead_containers_cache_;
  // The container last judged live from those verdicts: edits of one
  // container in a row skip the hash. Cleared with every verdict written.
  std::optional<ContainerIdx> last_live_;
  DiffRecorder recorder_;
  struct AppliedAhead {
    ContainerIdx container;
    IdFull id;
  };
  std::optional<AppliedAhead> applied_ahead_;
  bool in_txn_ = false;
};

// A random 64-bit peer id from the system's random source.
PeerID random_peer_id();

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_DOC_STATE_H_
