/*
 * Builds documents, loads them from snapshots, runs their transactions, answers queries and
 * exports them as blobs. Handles share one DocInner, whose op log, state, diff calculator and
 * transaction slot each have a lock from one group. In auto-commit mode the slot normally holds an
 * open transaction. Loading and most exports commit it, keep the emptied slot locked while they
 * work, then release the lock and open a transaction again. Where locks nest, the slot is taken
 * before the op log or the state, and subscribers are called after the locks taken here are
 * released.
 */
#include "kelp/internal/doc/kelp_doc.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/doc/fast_snapshot.h"
#include "kelp/internal/doc/shallow_snapshot.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {

namespace {

// Hands the state's finished events to the observer, with no document lock
// held while it delivers.
void deliver_events(DocInner& d) {
  // The events are moved out under the state lock and emitted after it is dropped, so a callback
  // that reads the document can take that lock itself.
  std::vector<DocEvent> events;
  {
    StateGuard sg = d.state.lock();
    if (!(*sg)->is_recording()) return;
    events = (*sg)->take_events();
  }
  for (DocEvent& e : events) d.observer->emit(std::move(e));
}

}  // namespace

// C++ initialises members in declaration order, whatever this list says, so the class must declare
// config, arena, lock_group and peer ahead of the members built from them. The state receives the
// same shared atomic peer id that set_peer_id stores to, not just its number at this moment.
DocInner::DocInner()
    : config(),
      lock_group(LockGroup::make()),
      peer(std::make_shared<std::atomic<PeerID>>(DefaultRandom::next_u64())),
      oplog(lock_group, LockKind::OpLog, std::make_unique<OpLog>(arena, config.oplog_settings())),
      state(lock_group, LockKind::DocState, std::make_unique<DocState>(arena, config.state_config(), peer)),
      observer(std::make_shared<Observer>(arena)),
      diff_calculator(lock_group, LockKind::DiffCalculator, std::make_unique<DiffCalculator>(true, history)),
      txn(lock_group, LockKind::Txn, std::nullopt) {
  // The history can only be set up once the op log exists, hence here and not in the list above.
  OpLogGuard og = oplog.lock();
  history.reset(**og);
}

// ---- Construction ----

KelpDocImpl KelpDocImpl::create() { return KelpDocImpl(std::make_shared<DocInner>()); }

KelpDocImpl KelpDocImpl::new_public() {
  KelpDocImpl doc = create();
  doc.start_auto_commit();
  return doc;
}

namespace {

// A blob whose header was checked: its mode and its body, held either as a
// view of the caller's bytes (copied once when loaded) or shared.
Result<KelpDocImpl> load_checked_snapshot(EncodeMode mode, std::span<const uint8_t> body, const Bytes* shared) {
  // Checked before a document is built: a blob of updates, for example, is refused here instead of
  // being decoded as a snapshot.
  if (mode != EncodeMode::DeprecatedSnapshot && mode != EncodeMode::FastSnapshot) {
    return KelpError::DecodeError("Invalid encode mode");
  }
  KelpDocImpl doc = KelpDocImpl::create();
  Result<void> loaded;
  {
    // Holding the returned slot guard stops a transaction from being opened in the slot while the
    // snapshot is decoded.
    auto [carried, slot] = doc.commit_then_stop();
    auto r = shared ? decode_fast_snapshot(doc, mode, *shared, "") : decode_fast_snapshot(doc, mode, body, "");
    if (!r.ok()) loaded = std::move(r).error();
    { TxnSlotGuard release = std::move(slot); }
    doc.renew_txn_if_auto_commit(std::move(carried));
  }
  if (!loaded.ok()) return std::move(loaded).error();
  return doc;
}

}  // namespace

Result<KelpDocImpl> KelpDocImpl::from_snapshot(std::span<const uint8_t> bytes) {
  auto parsed = parse_header_and_body(bytes, true);
  if (!parsed.ok()) return std::move(parsed).error();
  return load_checked_snapshot(parsed->mode, parsed->body, nullptr);
}

Result<KelpDocImpl> KelpDocImpl::from_snapshot(Bytes blob) {
  auto parsed = parse_header_and_body(blob.view(), true);
  if (!parsed.ok()) return std::move(parsed).error();
  // When a shared body is passed, load_checked_snapshot decodes from it and ignores the span given
  // alongside. The pointer only has to stay valid for that call, so a local is enough.
  Bytes body = blob.slice(kExportHeaderSize, blob.size());
  return load_checked_snapshot(parsed->mode, parsed->body, &body);
}

Result<KelpDocImpl> KelpDocImpl::from_snapshot_public(std::span<const uint8_t> bytes) {
  auto doc = from_snapshot(bytes);
  if (!doc.ok()) return std::move(doc).error();
  // Auto-commit starts only after a successful load, so its first transaction is opened on the
  // loaded version.
  doc->start_auto_commit();
  return doc;
}

Result<KelpDocImpl> KelpDocImpl::from_snapshot_public(Bytes blob) {
  auto doc = from_snapshot(std::move(blob));
  if (!doc.ok()) return std::move(doc).error();
  doc->start_auto_commit();
  return doc;
}

// Only the last holder of the shared DocInner commits what is still open; handles dropped earlier
// leave the transaction alone. A moved-from handle has a null inner_ and does nothing.
KelpDocImpl::~KelpDocImpl() {
  if (!inner_ || inner_.use_count() != 1) return;
  auto [carried, slot] = commit_then_stop();
}

// ---- Peer id and mode ----

PeerID KelpDocImpl::peer_id() const { return inner_->peer->load(); }

// Changes the peer for later edits and tells subscribers the next id under it. If the op log holds
// counters 0 to 4 of peer 7, the notice carries peer 7 with counter 5. The value kMaxPeer is
// refused.
Result<void> KelpDocImpl::set_peer_id(PeerID peer) {
  if (peer == kMaxPeer) return KelpError::InvalidPeerID();
  ID next;
  {
    OpLogGuard og = inner_->oplog.lock();
    next = ID{peer, (*og)->dag.vv().end_of(peer)};
  }
  if (is_auto_commit()) {
    bool in_txn = false;
    {
      // The store and the in-transaction check share one hold of the state lock, so no transaction
      // can begin or end in the state between them. The commit waits until the lock is released,
      // since it needs the state lock too.
      StateGuard sg = inner_->state.lock();
      inner_->peer->store(peer);
      in_txn = (*sg)->is_in_txn();
    }
    // The open transaction is committed under the peer it was begun with;
    // the renewed one takes the new peer.
    if (in_txn) commit();
  } else {
    StateGuard sg = inner_->state.lock();
    // Without auto-commit an open transaction belongs to the caller, so it is not committed here;
    // the call fails and the old peer stays.
    if ((*sg)->is_in_txn()) return KelpError::TransactionError("Cannot change peer id during transaction");
    inner_->peer->store(peer);
  }
  inner_->peer_id_change_subs.emit(UnitKey{}, next);
  return Result<void>();
}

// Any refusal by set_peer_id is fatal here. Outside auto-commit, an open transaction is enough to
// cause one.
void KelpDocImpl::renew_peer_id() {
  auto r = set_peer_id(DefaultRandom::next_u64());
  if (!r.ok()) fatal("called `Result::unwrap()` on an `Err` value");
}

// ---- Transactions ----

namespace {

// The callback a transaction runs after its commit: the events, then the
// update for the local-update subscribers. It captures nothing, so making
// one for every transaction allocates nothing.
OnCommitFn on_commit_of() {
  return [](DocInner& d, const IdSpan& span) {
    // Events go out even when the span is empty; only the local update needs committed operations.
    deliver_events(d);
    if (span.is_empty()) return;
    if (d.local_update_subs.is_empty()) return;  // nothing is encoded for nobody
    std::vector<uint8_t> blob;
    {
      OpLogGuard og = d.oplog.lock();
      begin_blob(EncodeMode::FastUpdates, blob);
      // The span was just committed: its changes are in memory.
      expect_parsed((*og)->change_store->export_blocks_in_spans(std::span<const IdSpan>(&span, 1), blob));
    }
    // The op log lock is already released here, so subscribers can read or export the document
    // from their callback.
    finish_blob(blob);
    d.local_update_subs.emit(UnitKey{}, std::move(blob));
  };
}

}  // namespace

// The transaction is returned to the caller and never enters the auto-commit slot. Failing
// can_edit is an ordinary error here, whereas begin_in_slot treats it as fatal.
Result<Transaction> KelpDocImpl::begin_transaction(std::string_view origin) {
  if (!can_edit()) {
    return KelpError::TransactionError(
        "KelpDoc is in readonly detached mode. To make it writable in detached mode, call "
        "`set_detached_editing(true)`.");
  }
  Transaction t = Transaction::open(inner_, InternalString(origin));
  t.set_on_commit(on_commit_of());
  return t;
}

// The caller must hold the slot's lock and have checked can_edit. The returned reference points
// into the slot, so it is good only while that lock is held and the slot is not reset.
Transaction& KelpDocImpl::begin_in_slot(std::optional<Transaction>& slot) {
  if (!can_edit()) fatal("called `Result::unwrap()` on an `Err` value");
  Transaction& t = slot.emplace(inner_, InternalString());
  t.set_on_commit(on_commit_of());
  return t;
}

void KelpDocImpl::start_auto_commit() {
  inner_->auto_commit.store(true);
  TxnSlotGuard g = inner_->txn.lock();
  // A repeated call finds the slot full and leaves the open transaction as it is.
  if (*g || !can_edit()) return;
  begin_in_slot(*g);
}

std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> KelpDocImpl::commit_txn(CommitOptions options,
                                                                                             bool preserve_on_renew) {
  using Out = std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>>;
  // Without auto-commit there is nothing to commit: the options are ignored and the locked slot is
  // returned. Whenever begin_next_txn is false, every return path includes the guard, which
  // commit_then_stop relies on.
  if (!is_auto_commit()) return Out(std::nullopt, inner_->txn.lock());
  while (true) {
    TxnSlotGuard g = slot_after_first_commit_notice();
    if (!*g) return Out(std::nullopt, std::move(g));
    // Committed in its slot, which the lock keeps to this thread meanwhile.
    Transaction& t = **g;
    // Detached before the commit so that it can be called further down, once the slot is unlocked.
    OnCommitFn on_commit = t.take_on_commit();
    if (options.origin) t.set_origin(*options.origin);
    if (options.timestamp) t.set_timestamp(options.timestamp);
    if (options.commit_msg) t.set_msg(options.commit_msg);
    // Read now because the callback needs the span after the transaction has been destroyed.
    IdSpan span = t.id_span();
    auto committed = t.commit();
    if (!committed.ok()) fatal("called `Result::unwrap()` on an `Err` value");
    // commit() reads this flag to decide whether its short path is worth trying next time.
    inner_->commit_recorded.store(t.committed_while_recording(), std::memory_order_relaxed);
    // With no events recorded and nobody taking updates the callback would
    // do nothing: the slot is then kept, not released and taken again.
    if (on_commit && !t.committed_while_recording() && inner_->local_update_subs.is_empty()) on_commit = nullptr;
    g->reset();
    std::optional<CommitOptions> carried = std::move(committed).value();
    // Options handed back by the commit are meant for the next transaction. An origin passed to
    // this call belonged to this commit alone, so it is removed; a carried message or timestamp
    // stays unless preserve_on_renew is false.
    if (carried && options.origin) carried->origin.reset();
    if (!preserve_on_renew) carried.reset();
    // The next transaction opens under the same hold of the lock, so other threads never find the
    // slot empty in between, and edits made by the callback land in the new transaction.
    if (options.begin_next_txn) {
      if (!can_edit()) fatal("assertion failed: self.can_edit()");
      Transaction& next = begin_in_slot(*g);
      if (carried) next.apply_commit_options(*carried);
    }
    if (!on_commit) {
      if (options.begin_next_txn) return Out(std::move(carried), std::nullopt);
      return Out(std::move(carried), std::move(g));
    }
    { TxnSlotGuard release = std::move(g); }
    // Runs with the slot unlocked, because subscribers may edit or commit and would need that
    // lock.
    on_commit(*inner_, span);
    if (options.begin_next_txn) return Out(std::move(carried), std::nullopt);
    // A caller that asked to stop must get an empty slot, which is uncertain after the callback
    // ran without the lock. If the slot is full again, this guard is released at the end of the
    // pass and the loop starts over.
    TxnSlotGuard again = inner_->txn.lock();
    if (!*again) return Out(std::move(carried), std::move(again));
    // The callback opened a transaction meanwhile: commit it too.
  }
}

TxnSlotGuard KelpDocImpl::slot_after_first_commit_notice() {
  {
    TxnSlotGuard g = inner_->txn.lock();
    // The flag is cleared under the lock before the notice goes out, so a subscriber that commits
    // does not trigger it a second time. While the slot is unlocked the transaction may be
    // replaced or finished, so the caller must look at the returned slot afresh.
    if (!*g || !(*g)->peer_first_appearance()) return g;
    (*g)->clear_peer_first_appearance();
    // The notice names the committing transaction's own peer, which may
    // differ from the document's by now.
    PeerID peer = (*g)->peer();
    { TxnSlotGuard release = std::move(g); }
    inner_->first_commit_from_peer_subs.emit(UnitKey{}, NewPeerNotice{peer});
  }
  return inner_->txn.lock();
}

// Commits and leaves the slot empty in auto-commit mode, locked by the returned guard. The caller
// must release that guard, or pass it on, before calling anything that locks the slot.
std::pair<std::optional<CommitOptions>, TxnSlotGuard> KelpDocImpl::commit_then_stop() {
  CommitOptions options;
  options.begin_next_txn = false;
  auto [carried, slot] = commit_txn(std::move(options), true);
  if (!slot) fatal("called `Option::unwrap()` on a `None` value");
  return {std::move(carried), std::move(*slot)};
}

void KelpDocImpl::commit_then_renew() {
  CommitOptions options;
  options.begin_next_txn = true;
  auto r = commit_txn(std::move(options), false);
}

void KelpDocImpl::commit() {
  // The short path commits and reopens in place under all three locks, and is tried only if the
  // last commit through commit_txn recorded no events. If commit_and_renew declines, the locks are
  // dropped at the end of this block and the general path runs.
  if (is_auto_commit() && can_edit() && !inner_->commit_recorded.load(std::memory_order_relaxed)) {
    TxnOpLogStateGuard all(inner_->txn, inner_->oplog, inner_->state);
    if (all.first() && all.first()->commit_and_renew(inner_, *all.second(), *all.third())) return;
  }
  auto [carried, slot] = commit_then_stop();
  // The guard is passed along, so the slot stays locked from the time it was found empty until the
  // new transaction is in it.
  renew_txn_after_commit(std::move(carried), std::move(slot));
}

// Carried options are not preserved, so the first of the pair is always empty. The second holds
// the locked slot when no next transaction was requested.
std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> KelpDocImpl::commit_with(CommitOptions options) {
  return commit_txn(std::move(options), false);
}

void KelpDocImpl::renew_txn_if_auto_commit(std::optional<CommitOptions> options) {
  if (!is_auto_commit() || !can_edit()) return;
  TxnSlotGuard g = inner_->txn.lock();
  // Another thread may have filled the slot first; its transaction is kept and the options are
  // dropped.
  if (*g) return;
  Transaction& t = begin_in_slot(*g);
  if (options) t.apply_commit_options(*options);
}

// Differs from renew_txn_if_auto_commit in taking a slot that is already locked; the lock is
// released on every way out.
void KelpDocImpl::renew_txn_after_commit(std::optional<CommitOptions> options, TxnSlotGuard guard) {
  if (!is_auto_commit() || !can_edit() || *guard) return;
  Transaction& t = begin_in_slot(*guard);
  if (options) t.apply_commit_options(*options);
}

// Empties the slot and returns it locked, with what resume_txn needs to refill it. An empty
// transaction is closed and kept for reuse, while one with edits or a first-commit notice due goes
// through a full commit.
std::pair<KelpDocImpl::PausedTxn, TxnSlotGuard> KelpDocImpl::pause_txn() {
  if (is_auto_commit()) {
    TxnSlotGuard g = inner_->txn.lock();
    if (*g && (*g)->is_empty() && !(*g)->peer_first_appearance()) {
      // Its commit would only close the state's transaction (and deliver
      // the events waiting, when there are any).
      if (std::optional<CommitOptions> carried = (*g)->commit_without_events(*inner_)) {
        // The transaction is moved out through g before g itself is moved; braces guarantee that
        // left-to-right order.
        std::pair<PausedTxn, TxnSlotGuard> out{PausedTxn{std::move(carried), std::move(*g)}, std::move(g)};
        // A moved-from optional still counts as holding a value, so without this reset the slot
        // would look occupied.
        out.second->reset();
        return out;
      }
    }
  }
  auto [carried, slot] = commit_then_stop();
  return {PausedTxn{std::move(carried), std::nullopt}, std::move(slot)};
}

// Lets a caller work around an open transaction instead of pausing it. The returned guard holds a
// slot whose transaction is still open and empty; no value means the caller must use pause_txn.
std::optional<TxnSlotGuard> KelpDocImpl::hold_untouched_txn() {
  if (!is_auto_commit() || !can_edit()) return std::nullopt;
  TxnSlotGuard g = inner_->txn.lock();
  if (!*g || !(*g)->is_empty() || (*g)->peer_first_appearance()) return std::nullopt;
  {
    StateGuard sg = inner_->state.lock();
    const DiffRecorder& r = (*sg)->recorder();
    // Recorded changes or events still waiting would be delivered by a commit, so in that case the
    // ordinary pause must run.
    if (r.recording && !(r.pending.empty() && r.events.empty())) return std::nullopt;
  }
  return g;
}

// The guard from pause_txn must be released before this call, which locks the slot itself.
void KelpDocImpl::resume_txn(PausedTxn&& paused) {
  if (!paused.kept) {
    renew_txn_if_auto_commit(std::move(paused.carried));
    return;
  }
  // The kept transaction is finished: dropping it commits nothing.
  if (!is_auto_commit() || !can_edit()) return;
  TxnSlotGuard g = inner_->txn.lock();
  if (*g) return;
  // carried is certain to hold a value here: pause_txn fills kept only after commit_without_events
  // returned options.
  paused.kept->reopen(inner_, *paused.carried);
  g->emplace(std::move(*paused.kept));
}

// This setter and those below act on the transaction now in the slot. With an empty slot the call
// has no effect and nothing is remembered for later.
void KelpDocImpl::set_next_commit_origin(std::string_view origin) {
  TxnSlotGuard g = inner_->txn.lock();
  if (*g) (*g)->set_origin(InternalString(origin));
}

void KelpDocImpl::set_next_commit_message(std::string_view message) {
  TxnSlotGuard g = inner_->txn.lock();
  // Empty text sets a default CommitMessage instead of building a message of length zero.
  if (*g) (*g)->set_msg(message.empty() ? CommitMessage() : make_commit_message(message));
}

void KelpDocImpl::set_next_commit_timestamp(int64_t timestamp) {
  TxnSlotGuard g = inner_->txn.lock();
  if (*g) (*g)->set_timestamp(timestamp);
}

void KelpDocImpl::set_next_commit_options(const CommitOptions& options) {
  TxnSlotGuard g = inner_->txn.lock();
  if (*g) (*g)->apply_commit_options(options);
}

void KelpDocImpl::set_next_commit_defaults(const CommitOptions& options) {
  TxnSlotGuard g = inner_->txn.lock();
  if (*g) (*g)->set_commit_defaults(options);
}

void KelpDocImpl::clear_next_commit_options() { set_next_commit_options(CommitOptions()); }

uint32_t KelpDocImpl::get_pending_txn_len() {
  TxnSlotGuard g = inner_->txn.lock();
  // Zero means either no open transaction or one without edits.
  return *g ? (*g)->len() : 0;
}

// ---- Queries ----

size_t KelpDocImpl::pending_change_count() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->pending_changes.size();
}

CounterSpanMap KelpDocImpl::pending_change_spans() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->pending_changes.spans();
}

VersionVector KelpDocImpl::oplog_vv() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->dag.vv();
}

Counter KelpDocImpl::oplog_counter_end(PeerID peer) const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->dag.vv().end_of(peer);
}

Frontiers KelpDocImpl::oplog_frontiers() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->dag.frontiers();
}

Frontiers KelpDocImpl::state_frontiers() const {
  StateGuard sg = inner_->state.lock();
  return (*sg)->frontiers();
}

ImVersionVector KelpDocImpl::shallow_since_vv() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->dag.shallow_since_vv();
}

Frontiers KelpDocImpl::shallow_since_frontiers() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->dag.shallow_since_frontiers();
}

int64_t KelpDocImpl::state_timestamp() const {
  // The state lock is taken and released inside this call, before the op log is locked, so the two
  // are not nested. The timestamp belongs to the version read here, even if the state moves on
  // meanwhile.
  Frontiers f = state_frontiers();
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->max_known_timestamp_of_frontiers(f);
}

bool KelpDocImpl::has_container(const ContainerID& id) const {
  // Root containers count as present even if nothing was ever written to them.
  if (id.is_root()) return true;
  StateGuard sg = inner_->state.lock();
  if (std::optional<ContainerIdx> idx = inner_->arena.id_to_idx(id)) {
    std::optional<uint16_t> depth = inner_->arena.get_depth(*idx);
    // A known, non-zero depth settles the question without asking the state. A depth of zero or
    // none at all proves nothing, so the state is consulted.
    if (depth && *depth != 0) return true;
  }
  return (*sg)->does_container_exist(id);
}

Result<KelpValue> KelpDocImpl::try_get_deep_value() const {
  StateGuard sg = inner_->state.lock();
  return (*sg)->get_deep_value();
}

Result<void> KelpDocImpl::scan_container_values(ContainerValueVisitor& visitor) const {
  StateGuard sg = inner_->state.lock();
  return (*sg)->scan_container_values(visitor);
}

KelpValue KelpDocImpl::get_deep_value() const {
  auto v = try_get_deep_value();
  // For callers that cannot handle failure; try_get_deep_value returns the same error instead of
  // stopping.
  if (!v.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + v.error().to_string());
  return std::move(v).value();
}

std::optional<ContainerPath> KelpDocImpl::get_path_to_container(const ContainerID& id) const {
  StateGuard sg = inner_->state.lock();
  std::optional<ContainerIdx> idx = inner_->arena.id_to_idx(id);
  // The arena may not know an id yet although the container is valid. Roots and containers found
  // in the state are registered and given a store entry before the path is computed; other ids
  // yield no path.
  if (!idx) {
    if (!id.is_root() && !(*sg)->does_container_exist(id)) return std::nullopt;
    idx = inner_->arena.register_container(id);
    (void)(*sg)->store().get_or_create_mut(*idx);
  }
  auto path = (*sg)->get_path(*idx);
  if (!path.ok()) return std::nullopt;
  return std::move(path).value();
}

std::optional<ChangeSummary> KelpDocImpl::get_change(ID id) const {
  OpLogGuard og = inner_->oplog.lock();
  auto c = (*og)->get_change_at(id);
  // A failed lookup and a missing change look the same to the caller.
  if (!c.ok() || !*c) return std::nullopt;
  return ChangeSummary::from_change((*c)->change());
}

Result<Frontiers, ID> KelpDocImpl::shrink_frontiers(const Frontiers& frontiers) const {
  OpLogGuard og = inner_->oplog.lock();
  // The kelp:: prefix is required: inside this method the plain name finds the member function,
  // which hides the free one.
  return kelp::shrink_frontiers(frontiers, (*og)->dag);
}

Result<KelpValue> KelpDocImpl::get_deep_value_with_id() const {
  StateGuard sg = inner_->state.lock();
  return (*sg)->get_deep_value_with_id();
}

size_t KelpDocImpl::len_changes() const {
  OpLogGuard og = inner_->oplog.lock();
  return (*og)->change_count();
}

// ---- Events and notifications ----

Subscription KelpDocImpl::subscribe(const ContainerID& id, EventCallback callback) {
  // Recording begins before the callback is registered, under one hold of the state lock, so no
  // state change can slip between the two unrecorded.
  StateGuard sg = inner_->state.lock();
  (*sg)->start_recording();
  return inner_->observer->subscribe(id, std::move(callback));
}

Subscription KelpDocImpl::subscribe_all(EventCallback callback) {
  StateGuard sg = inner_->state.lock();
  (*sg)->start_recording();
  return inner_->observer->subscribe_all(std::move(callback));
}

namespace {
template <typename Set, typename Callback>
Subscription insert_active(Set& set, Callback callback) {
  // insert returns the activation as a separate step; running it at once means the callback is
  // live before the caller receives the subscription.
  auto [sub, activate] = set.insert(UnitKey{}, std::move(callback));
  std::move(activate)();
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(sub);
}
}  // namespace

Subscription KelpDocImpl::subscribe_local_update(LocalUpdateCallback callback) {
  return insert_active(inner_->local_update_subs, std::move(callback));
}
Subscription KelpDocImpl::subscribe_peer_id_change(PeerIdCallback callback) {
  return insert_active(inner_->peer_id_change_subs, std::move(callback));
}
Subscription KelpDocImpl::subscribe_first_commit_from_peer(FirstCommitCallback callback) {
  return insert_active(inner_->first_commit_from_peer_subs, std::move(callback));
}
Subscription KelpDocImpl::subscribe_pre_commit(PreCommitCallback callback) {
  return insert_active(inner_->pre_commit_subs, std::move(callback));
}

// Gives the finished events to the caller instead of the observer; the result is empty when
// nothing is being recorded.
std::vector<DocEvent> KelpDocImpl::take_state_events() {
  StateGuard sg = inner_->state.lock();
  if (!(*sg)->is_recording()) return {};
  return (*sg)->take_events();
}

void KelpDocImpl::emit_events() { deliver_events(*inner_); }

// ---- Export ----

Result<std::vector<uint8_t>, KelpEncodeError> KelpDocImpl::export_(const ExportMode& mode) {
  using R = Result<std::vector<uint8_t>, KelpEncodeError>;
  // After the pause below, each branch records its blob or error here instead of returning, so
  // that every outcome reaches resume_txn at the end.
  R out = std::vector<uint8_t>();
  // Updates only read the op log: an untouched open transaction need not be
  // closed and opened again around them.
  auto* since = std::get_if<ExportMode::Updates>(&mode.v);
  if (since) {
    // Returning directly is fine in this block, even on an error: the transaction never left its
    // slot, so nothing has to be resumed.
    if (std::optional<TxnSlotGuard> slot = hold_untouched_txn()) {
      OpLogGuard og = inner_->oplog.lock();
      std::vector<uint8_t> blob;
      blob.reserve(256);  // a small update's size: its header is not grown byte by byte
      begin_blob(EncodeMode::FastUpdates, blob);
      Result<void> written = write_updates_body(**og, since->from, blob);
      if (!written.ok()) return KelpEncodeError::CorruptedData(written.error());
      finish_blob(blob);
      return blob;
    }
  }
  auto paused = pause_txn();
  {
    // Moved into this scope so that the slot is unlocked at its end, before resume_txn locks it
    // again.
    TxnSlotGuard slot = std::move(paused.second);
    std::vector<uint8_t> blob;
    // Stored data that turns out not to decode (a snapshot's state record or
    // change block whose checksums held) fails the export, never the process.
    auto finish = [&](Result<void> written) {
      if (!written.ok()) {
        out = KelpEncodeError::CorruptedData(written.error());
        return;
      }
      finish_blob(blob);
      out = std::move(blob);
    };
    if (std::holds_alternative<ExportMode::Snapshot>(mode.v)) {
      begin_blob(EncodeMode::FastSnapshot, blob);
      auto parts = encode_fast_snapshot(*this);
      if (parts.ok()) {
        write_snapshot_parts(*parts, blob);
        finish_blob(blob);
        out = std::move(blob);
      } else {
        out = std::move(parts).error();
      }
    } else if (auto* u = std::get_if<ExportMode::Updates>(&mode.v)) {
      OpLogGuard og = inner_->oplog.lock();
      begin_blob(EncodeMode::FastUpdates, blob);
      finish(write_updates_body(**og, u->from, blob));
    } else if (auto* r = std::get_if<ExportMode::UpdatesInRange>(&mode.v)) {
      OpLogGuard og = inner_->oplog.lock();
      begin_blob(EncodeMode::FastUpdates, blob);
      finish((*og)->change_store->export_blocks_in_spans(r->spans, blob));
    } else {
      // Shallow, state-only and dated snapshots: the version is checked
      // first, and nothing is written when it is not exportable.
      Frontiers target;
      if (auto* s = std::get_if<ExportMode::ShallowSnapshot>(&mode.v)) target = s->frontiers;
      // With no version given, the op log's latest is used. oplog_frontiers locks the op log, so
      // this branch must not already hold that lock.
      if (auto* s = std::get_if<ExportMode::StateOnly>(&mode.v))
        target = s->frontiers ? *s->frontiers : oplog_frontiers();
      if (auto* s = std::get_if<ExportMode::SnapshotAt>(&mode.v)) target = s->version;
      Result<void, KelpEncodeError> written = check_frontiers_exportable(*this, target);
      if (written.ok()) {
        begin_blob(EncodeMode::FastSnapshot, blob);
        if (std::holds_alternative<ExportMode::ShallowSnapshot>(mode.v)) {
          written = write_shallow_snapshot_body(*this, target, blob);
        } else if (std::holds_alternative<ExportMode::StateOnly>(mode.v)) {
          written = encode_state_only_snapshot(*this, target, blob);
        } else {
          written = encode_snapshot_at(*this, target, blob);
        }
      }
      if (written.ok()) {
        finish_blob(blob);
        out = std::move(blob);
      } else {
        out = std::move(written).error();
      }
    }
  }
  resume_txn(std::move(paused.first));
  return out;
}

// ---- Caches ----

bool KelpDocImpl::has_history_cache() const {
  // The history is reached under the op log's lock, as in the constructor and in
  // free_history_cache.
  OpLogGuard og = inner_->oplog.lock();
  return inner_->history.has_history_cache();
}

void KelpDocImpl::free_history_cache() {
  OpLogGuard og = inner_->oplog.lock();
  inner_->history.free_history_cache();
}

void KelpDocImpl::free_diff_calculator() {
  // The calculator is replaced by a fresh one, not emptied, and the lock keeps other users out
  // during the swap.
  KelpMutexGuard<std::unique_ptr<DiffCalculator>> dg = inner_->diff_calculator.lock();
  *dg = std::make_unique<DiffCalculator>(true, inner_->history);
}

std::string KelpDocImpl::debug_string() const {
  // Shows settings and mode flags only, not the document's contents.
  return "KelpDoc { config: " + inner_->config.debug_string() +
         ", auto_commit: " + (is_auto_commit() ? "true" : "false") +
         ", detached: " + (is_detached() ? "true" : "false") + " }";
}

}  // namespace kelp
