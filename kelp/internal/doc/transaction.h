// Transaction: the buffer of a document's local edits between two commits.
//
// Every handler edit is one apply_local_op: the op is applied to the state at
// once (reads see it), gets the peer's next counter and Lamport time, extends
// the op log's causal graph (version vector and frontiers include pending
// edits), and is appended to `local_ops`, folded into the previous op where
// they continue each other. Its event hint is kept per container for the
// commit, which turns the ops into one Change of the op log.
//
// A transaction keeps only a weak reference to its document: it never keeps
// the document alive, and once the document is gone it commits nothing.
// Dropping an unfinished transaction commits it.
#ifndef KELP_INTERNAL_DOC_TRANSACTION_H_
#define KELP_INTERNAL_DOC_TRANSACTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/internal/change/commit_options.h"
#include "kelp/internal/doc/event_hint.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/op/raw_op.h"
#include "kelp/rle/rle_vec.h"
#include "kelp/version/frontiers.h"

namespace kelp {

class ChangeModifier;
class DocState;
class KelpDocImpl;
class OpLog;
struct DocInner;

// Run after a commit with the document record and the committed id span
// {peer, start .. end}; KelpDocImpl::begin_transaction installs the local-update
// emission here.
using OnCommitFn = std::function<void(DocInner& doc, const IdSpan& span)>;

// A caller's `Result<bool>(DocState&)` function, held by reference for the
// length of one call (no copy, no allocation, as a std::function of a few
// captures would make).
class LocalOpCheck {
 public:
  template <typename F>
  explicit LocalOpCheck(F& f)
      : fn_(&f), call_([](void* fn, DocState& s) -> Result<bool> { return (*static_cast<F*>(fn))(s); }) {}
  Result<bool> operator()(DocState& s) const { return call_(fn_, s); }

 private:
  void* fn_;
  Result<bool> (*call_)(void*, DocState&);
};

class Transaction {
 public:
  // Opens a transaction on `doc` (op-log then state lock, released before
  // returning). The state must not be in a transaction already (fatal
  // "Cannot start a transaction while another one is in progress").
  static Transaction open(const std::shared_ptr<DocInner>& doc, InternalString origin);
  // The same, made in place (std::optional::emplace).
  Transaction(const std::shared_ptr<DocInner>& doc, const InternalString& origin);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Commits the transaction when it is not finished yet.
  ~Transaction();

  // Records one edit of container `container`. `handler_doc` is the document
  // of the calling handler: another document gives UnmatchedContext. A
  // deleted container gives ContainerDeleted; the state's own refusal is
  // returned unchanged. Nothing is recorded on error.
  Result<void> apply_local_op(ContainerIdx container, RawOpContent content, EventHint hint,
                              const KelpDocImpl& handler_doc);
  // As apply_local_op, with `check(state)` run first under the same hold of
  // the locks, so that an edit which reads the state before it records
  // takes them once: its error is returned and false records nothing.
  // The check may complete `content` and `hint` (a text edit writes the
  // place it found) but not change the op's length, which is read before
  // the check runs; `content` is left moved-from when recorded.
  Result<void> apply_local_op_if(ContainerIdx container, RawOpContent&& content, EventHint&& hint,
                                 const KelpDocImpl& handler_doc, const LocalOpCheck& check);
  // The same with the op log and the state already locked by the caller
  // (KelpDocImpl::with_txn_held), for an edit that takes the three locks
  // in one acquisition.
  Result<void> apply_local_op_held(OpLog& oplog, DocState& state, ContainerIdx container, RawOpContent&& content,
                                   EventHint&& hint, const KelpDocImpl& handler_doc, const LocalOpCheck& check);

  // Turns the ops into one change of the op log, runs the pre-commit hooks,
  // and the on-commit callback if it is still here. Returns the carried
  // options (begin_next_txn true) only for a transaction without ops. A
  // finished transaction, or one whose document is gone, does nothing.
  Result<std::optional<CommitOptions>> commit();

  // Commits the ops and opens the transaction again in place, `oplog` and
  // `state` locked by the caller with the slot: what commit() and a fresh
  // transaction of the same document would do, when the commit has nothing
  // to run or deliver. False, with nothing done, when it has (pre-commit
  // hooks, local-update subscribers, a state recording events, a peer's
  // first change) or holds no ops, or when `doc` is not its document.
  bool commit_and_renew(const std::shared_ptr<DocInner>& doc, OpLog& oplog, DocState& state);
  // The commit of a transaction without ops, when it would deliver no
  // event (the state has none waiting): closes the state's transaction and
  // returns the carried options, as commit() would; none, with nothing
  // done, when events wait.
  std::optional<CommitOptions> commit_without_events(DocInner& doc);
  // Opens a finished transaction without ops again on `doc`, with a fresh
  // version as open() gives one, keeping its on-commit callback, then
  // `carried` applied as to a renewed transaction.
  void reopen(const std::shared_ptr<DocInner>& doc, const CommitOptions& carried);
  // The same pair for an import that runs while this open transaction
  // holds no ops, its origin, message and timestamp kept as they are:
  // pause_for_import closes the state's transaction (false, with nothing
  // done, when events wait); resume_after_import opens it again at the
  // version the import left, `state` and `oplog` locked by the caller.
  bool pause_for_import(DocInner& doc);
  void resume_after_import(const std::shared_ptr<DocInner>& doc, DocState& state, const OpLog& oplog);

  // Origin, message and timestamp all replaced (absent origin: empty).
  void apply_commit_options(const CommitOptions& options);
  // Fills only what the transaction has not got yet.
  void set_commit_defaults(const CommitOptions& options);
  void set_msg(CommitMessage msg) { change_.commit_msg = std::move(msg); }
  void set_origin(InternalString origin) { origin_ = std::move(origin); }
  void set_timestamp(std::optional<int64_t> ts) { timestamp_ = ts; }
  void set_on_commit(OnCommitFn f) { on_commit_ = std::move(f); }
  OnCommitFn take_on_commit() { return std::exchange(on_commit_, nullptr); }

  bool is_empty() const { return change_.ops.empty(); }
  bool is_finished() const { return finished_; }
  PeerID peer() const { return peer_; }
  const InternalString& origin() const { return origin_; }
  const CommitMessage& msg() const { return change_.commit_msg; }
  std::optional<int64_t> timestamp() const { return timestamp_; }
  Counter start_counter() const { return start_counter_; }
  Counter next_counter() const { return next_counter_; }
  Lamport start_lamport() const { return start_lamport_; }
  Lamport next_lamport() const { return next_lamport_; }
  const Frontiers& frontiers() const { return change_.deps; }
  const RleVec<Op>& local_ops() const { return change_.ops; }
  // Op units recorded so far.
  uint32_t len() const { return static_cast<uint32_t>(next_counter_ - start_counter_); }
  IdSpan id_span() const { return IdSpan(peer_, start_counter_, next_counter_); }
  bool peer_first_appearance() const { return peer_first_appearance_; }
  // Whether the state recorded events when the commit closed its
  // transaction (false before the commit).
  bool committed_while_recording() const { return recording_; }
  void clear_peer_first_appearance() { peer_first_appearance_ = false; }

  // "Transaction { peer: 1, origin: \"\", start_counter: 0, ... }".
  std::string debug_string() const;

 private:
  // Shares `arena` (a default one would make a fresh arena to drop).
  explicit Transaction(SharedArena arena) : arena_(std::move(arena)) {}

  // The steps of commit(): a transaction without ops only closes the
  // state's; else its ops become a change (take_change), the pre-commit
  // hooks see it (run_pre_commit, which parks it in the op log when there
  // are hooks and returns their modifier) and it goes into the op log and
  // closes the state's transaction with its event (insert_change). Without
  // hooks the change is made and stored under one hold of the locks.
  std::optional<CommitOptions> commit_without_ops(DocInner& doc);
  // Starts the state's transaction and takes the version of `state` and
  // `oplog` (both locked by the caller), as open() does.
  void start_at(DocState& state, const OpLog& oplog, const InternalString& origin);
  // `oplog` locked by the caller, for the clock when no timestamp is set.
  Change take_change(const OpLog& oplog);
  // Sets the change's id, Lamport time and timestamp (the clock read from
  // `oplog`, locked by the caller, when no timestamp is set).
  void fill_change(const OpLog& oplog);
  std::shared_ptr<ChangeModifier> run_pre_commit(DocInner& doc, Change& change);
  // Both locked by the caller. Returns the timestamp the change is stored
  // under (OpLog::insert_new_change).
  int64_t insert_change(OpLog& oplog, DocState& state, Change&& change, ChangeModifier* modifier);
  // The steps of an edit: the handler's document when it is this
  // transaction's (else the UnmatchedContext error for it), then the op
  // checked and recorded with its event hint under the caller's locks.
  DocInner* handler_doc_if_mine(const KelpDocImpl& handler_doc) const;
  KelpError unmatched_context(const KelpDocImpl& handler_doc) const;
  Result<void> record_local_op(OpLog& oplog, DocState& state, ContainerIdx container, RawOpContent&& content,
                               EventHint&& hint, const LocalOpCheck& check);

  PeerID peer_ = 0;
  InternalString origin_;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  // The change being made, in place: its deps (the state's frontiers when
  // opened), message and ops; its id, Lamport time and timestamp are filled
  // in at the commit.
  Change change_;
  EventHintMap event_hints_;
  SharedArena arena_;
  bool finished_ = false;
  OnCommitFn on_commit_;
  std::optional<int64_t> timestamp_;
  std::weak_ptr<DocInner> doc_;
  int64_t latest_timestamp_ = 0;  // the change's timestamp never goes below it
  bool peer_first_appearance_ = false;
  bool recording_ = false;  // see committed_while_recording()
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_TRANSACTION_H_
