/*
 * Edits, reads and attaches a list whose elements keep their identity when they are moved or
 * overwritten. An attached edit turns user indexes, which count visible elements, into op indexes,
 * which count slots including the dead ones, under the state lock; it then records ops in the
 * transaction along with event hints that keep the user indexes. A detached handle works on its
 * shared vector under that record's mutex and has no dead slots. Bounds are checked before the
 * value, and both before anything is recorded. Applying a delta is built on the same insert, move
 * and delete methods, with its deletions postponed to the end.
 */
#include "kelp/internal/handler/movable_list_handler.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_copy.h"
#include "kelp/internal/handler/list_reads.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

// Runs `f(const MovableListState*)` on the state under the state lock
// (nullptr: it reads as empty).
template <typename F>
auto read_movable(const BasicHandler& b, F&& f) {
  return b.read_state<MovableListState, &ContainerState::as_movable_list>(std::forward<F>(f));
}

// The op index of user index `u` (u <= len()): where an insert at `u` goes,
// directly before the slot now showing element `u`, after the dead slots
// before it.
uint64_t op_index_of(const MovableListState* s, uint64_t u) {
  // Without a state there are no slots, so 0 is the one index that exists. Callers check the
  // bounds first, so any other index here is a broken precondition and not a user error.
  if (s == nullptr) {
    if (u != 0) fatal("called `Option::unwrap()` on a `None` value");
    return 0;
  }
  // With the slots A, dead, B, user index 1 (element B) gives op index 2.
  std::optional<uint64_t> o = s->convert_index(u, IndexKind::User, IndexKind::Op);
  if (!o) fatal("called `Option::unwrap()` on a `None` value");
  return *o;
}

// The refusals every insert and set share, in their order.
Result<void> check_plain_value(const KelpValue& value) {
  // A child has to get its id from the op that places it, as insert_container_with_txn does, so a
  // ready-made container value is refused here.
  if (value.is_container()) return KelpError::ArgErr(std::string(kContainerValueRefused));
  // Text the change decoder would refuse must never be committed.
  if (!value.has_valid_text()) return KelpError::ArgErr(std::string(kTextNotUtf8));
  return {};
}

// Whether [pos, pos + len) lies inside n elements, formed without pos + len,
// which a caller's len can wrap; the end an error reports saturates.
bool range_fits(uint64_t pos, uint64_t len, uint64_t n) { return pos <= n && len <= n - pos; }
// With pos 5 and len UINT64_MAX, 5 > 0 holds and the end reads as UINT64_MAX; a plain sum would
// wrap to 4.
uint64_t range_end(uint64_t pos, uint64_t len) { return pos > UINT64_MAX - len ? UINT64_MAX : pos + len; }

}  // namespace

// ---- Edits ----

Result<void> MovableListHandler::insert(uint64_t pos, KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
  }
  DetachedMovableListState& st = **detached_state();
  // One hold covers the bounds check and the insert, because copies of a detached handle share
  // this vector.
  std::lock_guard<std::mutex> lock(st.mu);
  // pos equal to the size is allowed and appends.
  if (pos > st.value.size()) return KelpError::OutOfBound(pos, st.value.size(), KELP_POSITION);
  // Children are kept as handles only, so attaching never meets a
  // container value it would have to refuse half-way.
  KELP_TRY(check_plain_value(value));
  st.value.insert(st.value.begin() + static_cast<std::ptrdiff_t>(pos), ValueOrHandler(std::move(value)));
  return {};
}

Result<void> MovableListHandler::insert_with_txn(Transaction& txn, uint64_t pos, KelpValue value) const {
  return insert_value_with_txn(txn, pos, std::move(value));
}

// The common path of insert and push: a `pos` of none means the end of the list, resolved under
// the same lock hold that finds the op index.
Result<void> MovableListHandler::insert_value_with_txn(Transaction& txn, std::optional<uint64_t> pos,
                                                       KelpValue value) const {
  const BasicHandler* b = basic();
  // A detached handle cannot use a transaction, but a bad position or value is still reported
  // ahead of the misuse error.
  if (b == nullptr) {
    uint64_t n = len();
    // The comparison can hold just when `pos` is set, since none falls back to n itself; so *pos
    // has a value in the error.
    if (pos.value_or(n) > n) return KelpError::OutOfBound(*pos, n, KELP_POSITION);
    KELP_TRY(check_plain_value(value));
    return KelpError::MisuseDetachedContainer("with_state");
  }
  struct Place {
    uint64_t len = 0;
    uint64_t at = 0;  // the op index, when the position is within the list
  };
  // op_index_of aborts on an index past the end, so it is called for a position within the list
  // alone. Otherwise `at` stays 0 and is not used, because the bounds check below returns first.
  Place place = read_movable(*b, [&](const MovableListState* s) {
    uint64_t n = s ? s->len() : 0;
    return Place{n, pos.value_or(n) > n ? 0 : op_index_of(s, pos.value_or(n))};
  });
  uint64_t user = pos.value_or(place.len);
  if (user > place.len) return KelpError::OutOfBound(user, place.len, KELP_POSITION);
  KELP_TRY(check_plain_value(value));
  std::vector<KelpValue> one;
  one.push_back(std::move(value));
  // The hint speaks in user indexes and the op in op indexes. Inserting at user index 1 into the
  // slots A, dead, B gives a hint at 1 and an op at 2.
  EventHint hint{EventHint::InsertList{1, static_cast<size_t>(user)}};
  return txn.apply_local_op(b->container_idx,
                            RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), place.at})),
                            std::move(hint), b->doc);
}

Result<void> MovableListHandler::push(KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return push_with_txn(txn, std::move(value)); });
  }
  // len() releases the record's mutex before insert takes it again; a std::mutex must not be
  // locked twice by one thread.
  return insert(len(), std::move(value));
}

Result<void> MovableListHandler::push_with_txn(Transaction& txn, KelpValue value) const {
  // Passing none rather than len() lets the end and its op index come from one reading of the
  // state.
  return insert_value_with_txn(txn, std::nullopt, std::move(value));
}

Result<Handler> MovableListHandler::insert_container(uint64_t pos, const Handler& child) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return insert_container_with_txn(txn, pos, child); });
  }
  DetachedMovableListState& st = **detached_state();
  // The vector stores the child's handle itself, so a list reachable from its own children would
  // form a loop that a deep read or an attach could not finish.
  if (child.detached_reaches(&st)) return KelpError::ArgErr(std::string(kCycleRefused));
  std::lock_guard<std::mutex> lock(st.mu);
  if (pos > st.value.size()) return KelpError::OutOfBound(pos, st.value.size(), KELP_POSITION);
  st.value.insert(st.value.begin() + static_cast<std::ptrdiff_t>(pos), ValueOrHandler(child));
  // The stored handle and the returned one are copies, so for a detached child an edit through
  // either shows in both.
  return child;
}

Result<Handler> MovableListHandler::insert_container_with_txn(Transaction& txn, uint64_t pos,
                                                              const Handler& child) const {
  // The position is checked before attachment, so a detached handle with a position past the end
  // reports OutOfBound, not misuse.
  if (pos > len()) return KelpError::OutOfBound(pos, len(), KELP_POSITION);
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("with_state");
  // Copying an attached ancestor into its own descendant would never end.
  if (const BasicHandler* c = child.basic(); c != nullptr && is_self_or_descendant(*c, *b)) {
    return KelpError::ArgErr(std::string(kCycleRefused));
  }
  uint64_t at = read_movable(*b, [&](const MovableListState* s) { return op_index_of(s, pos); });
  // The id must equal that of the insert op recorded next, so no other op may enter the
  // transaction between this line and apply_local_op.
  ContainerID new_id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, child.container_type());
  std::vector<KelpValue> one;
  one.push_back(KelpValue::from_container(new_id));
  EventHint hint{EventHint::InsertList{1, static_cast<size_t>(pos)}};
  // The op that creates the child comes before the ops that fill it; if it fails, nothing is
  // copied.
  KELP_TRY(txn.apply_local_op(b->container_idx,
                              RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), at})),
                              std::move(hint), b->doc));
  // The child's content follows as further ops of the same transaction, and the result is the
  // handle of the new container, not `child`.
  return child.attach(txn, *b, new_id);
}

Result<void> MovableListHandler::set(uint64_t index, KelpValue value) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return set_with_txn(txn, index, std::move(value)); });
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  // Unlike an insert, a set needs an existing element, so an index equal to the size is refused.
  if (index >= st.value.size()) return KelpError::OutOfBound(index, st.value.size(), KELP_POSITION);
  KELP_TRY(check_plain_value(value));
  st.value[index] = ValueOrHandler(std::move(value));
  return {};
}

// Records a set that names the element by its id instead of its position, so the op carries no op
// index.
Result<void> MovableListHandler::set_with_txn(Transaction& txn, uint64_t index, KelpValue value) const {
  const BasicHandler* b = basic();
  if (b == nullptr) {
    if (index >= len()) return KelpError::OutOfBound(index, len(), KELP_POSITION);
    KELP_TRY(check_plain_value(value));
    return KelpError::MisuseDetachedContainer("inner_state");
  }
  struct Found {
    uint64_t len = 0;
    std::optional<IdLp> elem;  // none past the end
  };
  // The length and the element id come from one lock hold, so the check below judges the same
  // state the id was read from.
  Found f = read_movable(*b, [&](const MovableListState* s) {
    auto found = s ? s->get_elem_at(index, IndexKind::User) : std::nullopt;
    return Found{s ? s->len() : 0, found ? std::optional<IdLp>(found->first) : std::nullopt};
  });
  if (index >= f.len) return KelpError::OutOfBound(index, f.len, KELP_POSITION);
  // An index below the length must show an element; a miss means the state contradicts itself.
  if (!f.elem) fatal("internal error: entered unreachable code");
  KELP_TRY(check_plain_value(value));
  IdLp elem = *f.elem;
  // The hint takes a copy of the value, so it has to be built before the op moves the value away.
  EventHint hint{EventHint::SetList{static_cast<size_t>(index), value}};
  return txn.apply_local_op(b->container_idx, RawOpContent(ListOp(ListOp::Set{elem, std::move(value)})),
                            std::move(hint), b->doc);
}

Result<void> MovableListHandler::move_element(uint64_t from, uint64_t to) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return move_element_with_txn(txn, from, to); });
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  uint64_t n = st.value.size();
  // Both indexes must name existing elements, since a move leaves the length as it is.
  if (from >= n) return KelpError::OutOfBound(from, n, KELP_POSITION);
  if (to >= n) return KelpError::OutOfBound(to, n, KELP_POSITION);
  // `to` is the index the element has afterwards. Moving 0 to 2 in [a, b, c, d] first leaves [b,
  // c, d], then gives [b, c, a, d]. The erase shortens the vector by one, so the largest `to`, n -
  // 1, is then its end and still a valid insert place.
  ValueOrHandler moved = std::move(st.value[from]);
  st.value.erase(st.value.begin() + static_cast<std::ptrdiff_t>(from));
  st.value.insert(st.value.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  return {};
}

Result<void> MovableListHandler::move_element_with_txn(Transaction& txn, uint64_t from, uint64_t to) const {
  // Equal indexes change nothing, so no op is recorded; this is decided before attachment and
  // bounds are looked at.
  if (from == to) return {};
  const BasicHandler* b = basic();
  if (b == nullptr) {
    uint64_t n = len();
    if (from >= n) return KelpError::OutOfBound(from, n, KELP_POSITION);
    if (to >= n) return KelpError::OutOfBound(to, n, KELP_POSITION);
    return KelpError::MisuseDetachedContainer("with_state");
  }
  struct Found {
    uint64_t len = 0;
    IdLp elem;
    KelpValue value;
    uint64_t op_from = 0;
    uint64_t op_to = 0;
  };
  // Both op indexes are measured before the move.
  Found f = read_movable(*b, [&](const MovableListState* s) {
    Found out;
    out.len = s ? s->len() : 0;
    // Leaves with the length alone, so the lookups below, which abort on a missing element, run on
    // checked indexes; the errors are returned after the lock is released.
    if (from >= out.len || to >= out.len) return out;
    auto e = s->live_at(from);
    if (!e) fatal("called `Option::unwrap()` on a `None` value");
    out.elem = e->elem;
    out.value = e->element->value;
    out.op_from = e->op_index;
    // The target is the slot of the element now at `to`. With the slots A, dead, B, C, moving user
    // index 0 to 2 gives op_from 0 and op_to 3.
    out.op_to = op_index_of(s, to);
    return out;
  });
  if (from >= f.len) return KelpError::OutOfBound(from, f.len, KELP_POSITION);
  if (to >= f.len) return KelpError::OutOfBound(to, f.len, KELP_POSITION);
  // The event hint keeps the user indexes and the value, while the op below carries the op indexes
  // and the element id.
  EventHint hint{EventHint::Move{f.value, static_cast<uint32_t>(from), static_cast<uint32_t>(to)}};
  ListOp::Move op{static_cast<uint32_t>(f.op_from), f.elem, static_cast<uint32_t>(f.op_to)};
  return txn.apply_local_op(b->container_idx, RawOpContent(ListOp(op)), std::move(hint), b->doc);
}

Result<void> MovableListHandler::delete_(uint64_t pos, uint64_t len) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
  }
  // An empty range succeeds whatever `pos` is, even past the end.
  if (len == 0) return {};
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  uint64_t n = st.value.size();
  if (!range_fits(pos, len, n)) return KelpError::OutOfBound(range_end(pos, len), n, KELP_POSITION);
  auto first = st.value.begin() + static_cast<std::ptrdiff_t>(pos);
  st.value.erase(first, first + static_cast<std::ptrdiff_t>(len));
  return {};
}

Result<void> MovableListHandler::delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len) const {
  if (len == 0) return {};
  // The whole range is checked before the first op, so a range that does not fit deletes nothing.
  uint64_t n = this->len();
  if (!range_fits(pos, len, n)) return KelpError::OutOfBound(range_end(pos, len), n, KELP_POSITION);
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("with_state");
  // Each recorded delete removes its slot, so the k-th element's slot has
  // come k places nearer the front when its op is applied.
  std::vector<std::pair<ID, uint64_t>> slots = read_movable(*b, [&](const MovableListState* s) {
    std::vector<std::pair<ID, uint64_t>> out;
    out.reserve(len);
    for (uint64_t k = 0; k < len; ++k) {
      auto e = s ? s->live_at(pos + k) : std::nullopt;
      if (!e) fatal("called `Option::unwrap()` on a `None` value");
      // Dead slots can only push an element further back, so its op index is never below its user
      // index.
      if (e->op_index < pos + k) fatal("assertion failed: op_index >= user_index");
      // With the slots A, dead, B, C, deleting two elements from user index 1 finds B at 2 and C
      // at 3, and records 2 and 3 - 1 = 2.
      out.emplace_back(e->slot.id(), e->op_index - k);
    }
    return out;
  });
  for (const auto& [id, at] : slots) {
    DeleteSpanWithId op{id, DeleteSpan{static_cast<int64_t>(at), 1}};
    // The hint repeats `pos` for each element: once one is deleted, the next has moved into the
    // same user index.
    EventHint hint{EventHint::DeleteList{DeleteSpanWithId{id, DeleteSpan{static_cast<int64_t>(pos), 1}}}};
    KELP_TRY(txn.apply_local_op(b->container_idx, RawOpContent(ListOp(op)), std::move(hint), b->doc));
  }
  return {};
}

Result<void> MovableListHandler::clear_with_txn(Transaction& txn) const { return delete_with_txn(txn, 0, len()); }

Result<std::optional<KelpValue>> MovableListHandler::pop() const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return pop_with_txn(txn); });
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.value.empty()) return std::optional<KelpValue>();
  KelpValue v = st.value.back().to_value();
  st.value.pop_back();
  return std::optional<KelpValue>(std::move(v));
}

Result<std::optional<KelpValue>> MovableListHandler::pop_with_txn(Transaction& txn) const {
  uint64_t n = len();
  if (n == 0) return std::optional<KelpValue>();
  // Read before the delete, after which this index no longer shows the element.
  std::optional<KelpValue> last = get(n - 1);
  KELP_TRY(delete_with_txn(txn, n - 1, 1));
  return last;
}

Result<std::optional<ValueOrHandler>> MovableListHandler::pop_value_or_handler() const {
  if (const BasicHandler* b = basic()) {
    uint64_t n = len();
    // The handle has to be taken while the element is still in the list; pop_with_txn below
    // returns a plain value, which is dropped here.
    std::optional<ValueOrHandler> last = n == 0 ? std::nullopt : get_value_or_handler(n - 1);
    KELP_TRY(b->with_txn([&](Transaction& txn) { return pop_with_txn(txn); }));
    return last;
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.value.empty()) return std::optional<ValueOrHandler>();
  // The stored item itself leaves the vector, so a child comes out as its handle, where pop()
  // gives a value.
  ValueOrHandler v = std::move(st.value.back());
  st.value.pop_back();
  return std::optional<ValueOrHandler>(std::move(v));
}

// ---- Reads ----

uint64_t MovableListHandler::len() const {
  if (const BasicHandler* b = basic()) {
    return read_movable(*b, [](const MovableListState* s) -> uint64_t { return s ? s->len() : 0; });
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.value.size();
}

std::optional<KelpValue> MovableListHandler::get(uint64_t pos) const {
  if (const BasicHandler* b = basic()) {
    return read_movable(*b, [&](const MovableListState* s) -> std::optional<KelpValue> {
      const Element* e = s ? s->get_element_at(pos, IndexKind::User) : nullptr;
      if (e == nullptr) return std::nullopt;
      // Copied out while the lock is held, because the element belongs to the state.
      return e->value;
    });
  }
  std::optional<ValueOrHandler> item = detached_list_item(**detached_state(), pos);
  if (!item) return std::nullopt;
  return item->to_value();
}

std::optional<ValueOrHandler> MovableListHandler::get_value_or_handler(uint64_t pos) const {
  return list_value_or_handler(*this, pos);
}

Result<Handler> MovableListHandler::get_child_handler(uint64_t pos) const { return list_child_handler(*this, pos); }

std::optional<Cursor> MovableListHandler::get_cursor(uint64_t pos, Side side) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  auto [n, id] = read_movable(*b, [&](const MovableListState* s) -> std::pair<uint64_t, std::optional<ID>> {
    if (s == nullptr) return {0, std::nullopt};
    const ListItem* item = pos < s->len() ? s->get_item_at(pos, IndexKind::User) : nullptr;
    // The anchor is the id of the slot, not of the element shown in it.
    return {s->len(), item ? std::optional<ID>(item->id.id()) : std::nullopt};
  });
  // An empty list has no slot to anchor to, so the cursor names just the container and a side;
  // Middle becomes Left.
  if (n == 0) return Cursor{std::nullopt, b->id, side == Side::Middle ? Side::Left : side, 0};
  // Past the end the requested side is ignored and the position is cut to the length: position 7
  // in a list of 3 gives Right at 3.
  if (pos >= n) return Cursor{std::nullopt, b->id, Side::Right, n};
  if (!id) return std::nullopt;
  return Cursor{id, b->id, side, pos};
}

uint64_t MovableListHandler::op_index_to_user_index(uint64_t o) const {
  const BasicHandler* b = basic();
  // A detached vector has no dead slots, so both kinds of index are the same.
  if (b == nullptr) return o;
  return read_movable(*b, [&](const MovableListState* s) -> uint64_t {
    if (s == nullptr) return 0;
    // An index at or past the last slot's end has no slot to convert and reads as the length. With
    // the slots A, dead, B, op index 2 gives 1 and op index 3 gives 2.
    if (o >= s->slot_count()) return s->len();
    std::optional<uint64_t> u = s->convert_index(o, IndexKind::Op, IndexKind::User);
    if (!u) fatal("called `Option::unwrap()` on a `None` value");
    return *u;
  });
}

namespace {

// `f(slot, element id, element)` on the element at user index `pos`; none
// when detached or past the end.
template <typename F>
std::optional<PeerID> peer_at(const BasicHandler* b, uint64_t pos, F&& f) {
  if (b == nullptr) return std::nullopt;
  return read_movable(*b, [&](const MovableListState* s) -> std::optional<PeerID> {
    if (s == nullptr || pos >= s->len()) return std::nullopt;
    const ListItem* item = s->get_item_at(pos, IndexKind::User);
    // A slot that points to no element is dead and has no peer to report.
    if (item == nullptr || !item->pointed_by) return std::nullopt;
    const Element* e = s->element(*item->pointed_by);
    if (e == nullptr) return std::nullopt;
    return f(*item, *e);
  });
}

}  // namespace

std::optional<PeerID> MovableListHandler::creator_peer_at(uint64_t pos) const {
  // The element's id stays the same through moves and sets, so its peer is the one that inserted
  // it.
  return peer_at(basic(), pos, [](const ListItem& item, const Element&) { return item.pointed_by->peer; });
}

std::optional<PeerID> MovableListHandler::last_mover_peer_at(uint64_t pos) const {
  // A move puts the element in a new slot, so the slot's id carries the peer of the latest move,
  // or of the insert if it was never moved.
  return peer_at(basic(), pos, [](const ListItem& item, const Element&) { return item.id.peer; });
}

std::optional<PeerID> MovableListHandler::last_setter_peer_at(uint64_t pos) const {
  // The value has an id of its own, apart from the element's and the slot's, so a move does not
  // change this answer.
  return peer_at(basic(), pos, [](const ListItem&, const Element& e) { return e.value_id.peer; });
}

std::string MovableListHandler::debug_state_text() const {
  if (const BasicHandler* b = basic()) {
    return read_movable(*b, [](const MovableListState* s) -> std::string {
      return s ? s->debug_string() : std::string("MovableListState (empty)");
    });
  }
  DetachedMovableListState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::string out = "[";
  for (size_t i = 0; i < st.value.size(); ++i) out += (i ? ", " : "") + st.value[i].debug_string();
  return out + "]";
}

Result<KelpValue> MovableListHandler::get_deep_value_with_id() const { return deep_value_with_id("inner_state"); }

std::string MovableListHandler::debug_string() const { return std::string(kName) + " " + id().to_string(); }

KelpValue MovableListHandler::local_value() const { return detached_list_value(**detached_state()); }

Result<KelpValue> MovableListHandler::local_deep_value() const { return detached_list_deep_value(**detached_state()); }

// ---- Attachment ----

Result<MovableListHandler> MovableListHandler::attach(Transaction& txn, const BasicHandler& parent,
                                                      const ContainerID& new_id) const {
  // The op that creates `new_id` must be recorded already, as the copied content is written into
  // that container.
  return copy_list_into(txn, *this, attach_target(parent, new_id));
}

// ---- Applying a delta ----

// The walk of apply_delta. Deletions wait until the end, so the elements
// the delta deletes stay in the list meanwhile (`index` counts them), and
// each is then found again by its slot, which nothing moves: only the
// containers the delta inserts again are moved, and those leave the
// deletion.
struct MovableListHandler::DeltaWalk {
  uint64_t index = 0;  // the walk's place in the list as edited so far
  // The containers the delta deletes, not placed yet: their slots.
  std::unordered_map<ContainerID, IdLp, ContainerIDHash> pending;
  // The slots of the elements to delete at the end.
  std::unordered_set<IdLp, IdLpHash> doomed;
  // The old positions of the elements the delete runs cover, in order, and
  // which of them left by a move: a run passed later is shorter by those.
  std::vector<IdLp> run_slots;
  std::unordered_set<IdLp, IdLpHash> moved_out;
  // Borrowed from the caller and set before the walk starts; new ids are written through it.
  ContainerRemap* remap = nullptr;
};

Result<void> MovableListHandler::apply_delta(const ListDeltaRope& delta, ContainerRemap& container_remap) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::NotImplemented("`apply_delta` on a detached movable list container");
  // The whole delta runs in one transaction.
  return b->with_txn([&](Transaction& txn) { return apply_delta_with_txn(txn, delta, container_remap); });
}

Result<void> MovableListHandler::apply_delta_with_txn(Transaction& txn, const ListDeltaRope& delta,
                                                      ContainerRemap& remap) const {
  // The handle must be attached; apply_delta has checked this.
  const BasicHandler& b = *basic();
  std::vector<DeltaItem<ListDeltaKind<KelpValue>>> items = delta.items();
  // The delta must fit the list before anything changes.
  const uint64_t n = len();
  uint64_t reach = 0;
  for (const auto& item : items) {
    // Retains and deletes use up elements of the old list while inserted values do not, so the sum
    // is how far into the old list the delta reaches.
    reach += item.is_retain() ? item.as_retain()->len : item.as_replace()->delete_;
    if (reach > n) return KelpError::OutOfBound(reach, n, "apply_delta");
  }
  DeltaWalk walk;
  walk.remap = &remap;
  // The slot of every element a delete run covers, and the containers
  // among them.
  read_movable(b, [&](const MovableListState* s) {
    // `p` is a position in the list before any edit, so inserted values do not advance it.
    uint64_t p = 0;
    for (const auto& item : items) {
      if (item.is_retain()) {
        p += item.as_retain()->len;
        continue;
      }
      for (uint64_t k = 0; k < item.as_replace()->delete_; ++k, ++p) {
        auto e = s ? s->get_elem_at(p, IndexKind::User) : std::nullopt;
        if (!e) fatal("called `Option::unwrap()` on a `None` value");
        IdLp slot = e->second->pos;
        walk.run_slots.push_back(slot);
        walk.doomed.insert(slot);
        if (e->second->value.is_container()) walk.pending.insert_or_assign(e->second->value.as_container(), slot);
      }
    }
  });
  // Runs through run_slots across all the delete runs, so this loop must visit the items in the
  // same order as the one that collected them.
  size_t run_at = 0;
  for (const auto& item : items) {
    if (const auto* r = item.as_retain()) {
      walk.index += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    // The run's elements stay where they are for now; those moved out
    // before are no longer among them.
    for (uint64_t k = 0; k < rep.delete_; ++k) {
      // Take [x, C] and a delta that inserts C, retains 1 and deletes 1. C is moved to the front
      // and the index becomes 1, the retain makes it 2, and the delete run adds nothing because C
      // has already left it.
      if (!walk.moved_out.count(walk.run_slots[run_at++])) ++walk.index;
    }
    for (const KelpValue& v : rep.value) {
      if (v.is_container()) {
        KELP_TRY(place_container_value(txn, rep.attr.from_move, walk, v.as_container()));
        continue;
      }
      KELP_TRY(insert_with_txn(txn, walk.index, v));
      ++walk.index;
    }
  }
  // The postponed deletions, each found by its slot, from the back so that
  // the positions ahead stay put.
  std::vector<uint64_t> at = read_movable(b, [&](const MovableListState* s) {
    std::vector<uint64_t> out;
    out.reserve(walk.doomed.size());
    for (IdLp slot : walk.doomed) {
      std::optional<uint64_t> i = s ? s->index_of_pos(slot, IndexKind::User) : std::nullopt;
      if (!i) fatal("called `Option::unwrap()` on a `None` value: a slot to delete is gone");
      out.push_back(*i);
    }
    return out;
  });
  // The set has no order of its own. For positions 1 and 3, deleting 3 first leaves 1 valid;
  // deleting 1 first would bring the other element to 2.
  std::sort(at.begin(), at.end(), std::greater<uint64_t>());
  for (uint64_t i : at) KELP_TRY(delete_with_txn(txn, i, 1));
  return {};
}

Result<void> MovableListHandler::place_container_value(Transaction& txn, bool from_move, DeltaWalk& walk,
                                                       ContainerID id) const {
  // An id made in place of another is followed, as far as a pending one;
  // the steps are bounded by the map, so a crafted loop ends too.
  for (size_t steps = 0; !walk.pending.count(id) && steps <= walk.remap->size(); ++steps) {
    // If the remap holds X -> Y and Y is pending, a value naming X ends up moving Y.
    auto next = walk.remap->find(id);
    if (next == walk.remap->end()) break;
    id = next->second;
  }
  auto pending = walk.pending.find(id);
  if (pending != walk.pending.end()) {
    // Moved back into place: it keeps its id and its content.
    IdLp slot = pending->second;
    // Out of `pending`, so the same id met again is not moved twice; out of `doomed`, so the final
    // deletion spares it; into `moved_out`, so a delete run still ahead does not count it.
    walk.pending.erase(pending);
    walk.doomed.erase(slot);
    walk.moved_out.insert(slot);
    std::optional<uint64_t> q = read_movable(
        *basic(), [&](const MovableListState* s) { return s ? s->index_of_pos(slot, IndexKind::User) : std::nullopt; });
    if (!q) fatal("called `Option::unwrap()` on a `None` value: a pending container left its slot");
    // The container comes from the walk's place or beyond, so it lands at the index and the walk
    // steps past it.
    if (*q >= walk.index) {
      KELP_TRY(move_element_with_txn(txn, *q, walk.index));
      ++walk.index;
    } else {
      // Taking it out from before the walk's place shifts that place back by one, so the target is
      // index - 1 and the index stays. For [C, x] with C deleted, x retained and C inserted, the
      // index is 2 and C moves from 0 to 1, giving [x, C]. Here *q is below the index, so the
      // subtraction cannot wrap.
      KELP_TRY(move_element_with_txn(txn, *q, walk.index - 1));
    }
    return {};
  }
  // Already where the delta put it by a move: nothing to make.
  if (from_move) return {};
  std::optional<Handler> fresh = Handler::new_detached(id.container_type());
  // A container of a kind without a detached form cannot be made anew.
  if (!fresh) return {};
  // An empty container is inserted, so this records the creating op with no content from the old
  // one.
  KELP_ASSIGN_OR_RETURN(Handler child, insert_container_with_txn(txn, walk.index, *fresh));
  // The key is the id where the chain above ended, so earlier links stay useful: with X -> Y
  // present, making Z adds Y -> Z, and X then leads to Z in two steps.
  walk.remap->insert_or_assign(id, child.id());
  ++walk.index;
  return {};
}

}  // namespace kelp
