// OpLog: a document's record of every change it knows, local or imported,
// with what answers questions about that history: the causal graph, the
// change store, the changes waiting for dependencies, the document's arena
// and settings.
//
// The op log and its graph hold two handles on one change store (the
// document's history cache a third). Every operation runs with the
// document's op-log lock held by the caller.
#ifndef KELP_INTERNAL_OPLOG_OP_LOG_H_
#define KELP_INTERNAL_OPLOG_OP_LOG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/dag/app_dag.h"
#include "kelp/internal/dag/causal_order_iter.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/oplog/import_journal.h"
#include "kelp/internal/oplog/pending_changes.h"
#include "kelp/internal/oplog/value_change.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// The settings cells the op log reads; the document hands in the same
// shared cells as its own configuration, so a change is seen at once.
struct OpLogSettings {
  std::shared_ptr<std::atomic<bool>> record_timestamp = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> editable_detached_mode = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int64_t>> merge_interval_in_s = std::make_shared<std::atomic<int64_t>>(1000);
};

// Told of every change the op log adds, after its causal graph has it and
// with the op-log lock held. The document's history cache listens (it lives
// with the diff calculation, above the op log).
class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  virtual void on_new_change(const Change& change) = 0;
};

class ChangesFromAncestorIter;

// The replay prepared by iter_from_common_ancestor.
struct ChangesFromAncestor;

class OpLog {
 public:
  explicit OpLog(SharedArena arena = SharedArena(), OpLogSettings config = OpLogSettings());
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  std::shared_ptr<ChangeStore> change_store;  // shared with dag and history cache
  SharedArena arena;
  OpLogSettings config;
  AppDag dag;
  PendingChanges pending_changes;
  bool importing_batch = false;
  ChangeListener* change_listener = nullptr;  // not owned; null when none listens
  // While an import runs: notes each imported change (not owned).
  ImportJournal* journal = nullptr;
  // The importer's journal, kept so that an import of a few changes
  // allocates none.
  ImportJournal import_journal;

  // The latest version: the graph's.
  const VersionVector& vv() const { return dag.vv(); }
  const Frontiers& frontiers() const { return dag.frontiers(); }

  // ---- Timestamps and the counter check ----
  // Greatest timestamp of the changes at `frontiers`, at least 0; each
  // change must be stored and decode (a state's version always does: the
  // latest changes are decoded at load, and a checkout refuses a version
  // whose changes do not).
  int64_t max_timestamp_of_frontiers(const Frontiers& frontiers) const;
  // The same, skipping ids whose change is not stored.
  int64_t max_known_timestamp_of_frontiers(const Frontiers& frontiers) const;
  // 0 unless record_timestamp; else the clock's nearest whole second.
  int64_t timestamp_now() const;
  // In detached editing, counter must continue the peer's ops in deps'
  // versions: ConcurrentOpsWithSamePeerID otherwise.
  Result<void> check_counter_against_deps(PeerID peer, Counter counter, const Frontiers& deps) const;

  // ---- Adding changes ----
  // Cuts `change` down to the part the graph does not know yet; false when
  // it knows all of it (`change` is then left as it was).
  bool trim_known_prefix(Change& change) const;
  // Refuses (decode error) a change whose Lamport time is not the one its
  // dependencies and its peer's previous op imply: replicas that raised a
  // low one would disagree on order, and the causal graph extends a node
  // only by the next time.
  // Requires every dependency to be in the graph.
  Result<void> check_change_lamport(const Change& change) const;
  // Refuses (DecodeDataCorruptionError) a change with a tree op whose node,
  // or whose new parent node, was not created in the op's causal past: a
  // peer moves, deletes and creates under only nodes it has seen created.
  // Requires every dependency to be in the graph.
  Result<void> check_tree_causality(const Change& change) const;
  // Adds a change whose dependencies are known: graph, listener, change
  // store (which takes it over). Returns the timestamp the change is stored
  // under: its own, or that of the stored change it joins.
  int64_t insert_new_change(Change&& change, bool from_local) {
    const ID last = change.last_id();
    return insert_new_change(std::move(change), from_local, last);
  }
  // The same, `last` being change.last_id() as the caller knows it. A
  // local edit's change takes its road inline: no journal, most often no
  // child container to link, and a join with the stored change before it.
  [[gnu::always_inline]] int64_t insert_new_change(Change&& change, bool from_local, ID last) {
    if (!from_local) return insert_remote_change(std::move(change), last);
    dag.handle_new_change(change, true, last);
    if (change_listener) change_listener->on_new_change(change);
    if (change.ops.size() != 1 || op_may_name_children(change.ops[0], true)) link_child_containers(change, true);
    std::optional<int64_t> joined = change_store->join_last_change(change);
    const int64_t stored = joined ? *joined : change_store->insert_change(std::move(change), true, true);
    // A local change that leaves itself the one head tells the timestamp
    // the next transaction starts from, without reading the store again.
    if (dag.frontiers().as_single() == last) dag.note_head_max_timestamp(stored, 1);
    return stored;
  }
  int64_t insert_new_change(const Change& change, bool from_local) {
    return insert_new_change(Change(change), from_local);
  }
  Result<void> import_local_change(Change change) {
    insert_new_change(std::move(change), true);
    return Result<void>();
  }
  // Stretches of the span that each lie inside one node, with their deps.
  std::vector<std::pair<IdSpan, Frontiers>> split_span_by_deps(const IdSpan& span) const;

  // ---- The committing change ----
  void set_committing_change(Change change) { committing_change_ = std::move(change); }
  std::optional<Change> take_committing_change() { return std::exchange(committing_change_, std::nullopt); }
  // The committing change's part inside `span`: `whole` when the span is
  // exactly it (borrowed, valid until it changes), else a copied `part`.
  struct CommittingPart {
    const Change* whole = nullptr;
    std::optional<Change> part;
  };
  CommittingPart committing_change_in_span(const IdSpan& span) const;

  // ---- Lookups ----
  // A lookup that reads a stored block whose changes do not decode gives
  // that decode error; the history walks built on them pass it on.
  Result<std::optional<ChangeInBlock>> change_at_or_before_lamport(PeerID peer, Lamport lamport) const {
    return change_store->change_at_or_before_lamport(peer, lamport);
  }
  Result<std::optional<ChangeInBlock>> get_change_at(ID id) const { return change_store->get_change(id); }
  Result<std::optional<ID>> idlp_to_id(IdLp id) const;
  Result<std::optional<Lamport>> get_lamport_of_id(ID id) const;
  Result<std::optional<Frontiers>> get_deps_of(ID id) const;
  size_t change_count() const { return change_store->change_count(); }
  Result<std::vector<ChangeInBlock>> iter_changes_in_span(const IdSpan& span) const {
    return change_store->iter_changes_in_span(span);
  }
  // The changes in `to` beyond `from`, newest Lamport time first (only the
  // blocks already in memory are walked).
  ReverseChangeIter iter_changes(const VersionVector& from, const VersionVector& to) const {
    return change_store->iter_changes(from, to);
  }
  // Lamport time of the last op's first atom of the change holding `id`;
  // kMaxLamport when none does.
  Result<Lamport> change_lamport_last(ID id) const;
  // Lamport time of the first op of the change holding `id`; 0 when none.
  Result<Lamport> get_lamport_at(ID id) const;
  Result<std::optional<OpInBlock>> get_op_at(ID id) const;
  // The whole change holding `id` with containers and contents by value.
  Result<std::optional<ValueChange>> get_change_by_value_at(ID id) const;

  // ---- Replay from the common ancestor ----
  ChangesFromAncestor iter_from_common_ancestor(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                                const VersionVector& to_vv, const Frontiers& to_frontiers) const;
  // The changes of `to_vv` beyond `from_vv` (which it must hold), `spans`
  // being exactly those counters, in causal order: a replay from `from_vv`
  // itself. Both versions must outlive the walk unchanged.
  ChangesFromAncestorIter iter_after(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                     const VersionVector& to_vv, const CounterSpanMap& spans) const;

  // ---- Whole-store images ----
  // Imports a change-store image into the empty store and starts the graph
  // from its version, every peer unparsed; the import's error unchanged.
  Result<void> decode_change_store(Bytes image);
  // The store as one table image at the graph's version.
  Bytes encode_change_store();
  // The history up to `frontiers` (from where a trimmed history starts) as
  // a change-store image; none when the version is not in the graph.
  std::optional<Bytes> fork_changes_up_to(const Frontiers& frontiers) const;

  void check_dag_correctness() const { dag.check_dag_correctness(); }
  struct Stats {
    size_t changes = 0, ops = 0, atom_ops = 0, dag_nodes = 0;
  };
  // Prints the four counts on standard output ("total changes: {}", "total
  // ops: {}", "total atom ops: {}", "total dag node: {}") and returns them;
  // the graph's nodes are counted parsed or not (AppDag::node_count).
  Stats debug_stats() const;

 private:
  // The steps of insert_new_change off the road of a local edit: a remote
  // change's entry in the journal (before and after the graph takes it),
  // and the parent links of the child containers the ops name.
  void journal_remote_change(const Change& change);
  void link_child_containers(const Change& change, bool from_local);
  int64_t insert_remote_change(Change&& change, ID last);
  // False for an op with no child container to link: a local tree op's
  // meta map was linked when the state applied the op; text ops never name
  // a child container, nor a map op of a plain value.
  static bool op_may_name_children(const Op& op, bool from_local) {
    if (from_local && op.content.as_tree()) return false;
    if (op.container.get_type().kind == ContainerType::Text) return false;
    const MapOpContent* m = op.content.as_map();
    return !m || (m->value && m->value->is_container());
  }

  std::optional<Change> committing_change_;
};

// One step of the replay: the change and the counters of it to replay (of
// the change's peer).
struct ReplayItem {
  ChangeInBlock change;
  Counter start = 0;
  Counter end = 0;
  // The version just before the change, computed on first call (a replay
  // whose consumer never asks walks no node's history). One vector serves
  // every step: valid until the next step.
  const VersionVector& vv() const;

  const ChangesFromAncestorIter* iter = nullptr;
};

class ChangesFromAncestorIter {
 public:
  ChangesFromAncestorIter(const OpLog& oplog, VersionVector common_vv, VersionVector merged, CausalOrderIter iter);
  // The same over two versions the caller keeps alive, unchanged, while the
  // walk lasts (no copy of them is made).
  static ChangesFromAncestorIter borrowing(const OpLog& oplog, const VersionVector& common_vv,
                                           const VersionVector& merged, CausalOrderIter iter);
  // The next step; none after the last. Error: the stored block of the
  // step's change does not decode (the walk then stops there).
  Result<std::optional<ReplayItem>> next();

 private:
  friend struct ReplayItem;
  ChangesFromAncestorIter(const OpLog& oplog, const VersionVector* common_vv, const VersionVector* merged,
                          CausalOrderIter iter);
  const VersionVector& step_vv() const;

  const OpLog* oplog_;
  std::unique_ptr<VersionVector> owned_common_, owned_merged_;  // when not borrowed
  const VersionVector* common_vv_;
  const VersionVector* merged_;
  CausalOrderIter iter_;
  std::optional<CausalStretch> current_;
  Counter position_ = 0;  // reached inside the current node; 0 at a new one
  // The last step's node and change start, for step_vv.
  std::optional<AppDagNode> step_node_;
  Counter step_change_start_ = 0;
  mutable bool vv_ready_ = false;
  mutable VersionVector vv_;
};

struct ChangesFromAncestor {
  VersionVector common_vv;
  DiffMode mode;
  ChangesFromAncestorIter iter;
};

// Seconds since the Unix epoch, halves rounded up; a clock before the epoch
// reads as 0.
int64_t get_sys_timestamp();
// The rounding rule on a millisecond count.
int64_t round_ms_to_seconds(int64_t ms);

}  // namespace kelp

#endif  // KELP_INTERNAL_OPLOG_OP_LOG_H_
