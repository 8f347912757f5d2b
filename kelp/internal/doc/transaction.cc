/*
 * Buffers local edits on top of the current version and turns them into one change at commit.
 * Opening reads the version to build on from the state and the op log; each recorded edit then
 * moves the state, the causal graph and the counters forward together, and these must keep
 * agreeing. Closing takes one of several paths: a plain commit, one with pre-commit hooks, one
 * that renews in place, or one without ops that only closes the state's side. `finished_` tells
 * whether a path has been taken, and the op log is locked before the state where both are locked
 * in turn.
 */
#include "kelp/internal/doc/transaction.h"

#include <algorithm>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change/change_summary.h"
#include "kelp/internal/doc/commit_events.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {

namespace {

// A list op reports its own length, and any other op takes exactly one counter. The same length
// later moves the counter and the Lamport time.
uint64_t raw_atom_len(const RawOpContent& raw) {
  if (const ListOp* l = std::get_if<ListOp>(&raw)) return l->atom_len();
  return 1;
}

// The sum is made in 64 bits and capped, so a counter stops at the top instead of wrapping:
// INT32_MAX - 2 plus 5 gives INT32_MAX.
Counter add_len(Counter c, uint64_t len) {
  int64_t v = static_cast<int64_t>(c) + static_cast<int64_t>(len);
  return static_cast<Counter>(std::min<int64_t>(v, INT32_MAX));
}

}  // namespace

// Inline: every commit takes it.
[[gnu::always_inline]] inline void Transaction::fill_change(const OpLog& oplog) {
  // A timestamp set by the caller wins over the clock, yet either one is raised to the newest
  // among the dependencies: with 100 there, a clock reading of 90 becomes 100.
  const int64_t t = timestamp_ ? *timestamp_ : oplog.timestamp_now();
  change_.id = ID{peer_, start_counter_};
  change_.lamport = start_lamport_;
  change_.timestamp = std::max(t, latest_timestamp_);
}

Transaction Transaction::open(const std::shared_ptr<DocInner>& doc, InternalString origin) {
  return Transaction(doc, origin);
}

// Both locks are held while the version is read, so no other edit can slip in between the state's
// frontiers and the log's counters.
Transaction::Transaction(const std::shared_ptr<DocInner>& doc, const InternalString& origin) : arena_(doc->arena) {
  OpLogGuard og = doc->oplog.lock();
  StateGuard sg = doc->state.lock();
  start_at(**sg, **og, origin);
  doc_ = doc;
}

// The dependencies are read before the Lamport time, the timestamp floor and the continuity check,
// which are all worked out from them. The origin member, the hints and the flags are left alone,
// so each caller decides what to keep.
void Transaction::start_at(DocState& state, const OpLog& oplog, const InternalString& origin) {
  if (state.is_in_txn()) fatal("Cannot start a transaction while another one is in progress");
  state.start_txn(origin, EventTrigger::Local);
  change_.deps = state.frontiers();
  peer_ = state.peer_id();
  // The peer goes on right after its last op in the log: if that has counter 6, this gives 7.
  next_counter_ = oplog.dag.vv().end_of(peer_);
  next_lamport_ = oplog.dag.frontiers_to_next_lamport(change_.deps);
  latest_timestamp_ = oplog.max_timestamp_of_frontiers(change_.deps);
  Result<void> continuity = oplog.check_counter_against_deps(peer_, next_counter_, change_.deps);
  if (!continuity.ok()) {
    fatal("called `Result::unwrap()` on an `Err` value: " + continuity.error().to_string());
  }
  // The start pair stays fixed and becomes the change's id and Lamport time, while the next pair
  // grows with each op. Their difference is the length of the transaction.
  start_counter_ = next_counter_;
  start_lamport_ = next_lamport_;
}

void Transaction::reopen(const std::shared_ptr<DocInner>& doc, const CommitOptions& carried) {
  // An unfinished transaction would still hold the state's side open, and leftover ops would carry
  // counters from the old version.
  if (!finished_ || !change_.ops.empty()) fatal("assertion failed: a reopened transaction is finished and empty");
  {
    OpLogGuard og = doc->oplog.lock();
    StateGuard sg = doc->state.lock();
    start_at(**sg, **og, InternalString(""));
  }
  event_hints_.clear();
  peer_first_appearance_ = false;
  recording_ = false;
  finished_ = false;
  doc_ = doc;
  apply_commit_options(carried);
}

bool Transaction::pause_for_import(DocInner& doc) {
  if (finished_ || !change_.ops.empty()) fatal("assertion failed: an open transaction without ops");
  {
    StateGuard sg = doc.state.lock();
    const DiffRecorder& r = (*sg)->recorder();
    // Waiting events need a full commit. Nothing has been touched yet, so the transaction simply
    // stays open.
    if (r.recording && !(r.pending.empty() && r.events.empty())) return false;
    (*sg)->commit_txn((*sg)->frontiers(), std::nullopt);
  }
  // Counting as finished keeps a drop during the import from committing.
  finished_ = true;
  if (!event_hints_.empty()) event_hints_.clear();
  return true;
}

// The version fields are all read again because the import may have moved the version. The hints
// need no clearing, as pause_for_import has emptied them, and this method takes no lock itself.
void Transaction::resume_after_import(const std::shared_ptr<DocInner>& doc, DocState& state, const OpLog& oplog) {
  if (!finished_ || !change_.ops.empty()) fatal("assertion failed: a resumed transaction is finished and empty");
  // The state's side opens with the empty origin, as reopen gives it.
  start_at(state, oplog, InternalString(""));
  peer_first_appearance_ = false;
  recording_ = false;
  finished_ = false;
  doc_ = doc;
}

// Written by hand for the sake of `finished_`: a defaulted move would leave the source looking
// unfinished, and its destructor would then enter commit().
Transaction::Transaction(Transaction&& o) noexcept
    : peer_(o.peer_),
      origin_(std::move(o.origin_)),
      start_counter_(o.start_counter_),
      next_counter_(o.next_counter_),
      start_lamport_(o.start_lamport_),
      next_lamport_(o.next_lamport_),
      change_(std::move(o.change_)),
      event_hints_(std::move(o.event_hints_)),
      arena_(o.arena_),
      finished_(o.finished_),
      on_commit_(std::move(o.on_commit_)),
      timestamp_(o.timestamp_),
      doc_(std::move(o.doc_)),
      latest_timestamp_(o.latest_timestamp_),
      peer_first_appearance_(o.peer_first_appearance_),
      recording_(o.recording_) {
  o.finished_ = true;  // the moved-from shell commits nothing
}

// Shells left by a move and paused transactions count as finished and return at once. A destructor
// cannot hand an error back, so a failed commit stops the program.
Transaction::~Transaction() {
  if (finished_) return;
  Result<std::optional<CommitOptions>> r = commit();
  if (!r.ok()) fatal("called `Result::unwrap()` on an `Err` value");
}

Result<void> Transaction::apply_local_op(ContainerIdx container, RawOpContent content, EventHint hint,
                                         const KelpDocImpl& handler_doc) {
  // LocalOpCheck keeps only a pointer to this function, so it has to be a named local that
  // outlives the call.
  auto record = [](DocState&) -> Result<bool> { return true; };
  return apply_local_op_if(container, std::move(content), std::move(hint), handler_doc, LocalOpCheck(record));
}

DocInner* Transaction::handler_doc_if_mine(const KelpDocImpl& handler_doc) const {
  // The handler's document keeps it alive: when it is this transaction's,
  // its reference serves without taking one from the weak pointer.
  const std::shared_ptr<DocInner>& mine = handler_doc.inner();
  // When neither orders before the other, both share one control block. This compares identity
  // without locking the weak pointer or touching a reference count.
  if (doc_.owner_before(mine) || mine.owner_before(doc_)) return nullptr;
  return mine.get();
}

KelpError Transaction::unmatched_context(const KelpDocImpl& handler_doc) const {
  std::shared_ptr<DocInner> doc = doc_.lock();
  if (!doc) fatal("called `Option::unwrap()` on a `None` value");
  // Two documents have separate lock groups; their peer cells are atomic.
  return KelpError::UnmatchedContext(doc->peer->load(), handler_doc.inner()->peer->load());
}

// Whatever can refuse the edit runs before the counters, the graph and the frontiers move, so a
// refused edit leaves these as they were. On success the state takes the op first, then the graph
// learns of it, then the state's frontiers follow.
[[gnu::always_inline]] inline Result<void> Transaction::record_local_op(OpLog& oplog, DocState& state,
                                                                        ContainerIdx container, RawOpContent&& content,
                                                                        EventHint&& hint, const LocalOpCheck& check) {
  // Read up front because `content` is moved into the op below, while the counters and the graph
  // still need the length.
  uint64_t len = raw_atom_len(content);
  if (len == 0) fatal("assertion failed: len > 0");
  KELP_ASSIGN_OR_RETURN(bool record, check(state));
  if (!record) return Result<void>();
  // This comes after the check, so a check that answers false gives success even for a deleted
  // container.
  if (state.is_deleted(container)) {
    std::optional<ContainerID> id = arena_.idx_to_id(container);
    if (!id) fatal("called `Option::unwrap()` on a `None` value");
    return KelpError::ContainerDeleted(*id);
  }
  Counter counter = next_counter_;
  const bool first = change_.ops.empty();
  if (first && change_.ops.takes_inline()) {
    // The first op is made in its place in the change: no move, no copy.
    Op& op = change_.ops.emplace_inline(
        [&] { return convert_raw_op(arena_, std::move(content), next_counter_, container); });
    // The op already sits in the change when the state refuses it, so it has to be taken out. The
    // list was empty before, and clearing it restores exactly that.
    if (Result<void> r = state.apply_local_op(op, IdFull{peer_, next_lamport_, next_counter_}); !r.ok()) {
      change_.ops.clear();
      return r;
    }
  } else {
    // Built outside the change, so a refusal just drops it. The push may fold it into the previous
    // op, which is why lengths come from the counters and not from the number of ops.
    Op op = convert_raw_op(arena_, std::move(content), next_counter_, container);
    KELP_TRY(state.apply_local_op(op, IdFull{peer_, next_lamport_, next_counter_}));
    change_.ops.push(std::move(op));
  }
  // With the next counter at 5, an op of 3 atoms covers 5 to 7: the next counter becomes 8 and the
  // state's frontiers end up at 7.
  next_counter_ = add_len(next_counter_, len);
  if (first) {
    // The first op puts the peer into the version: later ones find it.
    // A counter above 0 follows the peer's own earlier ops in the version.
    if (counter == 0 && !oplog.dag.vv_contains_peer(peer_)) peer_first_appearance_ = true;
    // The first op depends on the version the transaction opened with. Later ones form a chain,
    // each depending on the counter just before it.
    oplog.dag.update_version_on_new_local_op(change_.deps, ID{peer_, counter}, next_lamport_, static_cast<size_t>(len));
  } else {
    oplog.dag.update_version_on_new_local_op(Frontiers(ID{peer_, counter - 1}), ID{peer_, counter}, next_lamport_,
                                             static_cast<size_t>(len));
  }
  next_lamport_ += static_cast<Lamport>(len);
  state.set_frontiers_one(ID{peer_, add_len(counter, len) - 1});
  // The commit makes a map op's event from the op itself: no hint is kept.
  if (container.get_type().kind == ContainerType::Map) return Result<void>();
  std::vector<EventHint>& hints = event_hints_[container];
  // Only the newest hint is tried for a merge, which keeps the hints of a container in the order
  // of its edits.
  if (hints.empty() || !hints.back().try_merge(hint)) hints.push_back(std::move(hint));
  return Result<void>();
}

Result<void> Transaction::apply_local_op_if(ContainerIdx container, RawOpContent&& content, EventHint&& hint,
                                            const KelpDocImpl& handler_doc, const LocalOpCheck& check) {
  DocInner* doc = handler_doc_if_mine(handler_doc);
  if (doc == nullptr) return unmatched_context(handler_doc);
  // One hold spans the check and the recording, so what the check read is still true when the op
  // is applied.
  OpLogStateGuard held(doc->oplog, doc->state);
  return record_local_op(*held.first(), *held.second(), container, std::move(content), std::move(hint), check);
}

Result<void> Transaction::apply_local_op_held(OpLog& oplog, DocState& state, ContainerIdx container,
                                              RawOpContent&& content, EventHint&& hint, const KelpDocImpl& handler_doc,
                                              const LocalOpCheck& check) {
  if (handler_doc_if_mine(handler_doc) == nullptr) return unmatched_context(handler_doc);
  return record_local_op(oplog, state, container, std::move(content), std::move(hint), check);
}

void Transaction::apply_commit_options(const CommitOptions& options) {
  origin_ = options.origin ? *options.origin : InternalString();
  change_.commit_msg = options.commit_msg;
  timestamp_ = options.timestamp;
}

void Transaction::set_commit_defaults(const CommitOptions& options) {
  // An empty origin counts as not set, so one that was set to empty on purpose is filled in as
  // well.
  if (origin_.as_str().empty() && options.origin) origin_ = *options.origin;
  if (!change_.commit_msg) change_.commit_msg = options.commit_msg;
  if (!timestamp_) timestamp_ = options.timestamp;
}

Result<std::optional<CommitOptions>> Transaction::commit() {
  if (finished_) return std::optional<CommitOptions>();
  std::shared_ptr<DocInner> doc = doc_.lock();
  if (!doc) return std::optional<CommitOptions>();
  // Set before any work starts, so that the destructor does not begin a second commit.
  finished_ = true;
  if (change_.ops.empty()) return commit_without_ops(*doc);

  IdSpan span = id_span();
  if (doc->pre_commit_subs.is_empty()) {
    OpLogGuard og = doc->oplog.lock();
    StateGuard sg = doc->state.lock();
    insert_change(**og, **sg, take_change(**og), nullptr);
  } else {
    // The locks are let go between making the change and storing it. The state's transaction stays
    // open all that time, so start_at would refuse to open another one meanwhile.
    std::optional<Change> change;
    {
      OpLogGuard og = doc->oplog.lock();
      change = take_change(**og);
    }
    std::shared_ptr<ChangeModifier> modifier = run_pre_commit(*doc, *change);
    OpLogGuard og = doc->oplog.lock();
    StateGuard sg = doc->state.lock();
    insert_change(**og, **sg, std::move(*change), modifier.get());
  }

  if (on_commit_) {
    // Taken out before the call, so the callback runs at most once. The slot must be unlocked by
    // now, since the callback gets the whole document and may need it.
    OnCommitFn cb = std::exchange(on_commit_, nullptr);
    if (doc->txn.is_locked()) fatal("assertion failed: !doc.txn.is_locked()");
    cb(*doc, span);
  }
  return std::optional<CommitOptions>();
}

bool Transaction::commit_and_renew(const std::shared_ptr<DocInner>& doc, OpLog& oplog, DocState& state) {
  // These tests all come before the transaction's own fields are touched, because after false the
  // caller must still be able to run the full commit().
  if (finished_ || change_.ops.empty() || peer_first_appearance_) return false;
  // `doc` keeps the document alive: when it is this transaction's, it
  // serves without taking a reference from the weak pointer.
  if (!doc || doc_.owner_before(doc) || doc.owner_before(doc_)) return false;
  if (!doc->pre_commit_subs.is_empty() || !doc->local_update_subs.is_empty()) return false;
  // Events are delivered after the locks are let go: the plain commit does.
  if (state.is_recording()) {
    doc->commit_recorded.store(true, std::memory_order_relaxed);
    return false;
  }
  finished_ = true;
  // The change goes to the op log from its place here: one that joins the
  // stored change before it gives up only its op. Nothing records events,
  // so the hints make none and the state takes no batch.
  fill_change(oplog);
  event_hints_.clear();
  const ID last{peer_, next_counter_ - 1};
  const int64_t stored = oplog.insert_new_change(std::move(change_), true, last);
  // The moved-from list has no promised content, and this object lives on: the renewed transaction
  // has to start empty.
  change_.ops.clear();
  // As a fresh transaction starts: no origin, message or timestamp.
  origin_ = InternalString();
  if (state.peer_id() == peer_) {
    // The state now stands at this change's last op, the one dependency of
    // the next: its counter and Lamport time follow on, and its timestamp
    // is the one the change was stored under.
    state.renew_local_txn_at(last);
    change_.deps.set_one(last);
    start_counter_ = next_counter_;
    start_lamport_ = next_lamport_;
    latest_timestamp_ = stored;
  } else {
    // The state has a different peer id than this transaction, so the counters cannot just follow
    // on. Closing and starting again reads those of the new peer.
    state.commit_local_txn_at(last);
    start_at(state, oplog, origin_);
  }
  // Neither branch above resets the message or the timestamp, and without this they would pass to
  // the next change.
  change_.commit_msg = CommitMessage();
  timestamp_.reset();
  recording_ = false;
  finished_ = false;
  return true;
}

// Closes the state's side even when events are waiting, unlike commit_without_events, and notes
// whether the state was recording. The frontiers go back unchanged, as no op has moved them.
std::optional<CommitOptions> Transaction::commit_without_ops(DocInner& doc) {
  {
    StateGuard sg = doc.state.lock();
    recording_ = (*sg)->is_recording();
    (*sg)->commit_txn((*sg)->frontiers(), std::nullopt);
  }
  event_hints_.clear();
  CommitOptions carried = CommitOptions::from_finished_txn(origin_.as_str(), change_.commit_msg, timestamp_);
  carried.begin_next_txn = true;
  return std::optional<CommitOptions>(std::move(carried));
}

std::optional<CommitOptions> Transaction::commit_without_events(DocInner& doc) {
  if (finished_ || !change_.ops.empty()) fatal("assertion failed: an open transaction without ops");
  {
    StateGuard sg = doc.state.lock();
    const DiffRecorder& r = (*sg)->recorder();
    // `finished_` is still false at this point, so a caller that gets nothing back can go on to
    // commit().
    if (r.recording && !(r.pending.empty() && r.events.empty())) return std::nullopt;
    (*sg)->commit_txn((*sg)->frontiers(), std::nullopt);
  }
  finished_ = true;
  event_hints_.clear();
  CommitOptions carried = CommitOptions::from_finished_txn(origin_.as_str(), change_.commit_msg, timestamp_);
  carried.begin_next_txn = true;
  return carried;
}

// The counters stay behind when the change leaves, because insert_change still works out the last
// id from them.
Change Transaction::take_change(const OpLog& oplog) {
  fill_change(oplog);
  Change change = std::move(change_);
  change_.ops.clear();
  return change;
}

std::shared_ptr<ChangeModifier> Transaction::run_pre_commit(DocInner& doc, Change& change) {
  // The hooks run with no op-log or state lock held, so they may read the
  // document; with nobody subscribed nothing is built.
  if (doc.pre_commit_subs.is_empty()) return nullptr;
  // The summary has to be built before the change is moved into the op log, after which `change`
  // holds nothing to describe.
  ChangeSummary summary = ChangeSummary::from_change(change);
  {
    OpLogGuard og = doc.oplog.lock();
    (*og)->set_committing_change(std::move(change));
  }
  // Shared with the subscribers through the payload: what they put in it is applied to the change
  // by insert_change.
  auto modifier = std::make_shared<ChangeModifier>();
  doc.pre_commit_subs.emit(UnitKey{}, PreCommitPayload{std::move(summary), origin_.to_string(), modifier});
  return modifier;
}

int64_t Transaction::insert_change(OpLog& oplog, DocState& state, Change&& change, ChangeModifier* modifier) {
  // A modifier means the change was parked in the op log, so the one passed in is only a
  // moved-from shell and is replaced. With null it is used as it came.
  if (modifier) {
    std::optional<Change> back = oplog.take_committing_change();
    if (!back) fatal("called `Option::unwrap()` on a `None` value");
    change = std::move(*back);
    modifier->apply(change);
  }
  // The hints become events only for a state that records them.
  std::optional<StateDiffBatch> batch;
  recording_ = state.is_recording();
  // Has to happen before the insert, which consumes the change whose ops the events are made from.
  if (recording_) batch = local_event_batch(change, std::move(event_hints_), origin_, arena_);
  event_hints_.clear();
  // The change holds this transaction's ops, which end at its last counter.
  const ID last{peer_, next_counter_ - 1};
  const int64_t stored = oplog.insert_new_change(std::move(change), true, last);
  // Read after the insert, so that the batch carries the version with this change in it.
  if (batch) batch->new_version = oplog.dag.frontiers();
  state.commit_txn(Frontiers(last), std::move(batch));
  return stored;
}

// Reads only members and takes no lock. The printed frontiers are the dependencies from the
// opening, not the state's present version.
std::string Transaction::debug_string() const {
  std::string s =
      "Transaction { peer: " + std::to_string(peer_) + ", origin: \"" + origin_.to_string() +
      "\", start_counter: " + std::to_string(start_counter_) + ", next_counter: " + std::to_string(next_counter_) +
      ", start_lamport: " + std::to_string(start_lamport_) + ", next_lamport: " + std::to_string(next_lamport_) +
      ", frontiers: " + change_.deps.debug_string() + ", local_ops: [";
  bool first = true;
  for (const Op& op : change_.ops) {
    if (!first) s += ", ";
    first = false;
    s += op.debug_string();
  }
  s += "], event_hints: {";
  first = true;
  for (const auto& [idx, hints] : event_hints_) {
    if (!first) s += ", ";
    first = false;
    s += idx.to_string() + ": [";
    for (size_t i = 0; i < hints.size(); ++i) s += (i ? ", " : "") + hints[i].debug_string();
    s += "]";
  }
  // The arena is printed as a fixed word, and the callback only as present or not.
  s += "}, arena: SharedArena, finished: " + std::string(finished_ ? "true" : "false") +
       ", on_commit: " + std::string(on_commit_ ? "true" : "false") +
       ", timestamp: " + (timestamp_ ? "Some(" + std::to_string(*timestamp_) + ")" : std::string("None")) + " }";
  return s;
}

}  // namespace kelp
