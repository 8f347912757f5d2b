/*
 * Keeps a list as structures that must agree: a tree of slots in order, a table from slot id to
 * tree leaf, and a table from element id to value and slot. Position queries descend the tree by
 * its cached counts; lookups by id go from element to slot to leaf and sum the counts before it.
 * An edit must keep the slot's pointed_by and the element's pos naming each other, and refresh the
 * counts when a slot turns live or dead. Local inserts and moves try a shorter path for fresh ids
 * first, then fall back to separate steps.
 */
#include "kelp/internal/state/movable_list_state.h"

#include <algorithm>
#include <string>

#include "kelp/common/debug.h"

namespace kelp {

// ---- The slot tree ----

void ListItems::merge_right(ListItem&, ListItem&&) { fatal("internal error: entered unreachable code"); }
void ListItems::merge_left(ListItem&, ListItem&&) { fatal("internal error: entered unreachable code"); }
ListItem ListItems::split(ListItem&, size_t) { fatal("assertion failed: a list item has length 1"); }

std::string ListItems::elem_debug(const ListItem& e) {
  return "ListItem { id: " + e.id.debug_string() +
         ", pointed_by: " + (e.pointed_by ? "Some(" + e.pointed_by->to_string() + ")" : std::string("None")) + " }";
}

std::string ListItems::cache_debug(const MovableListCache& c) {
  return "Cache { include_dead_len: " + std::to_string(c.include_dead_len) +
         ", user_len: " + std::to_string(c.user_len) + " }";
}

// ---- Queries ----

KelpValue MovableListState::get_value() const {
  std::vector<KelpValue> out;
  out.reserve(len());
  auto take = [&](const ListItem& item) {
    if (!item.pointed_by) return;
    const Element* e = element(*item.pointed_by);
    if (e == nullptr) fatal("no entry found for key");
    out.push_back(e->value);
  };
  // With no dead slot there is nothing to skip, and a plain walk is enough. The empty list goes
  // this way too, so the descent below starts with at least one slot.
  if (len() == slot_count()) {
    for_each_item(take);
    return KelpValue::from_list(std::move(out));
  }
  // Subtrees without a live slot are passed over: runs of dead slots cost
  // nothing to read.
  std::vector<NodeIndex> stack{list_.root()};
  while (!stack.empty()) {
    NodeIndex n = stack.back();
    stack.pop_back();
    if (n.is_leaf()) {
      take(*list_.get_elem(LeafIndex::from_node(n)));
      continue;
    }
    const InternalNode<ListItems>* node = list_.get_internal(n.arena_index());
    // Children are pushed last to first so that the stack pops them in list order: with live
    // counts 2, 0 and 1, the third goes on first and the second not at all.
    for (size_t i = node->children.size(); i-- > 0;) {
      if (node->children[i].cache.user_len > 0) stack.push_back(node->children[i].index);
    }
  }
  return KelpValue::from_list(std::move(out));
}

const ListItem* MovableListState::get_item_at(uint64_t index, IndexKind kind) const {
  if (index >= (kind == IndexKind::User ? len() : slot_count())) return nullptr;
  std::optional<BTreeQueryResult> r =
      kind == IndexKind::User ? list_.query<QueryByLiveSlot>(index).first : list_.query<QueryBySlot>(index).first;
  if (!r || !r->found) fatal("called `Option::unwrap()` on a `None` value");
  return list_.get_elem(r->cursor.leaf);
}

std::optional<std::pair<IdLp, const Element*>> MovableListState::get_elem_at(uint64_t index, IndexKind kind) const {
  if (index >= len()) return std::nullopt;
  const ListItem* item = get_item_at(index, kind);
  if (item == nullptr || !item->pointed_by) return std::nullopt;
  const Element* e = element(*item->pointed_by);
  if (e == nullptr) fatal("no entry found for key");
  return std::make_pair(*item->pointed_by, e);
}

MovableListState::LiveAt MovableListState::live_slot(LeafIndex leaf, uint64_t op_index) const {
  const ListItem* item = list_.get_elem(leaf);
  if (item == nullptr || !item->pointed_by) fatal("called `Option::unwrap()` on a `None` value");
  const Element* e = element(*item->pointed_by);
  if (e == nullptr) fatal("no entry found for key");
  return LiveAt{*item->pointed_by, e, item->id, op_index};
}

// One descent finds the slot by live count while other_before adds up all slots passed. In the
// list A, dead, dead, B, index 1 passes one live slot but three slots in all, so B comes back with
// op index 3.
std::optional<MovableListState::LiveAt> MovableListState::live_at(uint64_t index) const {
  if (index >= len()) return std::nullopt;
  auto [r, q] = list_.query<CountingFinder<LiveSlotMeasure, SlotMeasure>>(index);
  if (!r || !r->found) fatal("called `Option::unwrap()` on a `None` value");
  LiveAt at = live_slot(r->cursor.leaf, q.other_before);
  // A move or delete of this slot looks its id up next: the miss overlaps
  // with the caller's work in between.
  id_to_list_leaf_.prefetch(IdLp{at.slot.peer, at.slot.lamport});
  return at;
}

const Element* MovableListState::get_element_at(uint64_t index, IndexKind kind) const {
  auto found = get_elem_at(index, kind);
  return found ? found->second : nullptr;
}

const Element* MovableListState::element(IdLp id) const { return elements_.find(id); }

std::optional<LeafIndex> MovableListState::leaf_of(IdLp slot) const {
  const LeafIndex* leaf = id_to_list_leaf_.find(slot);
  if (leaf == nullptr) return std::nullopt;
  return *leaf;
}

const ListItem* MovableListState::item_of(IdLp slot) const {
  std::optional<LeafIndex> leaf = leaf_of(slot);
  if (!leaf) return nullptr;
  const ListItem* item = list_.get_elem(*leaf);
  if (item == nullptr) fatal("called `Option::unwrap()` on a `None` value: a stale slot leaf");
  return item;
}

// Sums the counts of everything before the leaf, the leaf itself excluded. A dead slot thus gets
// as its user index the number of live slots ahead of it, which move_indices relies on for the
// slot just left.
uint64_t MovableListState::index_of_leaf(LeafIndex leaf, IndexKind kind) const {
  uint64_t pos = 0;
  struct Visitor {
    uint64_t* pos;
    IndexKind kind;
    void operator()(const MovableListCache& c) const {
      *pos += static_cast<uint64_t>(kind == IndexKind::User ? c.user_len : c.include_dead_len);
    }
    void operator()(const ListItem&, size_t) const {}
  };
  list_.visit_previous_caches(BTreeCursor{leaf, 0}, Visitor{&pos, kind});
  return pos;
}

std::optional<uint64_t> MovableListState::index_of_pos(IdLp slot, IndexKind kind) const {
  std::optional<LeafIndex> leaf = leaf_of(slot);
  if (!leaf) return std::nullopt;
  return index_of_leaf(*leaf, kind);
}

std::optional<uint64_t> MovableListState::convert_index(uint64_t index, IndexKind from, IndexKind to) const {
  uint64_t end = from == IndexKind::User ? len() : slot_count();
  if (index > end) return std::nullopt;
  if (index == end) return to == IndexKind::User ? len() : slot_count();
  // Without dead slots both kinds count alike.
  if (from == to || len() == slot_count()) return index;
  auto counted = [&](auto q) {
    if (!q.first || !q.first->found) fatal("called `Option::unwrap()` on a `None` value");
    return q.second.other_before;
  };
  // In A, dead, B, user index 1 becomes op index 2, and op index 1, the dead slot, becomes user
  // index 1, the live position that follows it.
  if (from == IndexKind::User) return counted(list_.query<CountingFinder<LiveSlotMeasure, SlotMeasure>>(index));
  return counted(list_.query<CountingFinder<SlotMeasure, LiveSlotMeasure>>(index));
}

// The child table may be out of date, so each link is checked on the way: the element still
// exists, still holds this container, and has its slot in the list. If one of these fails, the
// result is none.
std::optional<uint64_t> MovableListState::get_child_index(const ContainerID& id, IndexKind kind) const {
  auto c = child_container_to_elem_.find(id);
  if (c == child_container_to_elem_.end()) return std::nullopt;
  const Element* e = element(c->second);
  if (e == nullptr || !e->value.is_container() || !(e->value.as_container() == id)) return std::nullopt;
  std::optional<LeafIndex> leaf = leaf_of(e->pos);
  if (!leaf) return std::nullopt;
  const ListItem* item = list_.get_elem(*leaf);
  // Once pos names a listed slot, that slot must point back at the element; a mismatch here is a
  // broken invariant, not a stale entry.
  if (item == nullptr || item->pointed_by != c->second) {
    fatal("a movable-list slot points at another element than the one living there");
  }
  return index_of_leaf(*leaf, kind);
}

std::optional<Index> MovableListState::get_child_index(const ContainerID& id) const {
  std::optional<uint64_t> pos = get_child_index(id, IndexKind::User);
  if (!pos) return std::nullopt;
  return Index::seq(*pos);
}

// The order is that of the hash map, not of the list, and an element without a slot still counts.
std::vector<ContainerID> MovableListState::get_child_containers() const {
  std::vector<ContainerID> out;
  for (const auto& [id, elem] : child_container_to_elem_) {
    const Element* e = element(elem);
    if (e != nullptr && e->value.is_container() && e->value.as_container() == id) out.push_back(id);
  }
  return out;
}

// ---- The inner operations ----

void MovableListState::refresh(LeafIndex leaf) { list_.recursive_update_cache(leaf, false, std::nullopt); }

void MovableListState::note_child(const KelpValue& v, IdLp e) {
  if (v.is_container()) child_container_to_elem_.insert_or_assign(v.as_container(), e);
}

std::optional<KelpValue> MovableListState::set_value(IdLp e, KelpValue v, IdLp value_id) {
  note_child(v, e);
  Element* found = elements_.find(e);
  if (found == nullptr) {
    elements_.try_emplace(e, Element{std::move(v), value_id, Element::kNoId});
    return std::nullopt;
  }
  Element& el = *found;
  // When old and new are the same container, the entry note_child has just written must survive,
  // hence the comparison before erasing.
  if (el.value.is_container() && !(el.value == v)) child_container_to_elem_.erase(el.value.as_container());
  std::optional<KelpValue> old = std::move(el.value);
  el.value = std::move(v);
  el.value_id = value_id;
  return old;
}

// Repoints the element first and then fixes the slots on both sides. The slot new_pos should be in
// the list beforehand: if it is not found, the element keeps a pos while no slot points at it.
MovableListState::MoveResult MovableListState::move_element(IdLp e, IdLp new_pos, bool remove_old) {
  std::optional<IdLp> old_pos;
  if (Element* el = elements_.find(e)) {
    if (el->pos == new_pos) return MoveResult{};
    old_pos = el->pos;
    el->pos = new_pos;
  } else {
    elements_.try_emplace(e, Element{KelpValue::null(), Element::kNoId, new_pos});
  }
  MoveResult r;
  if (std::optional<LeafIndex> leaf = leaf_of(new_pos)) {
    ListItem* item = list_.get_elem_mut(*leaf);
    if (item == nullptr) fatal("called `Option::unwrap()` on a `None` value: a stale slot leaf");
    // A slot belongs to the op that made it, and so to one element: only
    // crafted data names another element's slot, which is not taken.
    if (!item->pointed_by || *item->pointed_by == e) {
      r.new_slot_was_empty = !item->pointed_by;
      item->pointed_by = e;
      refresh(*leaf);
      r.new_leaf = *leaf;
    }
  }
  if (!old_pos || old_pos->peer == kMaxPeer || *old_pos == new_pos) return r;
  std::optional<LeafIndex> old_leaf = leaf_of(*old_pos);
  if (remove_old) {
    if (!old_leaf) fatal("called `Option::unwrap()` on a `None` value: a local move without its slot");
    // A local move takes the old slot out of the list entirely, so its table entry goes too; left
    // behind, it would lead a later lookup to a stale leaf.
    id_to_list_leaf_.erase(*old_pos);
    std::optional<ListItem> removed = list_.remove_leaf(*old_leaf);
    if (!removed || removed->pointed_by != e) fatal("assertion failed: a local move left another element's slot");
    return r;
  }
  if (old_leaf) {
    ListItem* item = list_.get_elem_mut(*old_leaf);
    // The old slot dies only if it still holds this element; its live count then falls from 1 to
    // 0, and refresh carries that up the tree.
    if (item != nullptr && item->pointed_by == e) {
      item->pointed_by.reset();
      refresh(*old_leaf);
      r.old_leaf = *old_leaf;
    }
  }
  return r;
}

// The indexes are read after the move but describe an event that inserts first and deletes second.
// In e, B, C with e moved behind B, the new leaf has one live slot before it and the old leaf
// none. So n is 1 and o is 0; insert_at becomes 2, giving e, B, e, C, and deleting at 0 leaves B,
// e, C.
MovableListState::MoveIndices MovableListState::move_indices(const MoveResult& r) const {
  MoveIndices m;
  if (r.new_slot_was_empty) {
    if (!r.new_leaf) fatal("called `Option::unwrap()` on a `None` value");
    uint64_t n = index_of_leaf(*r.new_leaf, IndexKind::User);
    if (r.old_leaf) {
      uint64_t o = index_of_leaf(*r.old_leaf, IndexKind::User);
      m.insert_at = o < n ? n + 1 : n;
      m.delete_at = o;
    } else {
      m.insert_at = n;
    }
    m.visible = true;
    return m;
  }
  if (r.old_leaf) m.delete_at = index_of_leaf(*r.old_leaf, IndexKind::User);
  return m;
}

LeafIndex MovableListState::insert_slot(uint64_t at, IdFull id, std::optional<IdLp> elem) {
  ListItem item{id, elem};
  LeafIndex leaf;
  if (list_.is_empty() || at >= slot_count()) {
    leaf = list_.push(std::move(item)).leaf;
  } else {
    leaf = list_.insert_unit_leaf<QueryBySlot>(at, std::move(item));
  }
  // A slot id is its op's: a second one (crafted data) keeps the first.
  add_slot_id(IdLp{id.peer, id.lamport}, leaf);
  return leaf;
}

void MovableListState::add_slot_id(IdLp slot, LeafIndex leaf) {
  // Each move erases one slot id and adds another: the table is kept at most
  // half full, where the erase's shift and the fresh id's probe stay short.
  id_to_list_leaf_.reserve(2 * id_to_list_leaf_.size() + 2);
  id_to_list_leaf_.try_emplace(slot, leaf);
}

// Nothing is changed before both lookups miss, and value is moved from only on success;
// apply_local_op still needs it when this returns false.
bool MovableListState::insert_fresh(uint64_t at, IdFull id, KelpValue& value) {
  IdLp e{id.peer, id.lamport};
  if (id_to_list_leaf_.find(e) != nullptr || elements_.find(e) != nullptr) return false;
  insert_slot(at, id, e);
  note_child(value, e);
  elements_.try_emplace(e, Element{std::move(value), e, e});
  return true;
}

// All conditions are tested before the first change, so a false return leaves the state as it was
// for the general path to handle.
bool MovableListState::move_fresh(uint64_t at, IdFull id, IdLp elem) {
  IdLp slot{id.peer, id.lamport};
  // The fresh slot's and the old slot's lookups miss the cache apart from
  // each other: both are asked for before either is read.
  id_to_list_leaf_.prefetch(slot);
  Element* el = elements_.find(elem);
  if (el == nullptr || el->pos == Element::kNoId) return false;
  id_to_list_leaf_.prefetch(el->pos);
  if (id_to_list_leaf_.find(slot) != nullptr) return false;
  std::optional<LeafIndex> old_leaf = leaf_of(el->pos);
  const ListItem* old_item = old_leaf ? list_.get_elem(*old_leaf) : nullptr;
  if (old_item == nullptr || old_item->pointed_by != elem) return false;
  id_to_list_leaf_.erase(el->pos);
  el->pos = slot;
  // The new slot goes in while the old one is still listed, because the index at counts the old
  // slot. old_leaf must stay valid across this insert, and until the removal below len() is one
  // too high.
  insert_slot(at, id, elem);
  // The slot left still holds the element: its leaf counts one slot, live.
  if (!list_.remove_leaf_by_diff(*old_leaf, MovableListCache{-1, -1})) {
    fatal("called `Option::unwrap()` on a `None` value");
  }
  return true;
}

template <typename F>
void MovableListState::drain_slots(uint64_t start, uint64_t end, F&& on_removed) {
  end = std::min(end, slot_count());
  if (start >= end) return;
  auto forget = [&](const ListItem& item, LeafIndex leaf) {
    IdLp slot{item.id.peer, item.id.lamport};
    const LeafIndex* at = id_to_list_leaf_.find(slot);
    // Two slots can share an id, and the table then keeps the first one's leaf. Comparing leaves
    // stops the removal of the second from erasing the entry of the first.
    if (at != nullptr && *at == leaf) id_to_list_leaf_.erase(slot);
    on_removed(item);
  };
  if (end - start == 1) {
    std::optional<BTreeQueryResult> r = list_.query<QueryBySlot>(start).first;
    if (!r || !r->found) fatal("called `Option::unwrap()` on a `None` value");
    LeafIndex leaf = r->cursor.leaf;
    std::optional<ListItem> item = list_.remove_leaf(leaf);
    if (!item) fatal("called `Option::unwrap()` on a `None` value");
    forget(*item, leaf);
    return;
  }
  // The drain hands out items without their leaves: the leaves are read
  // first.
  std::vector<LeafIndex> leaves;
  leaves.reserve(end - start);
  {
    auto r = list_.query<QueryBySlot>(start).first;
    BTreeCursor c = r->cursor;
    for (uint64_t i = start; i < end; ++i) {
      leaves.push_back(c.leaf);
      // After the last slot of the range no step is taken: the range may end with the list, where
      // no next leaf exists.
      if (i + 1 < end) {
        std::optional<BTreeCursor> next = list_.next_leaf_start(c.leaf);
        if (!next) fatal("called `Option::unwrap()` on a `None` value");
        c = *next;
      }
    }
  }
  auto a = list_.query<QueryBySlot>(start).first;
  auto b = list_.query<QueryBySlot>(end).first;
  Drain<ListItems> d = list_.drain(a, b);
  size_t k = 0;
  while (std::optional<ListItem> item = d.next()) forget(*item, leaves[k++]);
}

std::vector<ContainerID> MovableListState::delete_slots(uint64_t start, uint64_t end) {
  std::vector<ContainerID> removed;
  drain_slots(start, end, [&](const ListItem& item) {
    if (!item.pointed_by) return;
    const Element* e = elements_.find(*item.pointed_by);
    if (e == nullptr) fatal("called `Option::unwrap()` on a `None` value");
    if (e->value.is_container()) removed.push_back(e->value.as_container());
    // The container's entry in the child table stays; its readers check the element and find it
    // gone.
    elements_.erase(*item.pointed_by);
  });
  return removed;
}

// ---- Local ops ----

std::vector<ContainerID> MovableListState::apply_local_op(const StoredListOp& op, IdFull id, const SharedArena& arena) {
  if (const StoredListOp::Insert* ins = op.get<StoredListOp::Insert>()) {
    if (ins->slice.is_placeholder()) fatal("internal error: entered unreachable code");
    std::vector<KelpValue> values = arena.get_values(ins->slice.start, ins->slice.end);
    // The i-th value takes the i-th id counted from id, and op index pos + i, so three values at 4
    // fill 4, 5 and 6 in order.
    for (size_t i = 0; i < values.size(); ++i) {
      IdFull slot = id.inc(static_cast<int64_t>(i));
      IdLp e{slot.peer, slot.lamport};
      if (insert_fresh(ins->pos + i, slot, values[i])) continue;
      // The slot goes in dead, the value is set, and the move makes the slot live; move_element
      // looks the slot up, so it has to follow the insert.
      insert_slot(ins->pos + i, slot);
      set_value(e, std::move(values[i]), e);
      move_element(e, e, false);
    }
    return {};
  }
  if (const StoredListOp::Delete* del = op.get<StoredListOp::Delete>()) {
    const DeleteSpan& s = del->span;
    // A negative start is raised to 0 and an end below start is raised to it, so the casts below
    // do not wrap; drain_slots cuts off what lies past the list.
    int64_t start = std::max<int64_t>(s.start(), 0);
    int64_t end = std::max<int64_t>(s.end(), start);
    return delete_slots(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
  }
  if (const StoredListOp::Move* mv = op.get<StoredListOp::Move>()) {
    // The target counts positions with the moved slot gone, but the new slot goes in while the old
    // one is still there. Moving index 0 to 2 in A, B, C inserts at 3 and then removes index 0,
    // giving B, C, A; a move to the left needs no shift.
    uint64_t at = mv->from < mv->to ? uint64_t{mv->to} + 1 : mv->to;
    if (move_fresh(at, id, mv->elem_id)) return {};
    insert_slot(at, id);
    move_element(mv->elem_id, IdLp{id.peer, id.lamport}, true);
    return {};
  }
  if (const StoredListOp::Set* set = op.get<StoredListOp::Set>()) {
    std::optional<KelpValue> old = set_value(set->elem_id, set->value, IdLp{id.peer, id.lamport});
    if (old && old->is_container() && !(*old == set->value)) return {old->as_container()};
    return {};
  }
  fatal("internal error: entered unreachable code");
}

MovableListState MovableListState::fork() const {
  MovableListState s(idx_);
  s.list_ = list_.clone();
  // The leaf table is copied as it stands, which relies on clone() keeping each slot at the same
  // leaf index.
  s.id_to_list_leaf_ = id_to_list_leaf_;
  s.elements_ = elements_;
  s.child_container_to_elem_ = child_container_to_elem_;
  return s;
}

std::string MovableListState::debug_string() const {
  std::string out = "MovableListState { idx: " + idx_.to_string() + ", inner: InnerState { list: [";
  bool first = true;
  for_each_item([&](const ListItem& item) {
    if (!first) out += ", ";
    first = false;
    out += ListItems::elem_debug(item);
    if (item.pointed_by) {
      if (const Element* e = element(*item.pointed_by)) out += " = " + e->value.debug_string();
    }
  });
  return out + "], elements: " + std::to_string(elements_.size()) + " } }";
}

}  // namespace kelp
