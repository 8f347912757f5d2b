// KelpDoc: the public handle of a document, what a program that embeds the
// engine holds. It is one counted reference to the document (copying shares
// it), always in auto-commit mode when handed out, and every operation goes
// to the engine's document (KelpDocImpl, kelp/internal/doc) with its result
// unchanged.
//
//   kelp::KelpDoc doc = kelp::KelpDoc::new_public();
//   kelp::KelpMap tasks = doc.get_map("tasks");
//   auto bytes = doc.export_public(kelp::ExportMode::snapshot());
//
// This header and the others of kelp/api name the engine's own types only
// by declaration; including them brings the engine's vocabulary (values,
// ids, versions, errors) and nothing of its internals.
#ifndef KELP_API_KELP_DOC_H_
#define KELP_API_KELP_DOC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelp/api/kelp_change_summary.h"
#include "kelp/api/kelp_commit_options.h"
#include "kelp/api/kelp_doc_analysis.h"
#include "kelp/api/kelp_path.h"
#include "kelp/api/kelp_pre_commit.h"
#include "kelp/api/kelp_subscription.h"
#include "kelp/base/result.h"
#include "kelp/common/ancestor_walk_error.h"
#include "kelp/common/container_id.h"
#include "kelp/common/container_value_visitor.h"
#include "kelp/common/cursor.h"
#include "kelp/common/cursor_position_error.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/text_style.h"
#include "kelp/common/value.h"
#include "kelp/kv_store/bytes.h"
#include "kelp/version/counter_span_map.h"
#include "kelp/version/export_mode.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/im_version_vector.h"
#include "kelp/version/import_status.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class KelpDocImpl;
class KelpList;
class KelpMap;
class KelpMovableList;
class KelpText;
class KelpTree;
class KelpValueOrContainer;
struct DiffEvent;
struct EventDiffBatch;

// What a callback of KelpDoc::subscribe_first_commit_from_peer receives.
struct KelpNewPeerNotice {
  PeerID peer = 0;  // the peer committing for the first time
};

class KelpDoc {
 public:
  // A new empty document: random peer id, default settings.
  static KelpDoc new_public();
  // A new document loaded from a snapshot blob (mode 3; mode 2 is refused
  // with ImportUnsupportedEncodingMode, any other with DecodeError "Invalid
  // encode mode").
  static Result<KelpDoc> from_snapshot_public(std::span<const uint8_t> bytes);
  // The same over a blob already held in a shared byte string: the document
  // keeps sharing it rather than copying a large base file.
  static Result<KelpDoc> from_snapshot_public(Bytes blob);

  KelpDoc(const KelpDoc& other);
  KelpDoc& operator=(const KelpDoc& other);
  KelpDoc(KelpDoc&&) noexcept;
  KelpDoc& operator=(KelpDoc&&) noexcept;
  // The last handle commits the open transaction before the document goes.
  ~KelpDoc();

  // Whether both handles share one document.
  bool same_doc(const KelpDoc& other) const;

  PeerID peer_id() const;
  // Refuses PeerID::MAX (InvalidPeerID); an open transaction is committed
  // under the old peer first. Peer-id subscribers hear of the change.
  Result<void> set_peer_id(PeerID peer);
  // set_peer_id with a fresh random peer.
  void renew_peer_id();

  // ---- Reads ----
  VersionVector oplog_vv() const;
  Frontiers oplog_frontiers() const;
  // The version the state shows: the op log's latest unless detached.
  Frontiers state_frontiers() const;
  // Where the history starts: empty for a document with its whole history,
  // the shallow root's version for one loaded from a shallow snapshot.
  ImVersionVector shallow_since_vv() const;
  Frontiers shallow_since_frontiers() const;
  bool is_shallow() const;
  // Greatest timestamp of the changes at the state's version; 0 if none.
  int64_t state_timestamp() const;
  size_t len_changes() const;
  // Changes imported but held back until the changes they depend on
  // arrive: how many, and per peer the counters they span.
  size_t pending_change_count() const;
  CounterSpanMap pending_change_spans() const;
  bool has_container(const ContainerID& id) const;
  // The attached handle of the root map `root_name`.
  KelpMap get_map(std::string_view root_name) const;
  // The attached handle of the root list `root_name`.
  KelpList get_list(std::string_view root_name) const;
  // The attached handle of the root tree `root_name`.
  KelpTree get_tree(std::string_view root_name) const;
  // The attached handle of the root movable list `root_name`.
  KelpMovableList get_movable_list(std::string_view root_name) const;
  // The attached handle of the root text `root_name`.
  KelpText get_text(std::string_view root_name) const;
  // The attached handle of container `id`, which the document must hold
  // (has_container) and which must be of the kind: fatal stops otherwise.
  KelpText get_text(const ContainerID& id) const;
  KelpList get_list(const ContainerID& id) const;
  // Where `cursor` stands now, in elements of a list or characters of a
  // text (style anchors take no room). The state answers while the element
  // is there, or for a cursor at an end; else the open transaction is
  // committed, the element's last deletion is found in the history, and the
  // answer comes with a fresh cursor for the same place (`update`).
  // IdNotFound for a container the document does not know or that is no
  // sequence, or an element it never deleted; HistoryCleared when the
  // deletion is before a shallow history's start.
  Result<CursorQueryResult, CursorPositionError> query_cursor_pos(const Cursor& cursor) const;
  // Root name -> deep value of every root container. Errors: a stored
  // record that does not decode, nesting past the engine's bound.
  Result<KelpValue> get_deep_value() const;
  // Every container's shallow value handed to `visitor` in one pass that
  // copies and keeps nothing (kelp/common/container_value_visitor.h): the
  // way to read a whole large document when only some of it is kept.
  // Containers come in no particular order, reachable or not; `visitor` must
  // not use the document. Errors: a stored record that does not decode.
  Result<void> scan_container_values(ContainerValueVisitor& visitor) const;
  // The deep value with each container's identity: every container is a map
  // of "cid" and "value". Errors: a stored record that does not decode.
  Result<KelpValue> get_deep_value_with_id() const;
  // The path from a root to container `id`; none for a normal container the
  // document does not hold.
  std::optional<KelpContainerPath> get_path_to_container(const ContainerID& id) const;
  // What a path of steps from a root leads to in the current state: none, a
  // plain value, or the container found, attached. The first step names the
  // root by its key.
  std::optional<KelpValueOrContainer> value_at_path(const std::vector<KelpIndex>& path) const;
  // The same for a text of steps split at "/": a piece of digits that fits
  // 64 bits is a position, then "{counter}@{peer}" a tree node, anything
  // else (the empty piece too) a key.
  std::optional<KelpValueOrContainer> value_at_text_path(std::string_view path) const;

  // ---- Root containers ----
  // Empties root container `id` in the open transaction and records it as
  // deleted; a normal id does nothing. A clear that fails is reported on
  // standard error ("Failed to clear handler: {}") and nothing is recorded.
  void delete_root_container(const ContainerID& id);
  void set_hide_empty_root_containers(bool hide);
  // How text style keys the document's style table does not name expand
  // (none: such keys cannot be marked).
  void set_default_text_style(std::optional<StyleConfig> style);

  // ---- History ----
  // The summary of the change holding `id`; none when the document lacks it
  // or its stored block does not decode.
  std::optional<KelpChangeSummary> get_change(ID id) const;
  // The smallest frontiers with the same past; the first id the document
  // does not know otherwise.
  Result<Frontiers, ID> shrink_frontiers(const Frontiers& frontiers) const;
  // The size report of every container the state holds; walks the whole
  // history and encodes every container. Errors: a stored change block or
  // record that does not decode.
  Result<KelpDocAnalysis> analyze();

  // ---- Commits ----
  // Commits the open transaction and opens the next.
  void commit();
  // The same inside one lock of the transaction slot; an empty
  // transaction's settings are not carried.
  void commit_then_renew();
  // What the open transaction will be committed with; with none open (a
  // detached document that may not be edited) each does nothing.
  void set_next_commit_origin(std::string_view origin);
  void set_next_commit_message(std::string_view message);  // empty clears it
  void set_next_commit_timestamp(int64_t timestamp);
  // Replaces origin, message and timestamp at once; an absent one is cleared.
  void set_next_commit_options(const KelpCommitOptions& options);
  void clear_next_commit_options();
  // Op units recorded in the open transaction; 0 with none open.
  uint32_t get_pending_txn_len();

  // ---- Import and export ----
  // Commits, imports a snapshot or update blob, renews.
  Result<ImportStatus> import(std::span<const uint8_t> bytes);
  // Several blobs, one state catch-up and one delivery of events at the end.
  Result<ImportStatus> import_batch(std::span<const std::vector<uint8_t>> blobs);
  // Imports blobs in order, as `import` of each one after another would,
  // with one state catch-up for a run of update bundles; returns each
  // blob's own outcome in that order. `next` gives the next blob, or none
  // after the last; its bytes need to stay valid only until the next call,
  // and it must not use this document.
  using NextBlob = std::function<std::optional<std::span<const uint8_t>>()>;
  std::vector<Result<ImportStatus>> import_each(const NextBlob& next);
  // Everything `other` has that this document lacks.
  Result<ImportStatus> import_from_doc(const KelpDoc& other);
  // Commits, writes the blob the mode asks for, renews.
  Result<std::vector<uint8_t>, KelpEncodeError> export_public(const ExportMode& mode);

  // ---- The JSON form of changes ----
  // Changes in their JSON form: a document of a schema version, a start
  // version, an optional peer table and the changes with their ops, which
  // people and other programs read and write (the engine's JSON change
  // schema). Texts are compact JSON.
  //
  // Commits, then the changes in `end` beyond `start` (both capped at what
  // the document holds; a shallow document's start raised to where its
  // history starts), ordered by Lamport time, peers written as indexes into
  // a peer table when `peer_compression`; renews. Error: stored data that
  // does not decode.
  Result<std::string> changes_to_json(const VersionVector& start, const VersionVector& end, bool peer_compression);
  // The changes of one span of one peer as a JSON array of changes, cut to
  // it (a reversed span {start, end} covers [end + 1, start + 1)); from a
  // pre-commit callback the change being committed is seen as well. No
  // commit is made.
  Result<std::string> span_to_json(const IdSpan& span) const;
  // The open transaction's ops as a document of one change; none without
  // an open transaction holding ops.
  std::optional<std::string> pending_ops_as_json();
  // Commits, imports the changes of a JSON change document as `import` does
  // an update blob, renews. Errors: DecodeError with the reader's message
  // and position ("missing field `peers` at line 1 column 52"), or naming
  // what cannot be imported; the document is unchanged after either.
  Result<ImportStatus> import_json_updates(std::string_view json);

  // ---- History ----
  // Hands `visitor` the summary of the change holding each of `ids` and of
  // their ancestors, latest last Lamport time first, each ancestor once,
  // until it returns true; it runs with no lock of the document held.
  // Errors, before any visit: an id the document does not hold, or one
  // before a shallow history's start.
  using AncestorVisitor = std::function<bool(const KelpChangeSummary&)>;
  Result<void, AncestorWalkError> walk_change_ancestors(std::span<const ID> ids, const AncestorVisitor& visitor);
  // The containers the ops of counters [id.counter, id.counter + len) of
  // id's peer act on (held to what the document has of the peer). Error:
  // stored data that does not decode.
  Result<std::unordered_set<ContainerID>> containers_changed_in_span(ID id, int64_t len);

  // ---- Versions ----
  // Commits and moves the state to `target` (first reduced to its smallest
  // form); subscribers hear of the move as events of trigger Checkout. A
  // move makes the document detached: imports then reach only its history,
  // and edits are refused unless detached editing is on (each move then
  // gives it a fresh peer id). Errors, with nothing moved and no transaction
  // open until the next edit opens one: SwitchToVersionBeforeShallowRoot,
  // FrontiersNotFound, NotFoundError; the decode error of stored bytes the
  // move reads.
  Result<void> checkout(const Frontiers& target);
  // Commits, returns the state to the op log's latest version and attaches
  // the document, renews the transaction. Error: the decode error of stored
  // bytes the move reads; a container it cannot move is then refused on
  // every later read and edit while the rest moves, or, when the history
  // between the versions does not read, nothing moves and the document
  // stays detached.
  Result<void> checkout_to_latest();
  // Whether a checkout moved the state; until checkout_to_latest.
  bool is_detached() const;
  // Not detached, or detached editing on.
  bool can_edit() const;
  // Turning it on while detached renews the peer and opens a transaction.
  void set_detached_editing(bool enable);
  bool is_detached_editing_enabled() const;

  // ---- Differences between versions ----
  // What turns the content at `from` into the content at `to`; the
  // document ends as it was and no event is delivered. Errors, with
  // nothing changed: FrontiersNotFound, SwitchToVersionBeforeShallowRoot;
  // the decode error of stored bytes a move reads.
  Result<EventDiffBatch> diff(const Frontiers& from, const Frontiers& to);
  // The content of `target` by new local edits of the open transaction.
  // Errors: those of diff, EditWhenDetached, and of the edits.
  Result<void> revert_to(const Frontiers& target);
  // Each diff of `batch` as local edits of its container, in order; a
  // child container a diff brings back is created afresh. Errors:
  // EditWhenDetached; ContainersNotFound for containers the document lacks;
  // ArgErr for a diff of another kind than its container; the edits'.
  Result<void> apply_diff(EventDiffBatch batch);

  // ---- Fork ----
  // An independent copy at the state's version, with its own random peer id
  // and this document's settings (not its deleted roots or hiding). Error:
  // the export's (stored data it reads does not decode).
  Result<KelpDoc, KelpEncodeError> fork();
  // A copy holding the history up to `version`, attached there, auto-commit
  // on as this document has it. Error: FrontiersNotFound for a version the
  // document does not hold, and for any version of a shallow document.
  Result<KelpDoc, KelpEncodeError> fork_at(const Frontiers& version);
  // fork_at with auto-commit on in any case.
  Result<KelpDoc, KelpEncodeError> fork_at_public(const Frontiers& version);

  // ---- Events and notifications ----
  // Each callback runs with no lock of the document held, so it may read or
  // edit the document. Dropping the returned handle removes the callback; a
  // callback answering a bool is also removed after a call that answers
  // false. A callback holding a handle of this document keeps it alive.
  using EventCallback = std::function<void(const DiffEvent&)>;
  using LocalUpdateCallback = std::function<bool(const std::vector<uint8_t>&)>;
  using PeerIdCallback = std::function<bool(const ID&)>;
  using FirstCommitCallback = std::function<bool(const KelpNewPeerNotice&)>;
  using PreCommitCallback = std::function<bool(const KelpPreCommitPayload&)>;
  // Events of container `id` and everything below it, from the state's
  // version at this call on (recording stays on after the handle goes).
  KelpSubscription subscribe(const ContainerID& id, EventCallback callback);
  // Events of the whole document.
  KelpSubscription subscribe_root(EventCallback callback);
  // The bytes of each local commit, an update blob another document imports.
  KelpSubscription subscribe_local_update(LocalUpdateCallback callback);
  // After each peer-id change: the next ID the document will use.
  KelpSubscription subscribe_peer_id_change(PeerIdCallback callback);
  // Before the first commit of a peer with no op in the document yet; ops
  // the callback records join that commit.
  KelpSubscription subscribe_first_commit_from_peer(FirstCommitCallback callback);
  // Each local change just before it is stored (kelp/api/kelp_pre_commit.h).
  KelpSubscription subscribe_pre_commit(PreCommitCallback callback);

  // ---- Self-check and caches ----
  // Rebuilds the state a fresh document reaches from this one's history and
  // compares the two; any difference stops the program. Slow: for tests and
  // tools.
  void check_state_diff_calc_consistency_slow();
  bool has_history_cache() const;
  void free_history_cache();
  void free_diff_calculator();

  // "KelpDoc { config: ..., auto_commit: true, detached: false }"
  std::string debug_string() const;

 private:
  // The engine's document is reached and wrapped only by the engine's public
  // layer (the wrappers hand out the document of a container) and by the
  // engine's tests through KelpDocAccess (tests/kelp/api/kelp_doc_access.h);
  // the app sees none of it.
  template <typename Self, typename H>
  friend class KelpWrapper;
  friend struct KelpDocAccess;
  friend class KelpUndoManager;

  // A handle over `impl`'s document, and the engine's document behind this
  // handle.
  explicit KelpDoc(KelpDocImpl impl);
  KelpDocImpl& impl() const { return *impl_; }

  std::unique_ptr<KelpDocImpl> impl_;  // never null but when moved from
};

}  // namespace kelp

#endif  // KELP_API_KELP_DOC_H_
