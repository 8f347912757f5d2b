/*
 * Edits and reads a list that is either a container in a document or a detached record in memory.
 * A public edit branches once: attached, it runs its _with_txn counterpart inside with_txn, which
 * turns the edit into ListOps for txn.apply_local_op; detached, it changes the record's vector
 * under the record's mutex. Reads split the same way, between the document's ListState under the
 * state lock and the record. Attaching copies the content into a new container through the same
 * _with_txn inserts.
 */
#include "kelp/internal/handler/list_handler.h"

#include <mutex>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_copy.h"
#include "kelp/internal/handler/list_reads.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

// Runs `f(const ListState*)` on the list's state under the state lock (nullptr:
// it reads as empty).
template <typename F>
auto read_list(const BasicHandler& b, F&& f) {
  return b.read_state<ListState, &ContainerState::as_list>(std::forward<F>(f));
}

}  // namespace

// ---- Edits ----

Result<void> ListHandler::insert(uint64_t pos, KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
  }
  DetachedListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  // A position equal to the size is allowed and appends: with 3 elements, 0 to 3 are accepted and
  // 4 is OutOfBound.
  if (pos > st.value.size()) return KelpError::OutOfBound(pos, st.value.size(), KELP_POSITION);
  // Children are kept as handles only, so attaching never meets a
  // container value it would have to refuse half-way.
  if (value.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
  st.value.insert(st.value.begin() + static_cast<std::ptrdiff_t>(pos), ValueOrHandler(std::move(value)));
  return {};
}

Result<void> ListHandler::insert_with_txn(Transaction& txn, uint64_t pos, KelpValue value) const {
  // The length is read afresh on each call. copy_list_into inserts at 0, 1, 2 and so on into a new
  // list, so each position is in bounds only because the insert before it has lengthened the list.
  uint64_t n = len();
  if (pos > n) return KelpError::OutOfBound(pos, n, KELP_POSITION);
  return insert_in_bounds(txn, pos, std::move(value));
}

// Requires `pos` to be at most the current length and does not check it: insert_with_txn has
// compared it, and push_with_txn passes the length itself. Every refusal comes before
// apply_local_op, so a refused value records no op.
Result<void> ListHandler::insert_in_bounds(Transaction& txn, uint64_t pos, KelpValue value) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  if (value.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
  // Text the change decoder would refuse must never be committed.
  if (!value.has_valid_text()) return KelpError::ArgErr(std::string(kTextNotUtf8));
  std::vector<KelpValue> one;
  one.push_back(std::move(value));
  // The hint describes the same edit as the op below, one element at `pos`, so the two must be
  // kept in step.
  EventHint hint{EventHint::InsertList{1, static_cast<size_t>(pos)}};
  return txn.apply_local_op(b->container_idx,
                            RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), pos})),
                            std::move(hint), b->doc);
}

Result<void> ListHandler::push(KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return push_with_txn(txn, std::move(value)); });
  }
  return insert(len(), std::move(value));
}

Result<void> ListHandler::push_with_txn(Transaction& txn, KelpValue value) const {
  // The length is the insert position, so going straight to insert_in_bounds avoids reading it a
  // second time for a bounds check that could not fail.
  return insert_in_bounds(txn, len(), std::move(value));
}

Result<Handler> ListHandler::insert_container(uint64_t pos, const Handler& child) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return insert_container_with_txn(txn, pos, child); });
  }
  DetachedListState& st = **detached_state();
  if (child.detached_reaches(&st)) return KelpError::ArgErr(std::string(kCycleRefused));
  std::lock_guard<std::mutex> lock(st.mu);
  if (pos > st.value.size()) return KelpError::OutOfBound(pos, st.value.size(), KELP_POSITION);
  // The list stores a copy of the handle, not of the content. A detached child's copy shares its
  // record, so later edits through `child` or the returned handle also show up inside this list.
  st.value.insert(st.value.begin() + static_cast<std::ptrdiff_t>(pos), ValueOrHandler(child));
  return child;
}

Result<Handler> ListHandler::insert_container_with_txn(Transaction& txn, uint64_t pos, const Handler& child) const {
  if (pos > len()) return KelpError::OutOfBound(pos, len(), KELP_POSITION);
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  // Copying an attached ancestor into its own descendant would never end.
  if (const BasicHandler* c = child.basic(); c != nullptr && is_self_or_descendant(*c, *b)) {
    return KelpError::ArgErr(std::string(kCycleRefused));
  }
  // A new container is named by the op that creates it, so its id is taken from the transaction's
  // next counter before that op is applied. Computed after apply_local_op, or with another op in
  // between, the id would no longer match the insert.
  ContainerID new_id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, child.container_type());
  std::vector<KelpValue> one;
  one.push_back(KelpValue::from_container(new_id));
  EventHint hint{EventHint::InsertList{1, static_cast<size_t>(pos)}};
  // The container must exist in this list before its content is copied, since attach records
  // further ops on `new_id`. A nested list child comes back through copy_list_into to this method,
  // one level deeper. If attach fails, the insert op has already been applied.
  KELP_TRY(txn.apply_local_op(b->container_idx,
                              RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), pos})),
                              std::move(hint), b->doc));
  return child.attach(txn, *b, new_id);
}

// Requires an attached handle and a range inside the list: a missing element is a fatal stop, not
// an error. The caller has already compared the range with the length.
std::vector<ID> ListHandler::collect_delete_ids(uint64_t pos, uint64_t len) const {
  return read_list(*basic(), [&](const ListState* l) {
    std::vector<ID> ids;
    ids.reserve(len);
    for (uint64_t i = pos; i < pos + len; ++i) {
      const ListElem* e = l ? l->get(i) : nullptr;
      if (e == nullptr) fatal("called `Option::unwrap()` on a `None` value");
      ids.push_back(e->id.id());
    }
    return ids;
  });
}

Result<void> ListHandler::delete_(uint64_t pos, uint64_t len) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
  }
  // An empty range succeeds before any bounds check, whatever `pos` is, and delete_with_txn does
  // the same.
  if (len == 0) return {};
  DetachedListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  uint64_t n = st.value.size();
  if (pos > n || len > n - pos) return KelpError::OutOfBound(pos > n ? pos : pos + len, n, KELP_POSITION);
  auto first = st.value.begin() + static_cast<std::ptrdiff_t>(pos);
  st.value.erase(first, first + static_cast<std::ptrdiff_t>(len));
  return {};
}

Result<void> ListHandler::delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len) const {
  if (len == 0) return {};
  // The parameter `len` hides the method of the same name, hence `this->`.
  uint64_t n = this->len();
  // Compared without forming pos + len, which a caller's len can wrap; the
  // reported end saturates for the same reason.
  if (pos > n || len > n - pos) {
    // With 4 elements, pos 3 and len 5 give 5 > 1, and the error reports the end as 8.
    uint64_t end = pos > UINT64_MAX - len ? UINT64_MAX : pos + len;
    return KelpError::OutOfBound(end, n, KELP_POSITION);
  }
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  // All the ids are collected before the first delete, because each delete shifts the later
  // elements and their old positions stop being valid.
  std::vector<ID> ids = collect_delete_ids(pos, len);
  for (const ID& id : ids) {
    // Each op removes one element by id, and all of them use the same position, since the next
    // element moves down into it. Deleting pos 2, len 3 gives three ops at position 2, with the
    // ids of the elements first found at 2, 3 and 4.
    DeleteSpanWithId span{id, DeleteSpan{static_cast<int64_t>(pos), 1}};
    EventHint hint{EventHint::DeleteList{span}};
    KELP_TRY(txn.apply_local_op(b->container_idx, RawOpContent(ListOp(span)), std::move(hint), b->doc));
  }
  return {};
}

// On an empty list the length is 0, so delete_with_txn returns at once and no op is recorded.
Result<void> ListHandler::clear_with_txn(Transaction& txn) const { return delete_with_txn(txn, 0, len()); }

Result<std::optional<KelpValue>> ListHandler::pop() const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return pop_with_txn(txn); });
  }
  DetachedListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.value.empty()) return std::optional<KelpValue>();
  // A child container is returned as a Container value of its id, not as a handle, which matches
  // what the attached pop reads through get.
  KelpValue v = st.value.back().to_value();
  st.value.pop_back();
  return std::optional<KelpValue>(std::move(v));
}

Result<std::optional<KelpValue>> ListHandler::pop_with_txn(Transaction& txn) const {
  uint64_t n = len();
  if (n == 0) return std::optional<KelpValue>();
  // The value has to be read before the delete, which removes the element from the state that get
  // looks at.
  std::optional<KelpValue> last = get(n - 1);
  KELP_TRY(delete_with_txn(txn, n - 1, 1));
  return last;
}

// ---- Reads ----

uint64_t ListHandler::len() const {
  if (const BasicHandler* b = basic()) {
    return read_list(*b, [](const ListState* l) -> uint64_t { return l ? l->len() : 0; });
  }
  DetachedListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.value.size();
}

std::optional<KelpValue> ListHandler::get(uint64_t pos) const {
  if (const BasicHandler* b = basic()) {
    return read_list(*b, [&](const ListState* l) -> std::optional<KelpValue> {
      const ListElem* e = l ? l->get(pos) : nullptr;
      if (e == nullptr) return std::nullopt;
      return e->value;
    });
  }
  std::optional<ValueOrHandler> item = detached_list_item(**detached_state(), pos);
  if (!item) return std::nullopt;
  return item->to_value();
}

std::optional<ValueOrHandler> ListHandler::get_value_or_handler(uint64_t pos) const {
  return list_value_or_handler(*this, pos);
}

Result<Handler> ListHandler::get_child_handler(uint64_t pos) const { return list_child_handler(*this, pos); }

std::optional<ID> ListHandler::get_id_at(uint64_t pos) const {
  const BasicHandler* b = basic();
  // Only elements in a document's state carry op ids, so a detached list has none to give, and no
  // cursor either.
  if (b == nullptr) return std::nullopt;
  return read_list(*b, [&](const ListState* l) -> std::optional<ID> {
    if (l == nullptr) return std::nullopt;
    std::optional<IdFull> id = l->get_id_at(pos);
    if (!id) return std::nullopt;
    return id->id();
  });
}

std::optional<Cursor> ListHandler::get_cursor(uint64_t pos, Side side) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  // The length and the id are taken in one read under the state lock, so the cases below judge
  // `pos` against the same state that the id came from.
  auto [n, id] = read_list(*b, [&](const ListState* l) -> std::pair<uint64_t, std::optional<ID>> {
    if (l == nullptr) return {0, std::nullopt};
    std::optional<IdFull> found = l->get_id_at(pos);
    return {l->len(), found ? std::optional<ID>(found->id()) : std::nullopt};
  });
  // An empty list has no element to hold on to, so the cursor names only the container, at
  // position 0, and Middle becomes Left.
  if (n == 0) return Cursor{std::nullopt, b->id, side == Side::Middle ? Side::Left : side, 0};
  // A position at or past the end is clamped: with 3 elements, pos 7 gives a cursor without an id,
  // on the Right side at position 3, whatever `side` was asked for.
  if (pos >= n) return Cursor{std::nullopt, b->id, Side::Right, n};
  if (!id) return std::nullopt;
  return Cursor{id, b->id, side, pos};
}

KelpValue ListHandler::local_value() const { return detached_list_value(**detached_state()); }

Result<KelpValue> ListHandler::local_deep_value() const { return detached_list_deep_value(**detached_state()); }

Result<KelpValue> ListHandler::get_deep_value_with_id() const { return deep_value_with_id("inner_state"); }

// ---- Attachment ----

Result<ListHandler> ListHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  // `new_id` must name a List, or attach_target stops fatally. This handle may itself be attached,
  // in which case its current values are copied and the source container is left as it is.
  return copy_list_into(txn, *this, attach_target(parent, new_id));
}

}  // namespace kelp
