/*
 * Keeps an ordered list in a counting B-tree, beside a hash map from child containers to the
 * leaves that hold them. Edits come in as single inserts and deletes, as calculated diffs or as
 * local ops, and all end in the same few methods, which change tree and map together; a step that
 * touches just one of them breaks child lookups. Positions are found by descending the tree's
 * counts, and a child's position by summing the counts ahead of its leaf. The snapshot code writes
 * values first and ids after them in columns, so that decode_value can read the values alone and
 * decode_snapshot can join both again through push.
 */
#include "kelp/internal/state/list_state.h"

#include <algorithm>

#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/encoding/value_register.h"

namespace kelp {

namespace {

using Finder = LenFinder<ListElems>;

KelpError list_value_failed() { return KelpError::DecodeError("Decode list value failed"); }
KelpError list_ids_failed(const std::string& why) { return KelpError::DecodeError("Decode list ids failed: " + why); }

// The values of an insert of a calculated diff.
std::vector<KelpValue> values_of(const SliceWithId& s, const SharedArena& arena) {
  // A range names values held in the arena; a slice without one carries a single value itself,
  // which becomes a list of one.
  if (const SliceRange* r = s.range()) {
    std::vector<KelpValue> out;
    out.reserve(r->len());
    for (uint32_t i = r->start; i < r->end; ++i) {
      std::optional<KelpValue> v = arena.get_value(i);
      if (!v) fatal("called `Option::unwrap()` on a `None` value");
      out.push_back(std::move(*v));
    }
    return out;
  }
  return {std::get<KelpValue>(s.values)};
}

// Reads the first `limit` values (fewer when it has fewer) of one
// length-prefixed delta-RLE column. A run stands for any number of values
// in a few bytes, so the column is stepped through, never expanded whole.
template <typename T>
Result<std::vector<T>> read_id_column(CompactReader& r, size_t limit) {
  auto bytes = r.read_len_bytes();
  if (!bytes) return list_ids_failed("column cut short");
  std::vector<T> out;
  // The limit comes from a count in the input, so the room taken up front is capped; the vector
  // grows past it only as values really decode.
  out.reserve(std::min<size_t>(limit, 65536));
  DeltaRleSteps<T> steps(*bytes);
  // The size is tested before the step, so no value beyond the limit is taken from the column.
  for (T v; out.size() < limit && steps.next(v);) out.push_back(v);
  // Two good ends: the limit was reached, or the column ran out cleanly. Anything else falls
  // through to the slower decoder.
  if (out.size() == limit || steps.done()) return out;
  // Off the common form: the general decoder reads it again and says what
  // is wrong.
  out.clear();
  DeltaRleDecoder<T> d(*bytes);
  while (out.size() < limit) {
    auto v = d.next();
    if (!v.ok()) {
      report_column_error(v.error());
      return list_ids_failed("column does not decode");
    }
    // A column that ends early is no error here; decode_snapshot sees the shorter length and
    // refuses the body.
    if (!v->has_value()) break;
    out.push_back(**v);
  }
  return out;
}

}  // namespace

std::string ListElems::elem_debug(const ListElem& e) {
  return "Elem { v: " + e.value.debug_string() + ", id: " + e.id.debug_string() + " }";
}

void ListState::note_child(const ListElem& e, LeafIndex leaf) {
  if (e.value.is_container()) child_container_to_leaf_.insert_or_assign(e.value.as_container(), leaf);
}

void ListState::insert(uint64_t index, KelpValue value, IdFull id) {
  uint64_t n = len();
  if (index > n) fatal("Index " + std::to_string(index) + " out of range. The length is " + std::to_string(n));
  // After the range check an empty list can only mean index 0, so both cases are appends and need
  // no search by position.
  if (list_.is_empty() || index == n) {
    push(std::move(value), id);
    return;
  }
  ListElem e{std::move(value), id};
  bool child = e.value.is_container();
  // The id is copied out first because the element is moved into the tree, and its leaf is known
  // only after that.
  ContainerID cid = child ? e.value.as_container() : ContainerID();
  InsertResult r = list_.insert<Finder>(index, std::move(e));
  // An element has length 1, so no insert can fall inside one and split it. Split leaves would be
  // missing from the child map, hence the stop.
  if (!r.split_leaves.empty()) fatal("assertion failed: data.arr.is_empty()");
  if (child) child_container_to_leaf_.insert_or_assign(std::move(cid), r.cursor.leaf);
}

void ListState::insert_batch(uint64_t index, std::vector<KelpValue> values, IdFull id) {
  // Each value goes in behind the one before. With index 2 and an id of counter 10, Lamport 20,
  // three values land at 2, 3 and 4 with counters 10, 11, 12 and Lamports 20, 21, 22.
  for (size_t k = 0; k < values.size(); ++k) insert(index + k, std::move(values[k]), id.inc(static_cast<int64_t>(k)));
}

void ListState::insert_from_arena(uint64_t index, uint32_t start, uint32_t end, IdFull id, const SharedArena& arena) {
  // One value, the usual edit, is taken without a list to hold it.
  if (end == start + 1) {
    std::optional<KelpValue> v = arena.get_value(start);
    if (!v) fatal("value range outside the value arena");
    insert(index, std::move(*v), id);
    return;
  }
  insert_batch(index, arena.get_values(start, end), id);
}

void ListState::push(KelpValue value, IdFull id) {
  ListElem e{std::move(value), id};
  bool child = e.value.is_container();
  ContainerID cid = child ? e.value.as_container() : ContainerID();
  BTreeCursor c = list_.push(std::move(e));
  if (child) child_container_to_leaf_.insert_or_assign(std::move(cid), c.leaf);
}

KelpValue ListState::delete_(uint64_t index) {
  if (list_.is_empty()) fatal("called `Option::unwrap()` on a `None` value");
  auto [found, q] = list_.query<Finder>(index);
  // The query may return a cursor that rests on no element, as for a position at the end, so both
  // the result and its flag are tested.
  if (!found || !found->found) fatal("Index " + std::to_string(index) + " out of range");
  std::optional<ListElem> e = list_.remove_leaf(found->cursor.leaf);
  if (!e) fatal("called `Option::unwrap()` on a `None` value");
  // The map entry goes with the element; left behind, it would name a leaf that no longer holds
  // this child.
  if (e->value.is_container()) child_container_to_leaf_.erase(e->value.as_container());
  return std::move(e->value);
}

// An empty or reversed range does nothing. The caller keeps `end` within the list, as the diff
// methods do by clamping.
void ListState::delete_range(uint64_t start, uint64_t end, std::vector<ContainerID>* deleted) {
  if (end <= start) return;
  if (end - start == 1) {
    KelpValue v = delete_(start);
    if (deleted && v.is_container()) deleted->push_back(v.as_container());
    return;
  }
  // Both ends are looked up before anything is removed, since `start` and `end` are positions in
  // the list as it stands now.
  auto a = list_.query<Finder>(start).first;
  auto b = list_.query<Finder>(end).first;
  Drain<ListElems> d = list_.drain(a, b);
  while (std::optional<ListElem> e = d.next()) {
    if (!e->value.is_container()) continue;
    child_container_to_leaf_.erase(e->value.as_container());
    if (deleted) deleted->push_back(e->value.as_container());
  }
}

const ListElem* ListState::get(uint64_t index) const {
  if (index >= len()) return nullptr;
  auto found = list_.query<Finder>(index).first;
  if (!found || !found->found) return nullptr;
  return list_.get_elem(found->cursor.leaf);
}

std::optional<IdFull> ListState::get_id_at(uint64_t index) const {
  const ListElem* e = get(index);
  if (!e) return std::nullopt;
  return e->id;
}

// Ids have no index, so this walks the whole list, even after a hit, because for_each cannot stop
// early.
bool ListState::contains_id(PeerID peer, Counter counter) const {
  bool hit = false;
  for_each([&](const ListElem& e) { hit = hit || (e.id.peer == peer && e.id.counter == counter); });
  return hit;
}

// A child container shows up as its Container value; its own content is not looked up.
KelpValue ListState::get_value() const {
  std::vector<KelpValue> out;
  out.reserve(len());
  for_each([&](const ListElem& e) { out.push_back(e.value); });
  return KelpValue::from_list(std::move(out));
}

std::optional<uint64_t> ListState::get_child_position(const ContainerID& id) const {
  auto it = child_container_to_leaf_.find(id);
  // An entry counts only while its leaf still holds an element; otherwise the child reads as
  // absent.
  if (it == child_container_to_leaf_.end() || list_.get_elem(it->second) == nullptr) return std::nullopt;
  uint64_t pos = 0;
  struct Visitor {
    uint64_t* pos;
    void operator()(const int64_t& cache) const { *pos += static_cast<uint64_t>(cache); }
    void operator()(const ListElem&, size_t off) const { *pos += off; }
  };
  // Starting at offset 0 of the child's own leaf leaves the child itself out of the sum: with five
  // elements ahead of it the result is 5.
  list_.visit_previous_caches(BTreeCursor{it->second, 0}, Visitor{&pos});
  return pos;
}

std::optional<Index> ListState::get_child_index(const ContainerID& id) const {
  std::optional<uint64_t> pos = get_child_position(id);
  if (!pos) return std::nullopt;
  return Index::seq(*pos);
}

bool ListState::contains_child(const ContainerID& id) const {
  auto it = child_container_to_leaf_.find(id);
  return it != child_container_to_leaf_.end() && list_.get_elem(it->second) != nullptr;
}

std::vector<ContainerID> ListState::get_child_containers() const {
  std::vector<ContainerID> out;
  for_each([&](const ListElem& e) {
    if (e.value.is_container()) out.push_back(e.value.as_container());
  });
  return out;
}

void ListState::apply_diff(const Delta& diff, const SharedArena& arena) {
  // A peer's ops may delete what this state never held (a crafted delete of
  // unknown ids): positions are kept inside the list rather than stopping.
  uint64_t p = 0;
  for (const SeqDeltaItem& item : diff.vec()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      // len() is read anew for each item, because earlier items have changed it. In a list of 3
      // with p at 2, a retain of 5 moves p to 3.
      p = std::min(p + r->retain, len());
    } else if (const auto* ins = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      std::vector<KelpValue> values = values_of(ins->insert, arena);
      // The count is taken before the values are moved away; p then steps over them, so the next
      // item applies behind the insert.
      uint64_t n = values.size();
      insert_batch(p, std::move(values), ins->insert.id);
      p += n;
    } else {
      // p stays put: what followed the deleted elements now begins there.
      delete_range(p, std::min(p + std::get<SeqDeltaItem::Delete>(item.v).del, len()), nullptr);
    }
  }
}

namespace {

// Appends `values` as inserts of at most eight values each, registering the
// child containers among them.
void push_event_inserts(ListDeltaRope& out, const std::vector<KelpValue>& values, const SharedArena& arena,
                        std::vector<ContainerIdx>& new_children) {
  ListDeltaKind<KelpValue>::Value buf;
  for (const KelpValue& v : values) {
    // Children are listed in list order, one entry per occurrence.
    if (v.is_container()) new_children.push_back(arena.register_container(v.as_container()));
    buf.push(v);
    // A full buffer goes out at once, so 20 values become inserts of 8, 8 and 4.
    if (buf.full()) {
      out.push_insert(std::move(buf), ListDeltaMeta{});
      // The buffer was moved from, so a fresh one takes its place before the next push.
      buf = ListDeltaKind<KelpValue>::Value();
    }
  }
  if (!buf.empty()) out.push_insert(std::move(buf), ListDeltaMeta{});
}

}  // namespace

// Does the same edits as apply_diff and records each in the event as it is made, with the clamped
// lengths, so the event tells what really changed and not what the diff asked for.
StateEventDiff ListState::apply_diff_and_convert(const Delta& diff, const SharedArena& arena) {
  ListDeltaRope out;
  std::vector<ContainerIdx> children;
  uint64_t p = 0;
  for (const SeqDeltaItem& item : diff.vec()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      // p never exceeds len(): retains are clamped, inserts grow both and deletes only take from
      // behind p. The subtraction therefore cannot wrap.
      uint64_t n = std::min(r->retain, len() - p);
      out.push_retain(n, ListDeltaMeta{});
      p += n;
    } else if (const auto* ins = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      std::vector<KelpValue> values = values_of(ins->insert, arena);
      // The event copies the values before insert_batch takes them; in the other order it would
      // see moved-from ones.
      push_event_inserts(out, values, arena, children);
      uint64_t n = values.size();
      insert_batch(p, std::move(values), ins->insert.id);
      p += n;
    } else {
      uint64_t n = std::min(std::get<SeqDeltaItem::Delete>(item.v).del, len() - p);
      delete_range(p, p + n, nullptr);
      out.push_delete(n);
    }
  }
  // Read before the rope is moved into the result.
  bool empty = out.is_empty();
  return StateEventDiff{Diff(ListEventDiff(std::move(out))), empty, std::move(children)};
}

StateEventDiff ListState::to_diff(const SharedArena& arena) const {
  ListDeltaRope out;
  std::vector<ContainerIdx> children;
  std::vector<KelpValue> values;
  values.reserve(len());
  for_each([&](const ListElem& e) { values.push_back(e.value); });
  push_event_inserts(out, values, arena, children);
  bool empty = out.is_empty();
  return StateEventDiff{Diff(ListEventDiff(std::move(out))), empty, std::move(children)};
}

std::vector<ContainerID> ListState::apply_local_op(const StoredListOp& op, IdFull id, const SharedArena& arena) {
  std::vector<ContainerID> deleted;
  if (const StoredListOp::Insert* ins = op.get<StoredListOp::Insert>()) {
    // A placeholder slice has no values to read from the arena, so such an insert cannot be
    // applied.
    if (ins->slice.is_placeholder()) fatal("internal error: entered unreachable code");
    insert_from_arena(ins->pos, ins->slice.start, ins->slice.end, id, arena);
  } else if (const StoredListOp::Delete* del = op.get<StoredListOp::Delete>()) {
    const DeleteSpan& s = del->span;
    // Only a delete fills `deleted`; after an insert the returned list is empty.
    delete_range(static_cast<uint64_t>(s.start()), static_cast<uint64_t>(s.end()), &deleted);
  } else {
    fatal("internal error: entered unreachable code");
  }
  return deleted;
}

ListState ListState::clone() const {
  ListState s(idx_);
  s.list_ = list_.clone();
  // The map is copied as it is, which relies on the cloned tree keeping the same leaf index for
  // each element.
  s.child_container_to_leaf_ = child_container_to_leaf_;
  return s;
}

void ListState::encode_snapshot(std::vector<uint8_t>& out) const {
  write_uleb128(out, len());
  ValueRegister<PeerID> peers;
  DeltaRleEncoder<uint64_t> peer_col;
  DeltaRleEncoder<int32_t> counter_col;
  DeltaRleEncoder<int32_t> lamport_col;
  // A single walk writes the values straight out and gathers the ids in columns, which must wait
  // because the peer table comes before them.
  for_each([&](const ListElem& e) {
    e.value.serialize(out);
    // Stores a peer's place in the table instead of its id: peers 7, 9, 7 give 0, 1, 0 and a table
    // of 7, 9.
    peer_col.append(peers.register_value(e.id.peer));
    counter_col.append(e.id.counter);
    // Atoms of one insert raise Lamport and counter together, so their difference stays the same
    // and packs into a run. Lamport 12 with counter 5 gives 7; Lamport 3 with counter 5 wraps to
    // -2.
    lamport_col.append(static_cast<int32_t>(e.id.lamport - static_cast<uint32_t>(e.id.counter)));
  });
  write_uleb128(out, peers.size());
  for (PeerID p : peers.values()) write_u64_le(out, p);
  write_uleb128(out, 1);
  write_uleb128(out, 3);
  ColumnWriter a = peer_col.finish();
  ColumnWriter b = counter_col.finish();
  ColumnWriter c = lamport_col.finish();
  for (const ColumnWriter* col : {&a, &b, &c}) {
    write_uleb128(out, col->size());
    out.insert(out.end(), col->begin(), col->end());
  }
}

Result<std::pair<KelpValue, std::span<const uint8_t>>> ListState::decode_value(std::span<const uint8_t> body) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  if (!n) return list_value_failed();
  std::vector<KelpValue> values;
  // A value takes at least one byte: a count above what is left cannot be.
  if (*n > r.remaining()) return list_value_failed();
  // Even a count that passed the check could ask for far more memory than the body's size, as a
  // value in memory is larger than its one-byte minimum; hence the cap.
  values.reserve(std::min<uint64_t>(*n, 65536));
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = KelpValue::deserialize_compact(r);
    if (!v) return list_value_failed();
    values.push_back(std::move(*v));
  }
  // The second part is a view into `body`, not a copy, so those bytes must outlive its use.
  return std::make_pair(KelpValue::from_list(std::move(values)), r.rest());
}

Result<ListState> ListState::decode_snapshot(ContainerIdx idx, const KelpValue& value, std::span<const uint8_t> rest) {
  // The value is the caller's to get right, unlike the bytes in `rest`, so a wrong kind stops the
  // program instead of returning an error.
  if (!value.is_list()) fatal("list state decoded from a value that is not a list");
  CompactReader r(rest);
  auto p = r.read_leb128_u64();
  if (!p) return list_ids_failed("peer count cut short");
  // Dividing avoids the overflow that multiplying a huge count by 8 could cause, and it bounds the
  // reserve below. With 20 bytes left, at most 2 peers pass.
  if (*p > r.remaining() / 8) return list_ids_failed("peer table cut short");
  std::vector<PeerID> peers;
  peers.reserve(*p);
  for (uint64_t i = 0; i < *p; ++i) {
    auto peer = r.read_u64_le();
    if (!peer) return list_ids_failed("peer table cut short");
    peers.push_back(*peer);
  }
  auto fields = r.read_leb128_u64();
  auto columns = r.read_leb128_u64();
  if (!fields || !columns || *fields < 1 || *columns < 3) return list_ids_failed("no id table");
  // Each column is read one value past the values at most: enough to tell
  // a row without a value, never more.
  const std::vector<KelpValue>& vs = value.as_list();
  KELP_ASSIGN_OR_RETURN(std::vector<uint64_t> peer_idx, read_id_column<uint64_t>(r, vs.size() + 1));
  KELP_ASSIGN_OR_RETURN(std::vector<int32_t> counters, read_id_column<int32_t>(r, vs.size() + 1));
  KELP_ASSIGN_OR_RETURN(std::vector<int32_t> lamports, read_id_column<int32_t>(r, vs.size() + 1));
  // A row needs a value from all three columns, so the shortest decides: lengths 5, 5 and 4 for
  // five values give 4 rows and are refused.
  size_t rows = std::min({peer_idx.size(), counters.size(), lamports.size()});
  if (rows > vs.size()) return list_ids_failed("more ids than values");
  if (rows < vs.size()) return list_ids_failed("fewer ids than values");
  std::vector<ListElem> elems;
  elems.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    uint64_t pi = peer_idx[i];
    // The index comes from the input and must be checked before it is used on the table.
    if (pi >= peers.size()) return list_ids_failed("peer index out of range");
    Counter c = counters[i];
    // Undoes the encoder's subtraction in unsigned arithmetic, where wrapping is defined: counter
    // 5 and a stored -2 give Lamport 3 again.
    Lamport l = static_cast<Lamport>(static_cast<uint32_t>(c) + static_cast<uint32_t>(lamports[i]));
    elems.push_back(ListElem{vs[i], IdFull{peers[pi], l, c}});
  }
  ListState s(idx);
  // Going through push fills the child map along with the tree. It starts only once every row has
  // passed its checks.
  for (ListElem& e : elems) s.push(std::move(e.value), e.id);
  return s;
}

}  // namespace kelp
