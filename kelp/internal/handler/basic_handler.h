// BasicHandler: the attached core of every container handle: which
// container, of which document, under which arena index. Edits reach the
// document's open transaction through with_txn; reads run under the
// document-state lock through with_state.
//
// A detached handle has no core. Where its id or index is asked for it
// answers the placeholders below; nothing is registered anywhere.
#ifndef KELP_INTERNAL_HANDLER_BASIC_HANDLER_H_
#define KELP_INTERNAL_HANDLER_BASIC_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelp/base/fatal.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/doc/transaction.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

class Handler;

// The id a detached handle of `kind` reports: Normal {peer PeerID::MAX,
// counter 0, kind}.
ContainerID detached_placeholder_id(ContainerType kind);
// The index a detached handle reports: all 32 bits set.
inline constexpr ContainerIdx kDetachedContainerIdx{0xFFFFFFFFu};

// The op log and the state an edit's caller holds with the slot
// (with_txn_held); both null when the edit takes them itself.
struct HeldLocks {
  OpLog* oplog = nullptr;
  DocState* state = nullptr;
};

struct BasicHandler;
// Whether `target` is `root` itself or a container below it, walking the
// state's child links from `root`.
bool is_self_or_descendant(const BasicHandler& root, const BasicHandler& target);

struct BasicHandler {
  ContainerID id;
  KelpDocImpl doc;  // a counted reference: the document lives while the handle does
  ContainerIdx container_idx;

  // The core for `id` on `doc`, registering `id` in the document's arena.
  static BasicHandler make(ContainerID id, KelpDocImpl doc);

  // Runs `f(Transaction&)` in the document's open transaction (beginning
  // the auto-commit one when none is open) and returns its Result; on a
  // document that cannot be edited, AutoCommitNotStarted.
  // (The handle itself is not changed by either; only the document is.)
  template <typename F>
  auto with_txn(F&& f) const {
    using R = std::invoke_result_t<F, Transaction&>;
    KelpDocImpl& d = const_cast<KelpDocImpl&>(doc);
    return d.with_txn([&](Transaction& txn) -> R {
      // The container's stored record is decoded first: an edit of one that
      // does not decode fails with that error before the edit reads the
      // container (reads take such a container for empty) or records an op.
      Result<void> decodes = d.with_state([&](DocState& s) { return s.decode_for_edit(container_idx); });
      if (!decodes.ok()) return R(std::move(decodes).error());
      return std::forward<F>(f)(txn);
    });
  }
  // As with_txn, without the decode: for an edit that decodes the container
  // itself (DocState::decode_for_edit, first) under the hold of the locks
  // that records its op (Transaction::apply_local_op_if).
  template <typename F>
  auto with_txn_decoding_itself(F&& f) const {
    return const_cast<KelpDocImpl&>(doc).with_txn(std::forward<F>(f));
  }
  // The same with the op log and the state held too (with_txn_held).
  template <typename F>
  auto with_txn_held(F&& f) const {
    return const_cast<KelpDocImpl&>(doc).with_txn_held(std::forward<F>(f));
  }
  // Runs `f(DocState&)` under the document-state lock.
  template <typename F>
  auto with_state(F&& f) const {
    return const_cast<KelpDocImpl&>(doc).with_state(std::forward<F>(f));
  }
  // The same on the state the caller holds, when it holds it.
  template <typename F>
  auto with_state(const HeldLocks& held, F&& f) const {
    if (held.state != nullptr) return std::forward<F>(f)(*held.state);
    return with_state(std::forward<F>(f));
  }
  // Records an op on this container in `txn` (apply_local_op_if), under
  // the caller's hold of the op log and the state when it has one.
  Result<void> apply_local_op(Transaction& txn, const HeldLocks& held, RawOpContent&& content, EventHint&& hint,
                              const LocalOpCheck& check) const {
    if (held.oplog != nullptr) {
      return txn.apply_local_op_held(*held.oplog, *held.state, container_idx, std::move(content), std::move(hint), doc,
                                     check);
    }
    return txn.apply_local_op_if(container_idx, std::move(content), std::move(hint), doc, check);
  }
  // Runs `f(const S*)` under the document-state lock on the container's
  // state of the kind S, picked out by `As` (&ContainerState::as_map, ...;
  // a template argument, so the call is direct). A container without state,
  // or whose stored record does not decode, is given nullptr and reads as
  // empty; a state of another kind is a fatal stop.
  template <typename S, Result<const S*, std::string> (ContainerState::*As)() const, typename F>
  auto read_state(F&& f) const {
    return with_state([&](DocState& s) { return std::forward<F>(f)(state_in<S, As>(s)); });
  }
  // What read_state hands its function, for a caller holding the lock.
  template <typename S, Result<const S*, std::string> (ContainerState::*As)() const>
  const S* state_in(DocState& s) const {
    Result<const ContainerState*> st = s.store().get_container(container_idx);
    if (!st.ok() || *st == nullptr) return nullptr;
    Result<const S*, std::string> t = ((*st)->*As)();
    if (!t) fatal("called `Option::unwrap()` on a `None` value");
    return *t;
  }

  // state_in for an edit, which decodes the stored record first: its
  // decode error, else the state (nullptr when there is none). An edited
  // state is found at once.
  template <typename S, Result<const S*, std::string> (ContainerState::*As)() const>
  Result<const S*> state_for_edit(DocState& s) const {
    if (const ContainerState* st = s.store().decoded_state_mut(container_idx)) {
      Result<const S*, std::string> t = (st->*As)();
      if (!t) fatal("called `Option::unwrap()` on a `None` value");
      return *t;
    }
    KELP_TRY(s.decode_for_edit(container_idx));
    return state_in<S, As>(s);
  }

  // The container's shallow value (children as Container values); a
  // container without state, or whose stored record does not decode, reads
  // as its kind's empty value (Unknown kinds: Null).
  KelpValue get_value() const;
  // The value with every child container expanded. Errors: the state's (a
  // record that does not decode, nesting past the state's bound).
  Result<KelpValue> get_deep_value() const;
  // The deep value with container ids kept.
  Result<KelpValue> get_deep_value_with_id() const;
  // Whether the document counts the container as deleted.
  bool is_deleted() const;
  // The attached handle of the parent container; none for a root. A
  // parent of kind Unknown is a fatal stop.
  std::optional<Handler> get_parent() const;
  // Same document and same container.
  bool same_container(const BasicHandler& o) const { return id == o.id && doc.same_doc(o.doc); }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_BASIC_HANDLER_H_
