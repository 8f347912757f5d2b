// ListHandler: the handle of a list container, an ordered sequence of plain
// values and child containers. Positions are element indices; lengths are
// element counts.
//
// Attached, it edits through the document's open transaction (one op per
// element: an insert or a delete) and reads the list state under the state
// lock; detached, it edits its own vector (DetachedListState). Copies of an
// attached handle name the same container; copies of a detached handle
// share one vector. Identity, attachment and the shallow and deep value are
// the core's (handler_core.h); this file holds the list's own operations.
//
// Inserting a handle into an attached list records the insert that places
// a new child container (its id: the transaction's peer and next counter),
// then copies the handle's content into it in the same transaction.
#ifndef KELP_INTERNAL_HANDLER_LIST_HANDLER_H_
#define KELP_INTERNAL_HANDLER_LIST_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/handler/handler_core.h"

namespace kelp {

class Handler;
class ValueOrHandler;
struct DetachedListState;
struct ListEventDiff;

class ListHandler : public HandlerCore<ListHandler, DetachedListState> {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::List;
  static constexpr std::string_view kName = "ListHandler";
  using HandlerCore::HandlerCore;

  // ---- Edits ----
  // Inserts `value` at `pos` (len() appends). OutOfBound past the end; a
  // Container value is ArgErr (use insert_container).
  Result<void> insert(uint64_t pos, KelpValue value) const;
  Result<void> insert_with_txn(Transaction& txn, uint64_t pos, KelpValue value) const;
  Result<void> push(KelpValue value) const;
  Result<void> push_with_txn(Transaction& txn, KelpValue value) const;
  // Places `child` at `pos`. Attached: a new child container holding a copy
  // of the child's content; returns its attached handle. Detached: the
  // child itself is stored and returned.
  Result<Handler> insert_container(uint64_t pos, const Handler& child) const;
  Result<Handler> insert_container_with_txn(Transaction& txn, uint64_t pos, const Handler& child) const;
  // Removes [pos, pos + len). len 0 always succeeds; a range past the end is
  // OutOfBound with pos = the range's end (nothing removed).
  Result<void> delete_(uint64_t pos, uint64_t len) const;
  Result<void> delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len) const;
  // Removes every element (the core's clear runs it when attached).
  Result<void> clear_with_txn(Transaction& txn) const;
  // Removes the last element and returns its value; none when empty.
  Result<std::optional<KelpValue>> pop() const;
  Result<std::optional<KelpValue>> pop_with_txn(Transaction& txn) const;

  // ---- Reads ----
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  // The value at `pos` (a child as a Container value); none past the end.
  std::optional<KelpValue> get(uint64_t pos) const;
  // The value, or a handle of the child container there; none past the end.
  std::optional<ValueOrHandler> get_value_or_handler(uint64_t pos) const;
  // The child container at `pos`: OutOfBound past the end, ArgErr for a
  // plain value.
  Result<Handler> get_child_handler(uint64_t pos) const;
  // The id of the op that inserted the element at `pos`; none when
  // detached or past the end.
  std::optional<ID> get_id_at(uint64_t pos) const;
  // A cursor at `pos`; none when detached.
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const;
  // The deep value with container ids kept; detached: MisuseDetachedContainer.
  Result<KelpValue> get_deep_value_with_id() const;

  // ---- Attachment ----
  // Copies this list's content into the new list container `new_id` (made
  // by the caller's op on `parent`) and returns its handle.
  Result<ListHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

  // ---- Diffs (apply_diff.cc) ----
  // Replays a list delta as edits (Handler::apply_diff), walking element
  // positions: a retain moves on, a replace deletes and then inserts its
  // values, a child container created afresh with old id -> new id in
  // `remap`. The first failing edit ends it; a detached list is
  // NotImplemented.
  Result<void> apply_diff(const ListEventDiff& diff, ContainerRemap& remap) const;

 private:
  friend class HandlerCore<ListHandler, DetachedListState>;
  // The value and deep value of the local vector.
  KelpValue local_value() const;
  Result<KelpValue> local_deep_value() const;
  // The ids of the elements [pos, pos + len), under one hold of the state
  // lock; the caller checked the range.
  std::vector<ID> collect_delete_ids(uint64_t pos, uint64_t len) const;
  // insert_with_txn once the caller knows pos is at most len().
  Result<void> insert_in_bounds(Transaction& txn, uint64_t pos, KelpValue value) const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_LIST_HANDLER_H_
