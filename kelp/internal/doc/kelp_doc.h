// KelpDocImpl: the engine's document as its own parts use it (transactions,
// handlers, codecs); programs that embed the engine hold the public KelpDoc
// (kelp/api/kelp_doc.h) over it. It owns the op log, the state, the arena,
// the settings and the transaction slot; it groups local edits into
// transactions, commits them as changes, and imports and exports snapshots
// and update bundles.
//
// A KelpDocImpl is a counted handle over one shared record (DocInner):
// copying shares the document. Attached container handles hold handles too; a
// transaction and the state only weak references. When the last handle goes,
// the open transaction is committed first.
//
// Locks, per document, always taken in this order by a thread (each kind at
// most once): 1 transaction slot, 2 op log, 3 state, 4 diff calculator. No
// subscriber callback runs while the op log or the state is locked.
//
// Auto-commit: every document the application uses runs with auto-commit on,
// so one transaction is always open; commits open the next one. Whole-
// document operations (import, export) commit it first, keep the slot locked
// and empty while they work, then renew it.
#ifndef KELP_INTERNAL_DOC_KELP_DOC_H_
#define KELP_INTERNAL_DOC_KELP_DOC_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/ancestor_walk_error.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/common/cursor.h"
#include "kelp/common/cursor_position_error.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change_summary.h"
#include "kelp/internal/change/commit_options.h"
#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/doc/configure.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/doc/doc_analysis.h"
#include "kelp/internal/doc/event_hint.h"
#include "kelp/internal/doc/pre_commit.h"
#include "kelp/internal/doc/transaction.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/doc_subscribers.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/observer.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/lock/kelp_mutex.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/oplog/pending_changes.h"
#include "kelp/internal/state/doc_state.h"
#include "kelp/internal/utils/subscription/subscription.h"
#include "kelp/kv_store/bytes.h"
#include "kelp/version/export_mode.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/im_version_vector.h"
#include "kelp/version/import_status.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class MapHandler;          // kelp/internal/handler
class ListHandler;         // kelp/internal/handler
class MovableListHandler;  // kelp/internal/handler
class TextHandler;         // kelp/internal/handler
class TreeHandler;         // kelp/internal/handler
class ValueOrHandler;      // kelp/internal/handler
class CommitOnRelease;     // commit_on_release.h

using TxnSlot = std::optional<Transaction>;
using TxnSlotGuard = KelpMutexGuard<TxnSlot>;
using OpLogGuard = KelpMutexGuard<std::unique_ptr<OpLog>>;
using StateGuard = KelpMutexGuard<std::unique_ptr<DocState>>;
// The op log and the state taken together (`first()`, `second()`), for the
// edit and commit paths that always take both.
using OpLogStateGuard = KelpMutexPairGuard<std::unique_ptr<OpLog>, std::unique_ptr<DocState>>;
// The slot, the op log and the state taken together, for the commit.
using TxnOpLogStateGuard = KelpMutexTripleGuard<TxnSlot, std::unique_ptr<OpLog>, std::unique_ptr<DocState>>;

using LocalUpdateCallback = std::function<bool(const std::vector<uint8_t>&)>;
using PeerIdCallback = std::function<bool(const ID&)>;
using FirstCommitCallback = std::function<bool(const NewPeerNotice&)>;

// The shared record. Fields in construction order; see kelp_doc.cc.
struct DocInner {
  DocInner();
  DocInner(const DocInner&) = delete;
  DocInner& operator=(const DocInner&) = delete;

  SharedArena arena;
  Configure config;
  std::shared_ptr<LockGroup> lock_group;
  SharedPeer peer;
  KelpMutex<std::unique_ptr<OpLog>> oplog;     // kind 2
  SharedHistoryCache history;                  // over the op log; its own mutex, after kind 2
  KelpMutex<std::unique_ptr<DocState>> state;  // kind 3
  std::shared_ptr<Observer> observer;
  KelpMutex<std::unique_ptr<DiffCalculator>> diff_calculator;  // kind 4
  LocalUpdateSubscribers local_update_subs;
  PeerIdSubscribers peer_id_change_subs;
  FirstCommitSubscribers first_commit_from_peer_subs;
  PreCommitSubs pre_commit_subs;
  std::atomic<bool> auto_commit{false};
  // Whether the last commit found the state recording events: the next
  // then goes the plain way at once rather than trying to renew in place.
  std::atomic<bool> commit_recorded{false};
  std::atomic<bool> detached{false};
  // Last: destroyed first, while the rest of the record still stands.
  KelpMutex<TxnSlot> txn;  // kind 1
};

class KelpDocImpl {
 public:
  // ---- Construction ----
  // An empty document: random peer id, default settings, auto-commit off.
  static KelpDocImpl create();
  // create() with auto-commit on.
  static KelpDocImpl new_public();
  // A new document loaded from a snapshot blob (mode 3; mode 2 is refused
  // with ImportUnsupportedEncodingMode, any other with DecodeError "Invalid
  // encode mode"). Auto-commit stays off.
  static Result<KelpDocImpl> from_snapshot(std::span<const uint8_t> bytes);
  // The same over a blob already held in a shared byte string: the document
  // keeps sharing it rather than copying a large base file.
  static Result<KelpDocImpl> from_snapshot(Bytes blob);
  // from_snapshot with auto-commit on.
  static Result<KelpDocImpl> from_snapshot_public(std::span<const uint8_t> bytes);
  static Result<KelpDocImpl> from_snapshot_public(Bytes blob);

  KelpDocImpl(const KelpDocImpl&) = default;
  KelpDocImpl& operator=(const KelpDocImpl&) = default;
  KelpDocImpl(KelpDocImpl&&) noexcept = default;
  KelpDocImpl& operator=(KelpDocImpl&&) noexcept = default;
  // The last handle commits the open transaction before the record goes.
  ~KelpDocImpl();

  // Whether both handles share one record.
  bool same_doc(const KelpDocImpl& other) const { return inner_ == other.inner_; }

  // ---- Peer id and mode ----
  PeerID peer_id() const;
  // Refuses PeerID::MAX (InvalidPeerID); with auto-commit off and a
  // transaction open, TransactionError "Cannot change peer id during
  // transaction". With auto-commit on, an open transaction is committed
  // under the old peer first. Then tells peer-id subscribers the next ID.
  Result<void> set_peer_id(PeerID peer);
  void renew_peer_id();
  // Not detached, or detached editing allowed. Takes no lock.
  bool can_edit() const { return !is_detached() || inner_->config.editable_detached_mode(); }
  bool is_detached() const { return inner_->detached.load(); }
  void set_detached(bool detached) { inner_->detached.store(detached); }
  bool is_auto_commit() const { return inner_->auto_commit.load(); }
  const Configure& config() const { return inner_->config; }
  const SharedArena& arena() const { return inner_->arena; }

  // ---- Transactions ----
  // A new transaction (not put in the slot); TransactionError when the
  // document cannot be edited.
  Result<Transaction> begin_transaction(std::string_view origin);
  // The same made in the empty `slot` with no origin; the caller checked
  // that the document can be edited.
  Transaction& begin_in_slot(std::optional<Transaction>& slot);
  // Auto-commit on, and a transaction opened when the slot is empty and the
  // document can be edited.
  void start_auto_commit();
  // The commit protocol: returns the options to carry and, unless the slot
  // was renewed at once (options.begin_next_txn), the still-locked slot.
  std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> commit_txn(CommitOptions options,
                                                                                  bool preserve_on_renew);
  // Commits with default options and keeps the slot locked and empty.
  std::pair<std::optional<CommitOptions>, TxnSlotGuard> commit_then_stop();
  // The locked slot. When its transaction is its peer's first, the slot is
  // released while the first-commit notice goes out, then taken again.
  TxnSlotGuard slot_after_first_commit_notice();
  // Commits and opens the next transaction inside the same slot lock; an
  // empty transaction's settings are not carried.
  void commit_then_renew();
  // commit_then_stop, then renew with the carried options in the slot it
  // keeps locked.
  void commit();
  // commit_txn with `options` and preserve_on_renew false.
  std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> commit_with(CommitOptions options);
  // Opens the next transaction when auto-commit is on and the document can
  // be edited, applying `options` to it.
  void renew_txn_if_auto_commit(std::optional<CommitOptions> options);
  // The same under a slot guard the caller holds; releases it.
  void renew_txn_after_commit(std::optional<CommitOptions> options, TxnSlotGuard guard);
  // commit_then_stop and renew_txn_if_auto_commit around an import or an
  // export. An open transaction without ops whose commit would deliver no
  // event is only closed and kept aside, then opened again at the version
  // the document has by then, as a renewed one with its carried options
  // would be, without the slot's commit and renewal.
  struct PausedTxn {
    std::optional<CommitOptions> carried;
    std::optional<Transaction> kept;
  };
  std::pair<PausedTxn, TxnSlotGuard> pause_txn();
  // After the slot guard of pause_txn is released.
  void resume_txn(PausedTxn&& paused);
  // The slot guard, when it holds a transaction that pause_txn would keep
  // and resume_txn open again as it was (no ops, no event waiting, the
  // document editable): what only reads the op log can run under it as is.
  std::optional<TxnSlotGuard> hold_untouched_txn();
  // Next-commit settings of the open transaction; nothing with an empty slot.
  void set_next_commit_origin(std::string_view origin);
  void set_next_commit_message(std::string_view message);  // empty clears
  void set_next_commit_timestamp(int64_t timestamp);
  void set_next_commit_options(const CommitOptions& options);
  // Fills only what the open transaction has not got (origin, message,
  // timestamp); nothing with an empty slot.
  void set_next_commit_defaults(const CommitOptions& options);
  void clear_next_commit_options();
  // Op units in the open transaction; 0 with an empty slot.
  uint32_t get_pending_txn_len();

  // For handlers: runs f(Transaction&) on the open transaction under the
  // slot lock, beginning one through start_auto_commit when none is open;
  // AutoCommitNotStarted when the document cannot be edited. Returns f's
  // Result. f must not take the slot again.
  template <typename F>
  auto with_txn(F&& f) -> std::invoke_result_t<F, Transaction&> {
    using R = std::invoke_result_t<F, Transaction&>;
    for (;;) {
      {
        // Taken in place and held for f: the guard is never moved.
        TxnSlotGuard slot = inner_->txn.lock();
        if (*slot) return std::forward<F>(f)(**slot);
        if (!can_edit()) return R(KelpError::AutoCommitNotStarted());
      }
      start_auto_commit();
    }
  }
  // The same with the op log and the state locked together with the slot
  // in one acquisition, for an edit that goes straight to recording:
  // f(Transaction&, OpLog&, DocState&) must take none of the three again.
  template <typename F>
  auto with_txn_held(F&& f) -> std::invoke_result_t<F, Transaction&, OpLog&, DocState&> {
    using R = std::invoke_result_t<F, Transaction&, OpLog&, DocState&>;
    for (;;) {
      {
        TxnOpLogStateGuard all(inner_->txn, inner_->oplog, inner_->state);
        if (all.first()) return std::forward<F>(f)(*all.first(), *all.second(), *all.third());
        if (!can_edit()) return R(KelpError::AutoCommitNotStarted());
      }
      start_auto_commit();
    }
  }
  // For handlers: runs f(DocState&) under the state lock.
  template <typename F>
  auto with_state(F&& f) -> std::invoke_result_t<F, DocState&> {
    StateGuard g = inner_->state.lock();
    return std::forward<F>(f)(**g);
  }

  // ---- Queries ----
  VersionVector oplog_vv() const;
  // oplog_vv().end_of(peer), without the copy.
  Counter oplog_counter_end(PeerID peer) const;
  Frontiers oplog_frontiers() const;
  Frontiers state_frontiers() const;
  ImVersionVector shallow_since_vv() const;
  Frontiers shallow_since_frontiers() const;
  // Greatest timestamp of the changes at the state's frontiers; 0 if none.
  int64_t state_timestamp() const;
  // Any root id; a normal id the arena places or the state's store holds.
  bool has_container(const ContainerID& id) const;
  // The attached handle of the root map `root_name`.
  MapHandler get_map(std::string_view root_name) const;
  // The attached handle of the root list `root_name`.
  ListHandler get_list(std::string_view root_name) const;
  // The attached handle of the root tree `root_name`.
  TreeHandler get_tree(std::string_view root_name) const;
  // The attached handle of the root movable list `root_name`.
  MovableListHandler get_movable_list(std::string_view root_name) const;
  // The attached handle of the root text `root_name`.
  TextHandler get_text(std::string_view root_name) const;
  // The attached handle of container `id`, which the document must hold
  // (has_container) and which must be of the kind; fatal stops otherwise.
  TextHandler get_text(const ContainerID& id) const;
  ListHandler get_list(const ContainerID& id) const;
  MovableListHandler get_movable_list(const ContainerID& id) const;
  // Root name -> deep value of every root container. A stored record that
  // does not decode stops the program; try_get_deep_value returns it.
  KelpValue get_deep_value() const;
  Result<KelpValue> try_get_deep_value() const;
  // Every container's shallow value handed to `visitor` in one pass that
  // copies and keeps nothing (container_value_visitor.h): the way to read a
  // whole large document when only some of it is kept. Containers come in
  // no particular order, reachable or not; `visitor` must not use the
  // document. Errors: a stored record that does not decode.
  Result<void> scan_container_values(ContainerValueVisitor& visitor) const;
  std::optional<ContainerPath> get_path_to_container(const ContainerID& id) const;
  // Empties root container `id` in the open transaction and records it as
  // deleted; a normal id does nothing. A clear that fails is reported on
  // standard error ("Failed to clear handler: {}") and nothing is recorded.
  void delete_root_container(const ContainerID& id);
  size_t len_changes() const;
  // Changes imported but held back until the changes they depend on
  // arrive: how many, and per peer the counters they span.
  size_t pending_change_count() const;
  CounterSpanMap pending_change_spans() const;

  // ---- Events and notifications ----
  // Container events; switches the state's event recording on.
  Subscription subscribe(const ContainerID& id, EventCallback callback);
  Subscription subscribe_all(EventCallback callback);
  Subscription subscribe_local_update(LocalUpdateCallback callback);
  Subscription subscribe_peer_id_change(PeerIdCallback callback);
  Subscription subscribe_first_commit_from_peer(FirstCommitCallback callback);
  Subscription subscribe_pre_commit(PreCommitCallback callback);
  // The container-event callbacks of either kind; none while an event is
  // being delivered.
  std::optional<size_t> event_subscriber_count() const { return inner_->observer->subscriber_count(); }
  // The events the state recorded and has not delivered, taken out.
  std::vector<DocEvent> take_state_events();
  // Delivers them to the observer, with no document lock held.
  void emit_events();

  // ---- Import (import.cc) and export ----
  // When the state of an attached document catches up with the changes an
  // import brought (import, import_batch, import_each, and
  // checkout_to_latest alike), it follows catch_up_state: a container
  // whose stored record does not decode, or (not a map) whose diff cannot
  // be computed because a stored block of its history does not decode, is
  // refused (every later read or edit of it returns that error, and a
  // snapshot cannot be exported) while every other container takes the
  // new writes and the state shows the op log's version. The import then
  // returns that error although its changes stay in the op log. The state
  // never shows an older version than the document's history while
  // attached: should it not move at all, the document is left detached at
  // the version it shows.
  //
  // Commits, imports (import_bytes with the empty origin), renews.
  Result<ImportStatus> import(std::span<const uint8_t> bytes);
  // The core; the caller holds the slot with no transaction in it, or
  // with `resume` in it, paused for the import (see import_changes).
  Result<ImportStatus> import_bytes(std::span<const uint8_t> bytes, std::string_view origin,
                                    Transaction* resume = nullptr);
  // Several blobs, one state catch-up and one delivery of events at the end.
  // Error: the last blob that failed, else the catch-up's.
  Result<ImportStatus> import_batch(std::span<const std::vector<uint8_t>> blobs);
  // Imports blobs in order, as `import` of each one after another would,
  // and returns each blob's own outcome in that order. `next` gives the
  // next blob, or none after the last; its bytes need to stay valid only
  // until the next call, and it must not use this document. The update
  // bundles go into the op log one by one and the state catches up once,
  // at the end (and before a blob of another mode): the state that
  // results is the same, since a map key takes its newest write either
  // way. When that one catch-up would meet a stored record that does not
  // decode, the state catches up blob by blob instead, so each blob whose
  // own catch-up fails gets that error, as it would one by one (the
  // container it meets is refused). Recording events, or detached, the
  // blobs are imported one by one.
  using NextBlob = std::function<std::optional<std::span<const uint8_t>>()>;
  std::vector<Result<ImportStatus>> import_each(const NextBlob& next);
  // The same over a list.
  std::vector<Result<ImportStatus>> import_each(std::span<const std::span<const uint8_t>> blobs);
  // Everything `other` has that this document lacks.
  Result<ImportStatus> import_from_doc(const KelpDocImpl& other);
  // Commits, imports the changes of a JSON change document as `import` does
  // an update bundle, renews. Errors: the reader's (DecodeError with the
  // position), the import's (json_schema/json_change_import.h); the
  // document is unchanged after either.
  Result<ImportStatus> import_json_updates(std::string_view json);
  Result<ImportStatus> import_json_updates(JsonSchema schema);
  // Commits, writes the blob the mode asks for, renews.
  Result<std::vector<uint8_t>, KelpEncodeError> export_(const ExportMode& mode);
  Result<std::vector<uint8_t>, KelpEncodeError> export_public(const ExportMode& mode) { return export_(mode); }

  // ---- The JSON form of changes and history queries (history.cc) ----
  // Commits and holds the transaction slot, then writes the changes in
  // `end` beyond `start` (json_changes_between: with a peer table when
  // `peer_compression`), a shallow document's start raised first to where
  // its history starts; renews. Error: a stored block that does not decode.
  Result<JsonSchema> changes_to_json(const VersionVector& start, const VersionVector& end, bool peer_compression);
  // The stored changes of `span` cut to it (json_changes_in_id_span), then
  // the part inside it of the change a commit is building, which a
  // pre-commit callback sees before it is stored. No commit is made.
  Result<std::vector<JsonChange>> span_to_json(const IdSpan& span) const;
  // The open transaction's ops as one change (id: the peer and the first
  // op's counter; the start frontiers as dependencies; the start Lamport
  // time; the commit message; its timestamp, else the one the commit would
  // take now), as a document of schema version 1 whose start version is the
  // change's dependencies; none without an open transaction holding ops.
  std::optional<JsonSchema> pending_ops_as_json();
  // Commits, then hands `visitor` the summary of the change holding each of
  // `ids` and of their ancestors, latest last Lamport time first (then the
  // greater peer), each ancestor once, until `visitor` returns true; it runs
  // with no lock held. Renews on every exit. Errors, before any visit: the
  // first id the document does not hold (MissingId), or one before a
  // shallow history's start (BeforeShallowStart).
  using AncestorVisitor = std::function<bool(ChangeSummary)>;
  Result<void, AncestorWalkError> walk_change_ancestors(std::span<const ID> ids, const AncestorVisitor& visitor);
  // Commits and holds the slot; the containers the ops of counters
  // [id.counter, id.counter + len) of id's peer act on, the end summed in 64
  // bits and held to what the document has of the peer; renews. Error: a
  // stored block that does not decode.
  Result<std::unordered_set<ContainerID>> containers_changed_in_span(ID id, int64_t len);

  // ---- Version moves (checkout.cc) ----
  // Moves the state to `target` by one diff batch of origin and trigger
  // "checkout", emitting nothing, committing nothing; the document becomes
  // detached when the state moved. The caller holds the slot (a fatal stop
  // otherwise). `to_shrink_frontiers` first reduces the target to its
  // smallest form. All or nothing, with or without events recorded (they
  // are built once the whole move is made). Errors, with nothing changed:
  // SwitchToVersionBeforeShallowRoot, FrontiersNotFound(id), NotFoundError;
  // the decode error of a stored block the move reads (the target's own
  // changes, the history between the versions) or of a stored record of a
  // state it changes.
  Result<void> _checkout_without_emitting(const Frontiers& target, bool to_shrink_frontiers);
  // Commits, moves (target shrunk), delivers the move's events, then opens
  // the next transaction only when the document may be edited: attached,
  // or detached editing on (then under a fresh peer id). On failure nothing
  // moves and no transaction is open.
  Result<void> checkout(const Frontiers& target);
  // Commits, returns a detached document to the op log's latest version and
  // attaches it, renews the transaction. The move is a catch-up (see
  // import): a container it cannot move is refused and its error returned,
  // the document attached. Only when not even the containers to refuse can
  // be told (a stored block between the versions does not decode) is the
  // error returned with nothing moved, the document still detached.
  Result<void> checkout_to_latest();
  // The same move for a caller that holds the slot.
  Result<void> checkout_to_latest_without_commit();
  // ---- Differences between versions (version_diff.cc) ----
  // KelpDoc::diff: what turns the content at `from` into the content at
  // `to`, as a batch of event diffs, computed by moving the state there and
  // back with the recorder on. Nothing is emitted; the state, the mode
  // (attached with a renewed transaction, or detached) and the recorder end
  // as they were. Errors, before anything is committed or moved:
  // FrontiersNotFound(id) for an id the op log lacks,
  // SwitchToVersionBeforeShallowRoot for a version before a shallow start;
  // the error of a move that fails (a stored block that does not decode),
  // after the state is moved back and everything restored.
  Result<DiffBatch> diff(const Frontiers& from, const Frontiers& to);
  // The same two moves for a caller that holds the slot with the recorder
  // off and moves the state back itself; the recorder is off again after.
  Result<DiffBatch> diff_between(const Frontiers& from, const Frontiers& to, bool to_shrink_frontiers);
  // What diff_between(from, to) gives, computed from the op log alone at a
  // cost bounded by the ops between the two versions and where they meet
  // (one op read off directly), the state left where it is; none where that
  // cannot be told so (then diff_between is the way). Serves a diff of one
  // root text that has held no style anchor. Requires two versions that
  // this document's state has shown, as the ends of an undo piece are; the
  // caller holds the slot.
  std::optional<DiffBatch> diff_from_oplog(const Frontiers& from, const Frontiers& to);
  // The way back over one op of a text in event positions: at `pos`, `del`
  // characters go or `insert` comes back.
  struct TextEditBack {
    ContainerID text;
    uint64_t pos = 0;
    uint64_t del = 0;
    std::string insert;
  };
  // What diff_from_oplog(from, to) gives where the versions hold one text
  // op between them, as that one edit; none otherwise.
  std::optional<TextEditBack> text_edit_from_oplog(const Frontiers& from, const Frontiers& to);
  // ---- Diffs applied as local edits (handler/doc_apply_diff.cc) ----
  // KelpDoc::apply_diff: each container's diff of `batch`, in order,
  // replayed through its attached handler (Handler::apply_diff) into the
  // open transaction; ids are followed through `remap`, which the handlers
  // extend. With `skip_unreachable`, a container no longer reachable from a
  // root (and not reached through the remap) is left alone. Errors:
  // EditWhenDetached before anything; ContainersNotFound for the normal
  // containers the document lacks (all of them, once the rest is applied),
  // or at once for one that has_container denies; otherwise the last
  // handler's error. Edits made stay in the transaction.
  Result<void> apply_diff(DiffBatch batch, ContainerRemap& remap, bool skip_unreachable);
  // KelpDoc::revert_to: the content of `target` by new local edits of the
  // open transaction (not committed here): apply_diff of diff(the state's
  // version, target).
  Result<void> revert_to(const Frontiers& target);
  // KelpDoc::apply_undo_span: reverts the effect of this peer's `span`
  // while keeping every later change. Each piece of the span between
  // causal-graph nodes is inverted against its own dependencies, the
  // inverses combined, and the result rebased over what came after (`base`
  // when given, else computed up to the state's version); the inverse of
  // the last piece goes to `before_last_transform` first when given (with
  // the slot held: it must not edit the document; none for nothing to
  // rebase). The result is applied as edits
  // of a new transaction (unreachable containers skipped) that the returned
  // guard commits with origin "undo". Errors: EditWhenDetached;
  // UndoInvalidIdSpan(last id) for a span past the op log (the open
  // transaction committed and a new one begun); a move that fails (the
  // state back at its version, nothing applied); an apply that fails (what
  // was applied committed with origin "undo", the error returned). With
  // `unwatched` (the caller's is the only event subscriber and it ignores
  // this step's event) the step records no events: recording, when it was
  // on, starts again once the guard has committed.
  Result<CommitOnRelease> apply_undo_span(const IdSpan& span, ContainerRemap& remap, std::optional<DiffBatch> base,
                                          const std::function<void(const DiffBatch&)>& before_last_transform,
                                          bool unwatched = false);
  // Detached editing: a detached document accepts edits, each move giving
  // it a fresh peer id so its edits fork off as a new peer. Turning it on
  // while detached renews the peer and opens a transaction.
  void set_detached_editing(bool enable);
  bool is_detached_editing_enabled() const { return inner_->config.editable_detached_mode(); }

  // ---- Fork (fork.cc) ----
  // An independent copy at the state's version, with its own random peer
  // id and this document's settings (not its deleted roots or hiding). A
  // detached document is forked at its state's version (fork_at). Error:
  // the export's (stored data it reads does not decode).
  Result<KelpDocImpl, KelpEncodeError> fork();
  // A copy holding the history up to `version`, attached there. Error: the
  // dated snapshot's, so FrontiersNotFound for a version the document does
  // not hold and for any version of a document whose history is shallow.
  Result<KelpDocImpl, KelpEncodeError> fork_at(const Frontiers& version);
  // fork_at with auto-commit on.
  Result<KelpDocImpl, KelpEncodeError> fork_at_public(const Frontiers& version);
  // Copies `source`'s timestamp recording, merge interval and detached
  // editing onto this document; its deleted roots and hiding stay.
  void set_config(const Configure& source);
  void set_hide_empty_root_containers(bool hide) { inner_->config.set_hide_empty_root_containers(hide); }
  // The configuration of text style keys the style table does not name
  // (none: such keys have none).
  void set_default_text_style(std::optional<StyleConfig> style) { inner_->config.set_default_text_style(style); }

  // ---- Lookup by path (kelp/internal/handler/path_lookup.cc) ----
  // What a path of steps from a root leads to in the current state: none,
  // a plain value, or the attached handle of the container found. The first
  // step names the root.
  std::optional<ValueOrHandler> value_at_path(const std::vector<Index>& path) const;
  // The same for a text of steps split at "/": a piece of digits that fits
  // 64 bits is a position, then "{counter}@{peer}" a tree node, anything
  // else (the empty piece too) a key.
  std::optional<ValueOrHandler> value_at_text_path(std::string_view path) const;

  // ---- Cursors (kelp/internal/handler/cursor_query.cc) ----
  // Where `cursor` stands now, in elements of a list or characters of a
  // text (anchors take no room). The state answers while the element is
  // there, or for a cursor without one; else the open transaction is
  // committed and the element's last deletion found in the history, and
  // the answer comes with a fresh cursor for the same place. IdNotFound for
  // a container the document does not know or that is no sequence, or an
  // element it never deleted; HistoryCleared when its deletion is before a
  // shallow history's start; ContainerDeleted for a container neither
  // registered nor stored.
  Result<CursorQueryResult, CursorPositionError> query_cursor_pos(const Cursor& cursor);

  // ---- History and whole-document reads ----
  // The summary of the change holding `id`; none when the op log lacks it
  // or its stored block does not decode.
  std::optional<ChangeSummary> get_change(ID id) const;
  // The smallest frontiers with the same past; the first id the op log does
  // not know otherwise.
  Result<Frontiers, ID> shrink_frontiers(const Frontiers& frontiers) const;
  // The deep value with each container's identity (DocState's form).
  Result<KelpValue> get_deep_value_with_id() const;
  // The size report of every container the state holds (doc_analysis.h).
  Result<DocAnalysis> analyze();

  // ---- Self-check (self_check.cc) ----
  // Rebuilds the state a fresh document reaches from this one's history and
  // compares the two container by container; any difference is a fatal
  // stop. Slow: for tests and tools. One runs at a time per process; a
  // check started meanwhile returns at once.
  void check_state_diff_calc_consistency_slow();
  // Whether the history starts at a shallow root rather than at the start.
  bool is_shallow() const;

  // ---- Caches ----
  bool has_history_cache() const;
  void free_history_cache();
  void free_diff_calculator();

  // "KelpDoc { config: ..., auto_commit: true, detached: false }"
  std::string debug_string() const;

  // The record, for the engine's own parts (transactions, handlers, the
  // snapshot codec).
  const std::shared_ptr<DocInner>& inner() const { return inner_; }
  explicit KelpDocImpl(std::shared_ptr<DocInner> inner) : inner_(std::move(inner)) {}

 private:
  // import's transaction handling around `run`, which gets the slot locked
  // with no transaction in it, or with the paused one it is given (null
  // when none).
  Result<ImportStatus> import_in_paused_txn(const std::function<Result<ImportStatus>(Transaction*)>& run);
  // The update path of every import: `feed` puts changes into the op log
  // (locked), then the state catches up and the events go out. `resume`
  // (optional), a transaction paused for the import, is opened again under
  // the import's locks when no event is to be delivered and the document
  // can still be edited; otherwise it is left finished for the caller.
  using FeedChanges = std::function<Result<ImportStatus>(OpLog&)>;
  Result<ImportStatus> import_changes(std::string_view origin, const FeedChanges& feed, Transaction* resume = nullptr);
  // apply_undo_span's roads without a move or a fresh transaction (the
  // caller holds the slot). The span's one piece, as (the version after
  // it, its dependencies); none for a span past the op log or of several.
  std::optional<std::pair<Frontiers, Frontiers>> undo_piece(const IdSpan& span);
  // The inverse of a span of one piece told from the op log, rebased over
  // `base`; none where it cannot be told so.
  std::optional<DiffBatch> undo_inverse_from_oplog(const IdSpan& span, const DiffBatch& base,
                                                   const std::function<void(const DiffBatch&)>& before_last_transform);
  // `edit` made through the text's handler (followed through `remap`).
  Result<void> apply_text_edit(const TextEditBack& edit, ContainerRemap& remap);
  // apply_undo_span's last step after the inverse was `applied`: the open
  // transaction takes `carried` and the guard; an apply's error is returned.
  Result<CommitOnRelease> commit_undo_step(Result<void> applied, std::optional<CommitOptions> carried,
                                           bool resume_recording);

  std::shared_ptr<DocInner> inner_;
};

// Gives the diff that moves a state over a catch-up (it may be asked twice).
using CatchUpCalc = std::function<Result<std::pair<StateDiffBatch, DiffMode>>()>;

// The state's catch-up after its op log moved from `from_vv` to (`to_vv`,
// `to_frontiers`), `from_vv` included in `to_vv`, by the diff `calculate`
// gives for that move (tried all or nothing first with `whole_first`):
// every container's part is applied but that of one whose stored record
// does not decode, which is refused (DocState::apply_diff). When the diff
// cannot be calculated (a stored block it reads does not decode), the new
// writes to maps are applied last-writer-wins, which needs no history, and
// every other container the new ops act on is refused
// (DocState::move_refusing). Either way the state then shows
// `to_frontiers` and the first error is returned. Only when the new
// changes themselves cannot be read does the state stay where it was,
// with the error. Events recorded carry `origin` and `trigger`. `from_vv`
// gives that vector, asked for only when the diff cannot be calculated.
Result<void> catch_up_state(const OpLog& oplog, DocState& state, const CatchUpCalc& calculate,
                            const std::function<const VersionVector&()>& from_vv, const VersionVector& to_vv,
                            const Frontiers& to_frontiers, std::string_view origin, EventTrigger trigger,
                            bool whole_first);

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_KELP_DOC_H_
