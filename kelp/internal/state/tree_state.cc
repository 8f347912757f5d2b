/*
 * Keeps a tree as arrays indexed by slot number (the record, the id and the parent's slot of each
 * node), with the ordered children of each parent in a separate table of lists. A placement
 * settles its refusals first, then takes the node out of its old list, forgets remembered deletion
 * verdicts, enters it in the new list and writes the record; the old record is the key to the old
 * list entry, so it must outlive the removal. Deleting is a move under Deleted, and the subtree
 * stays attached below. Diffs run through the same placement and compare liveness before and after
 * to choose an event. Walks down the tree use explicit stacks or queues, so depth costs no call
 * stack.
 */
#include "kelp/internal/state/tree_state.h"

#include <algorithm>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/common/error.h"

namespace kelp {

namespace {

// Asks for every line of `*p` ahead of its reads.
template <typename T>
void prefetch_lines(const T* p) {
  const char* c = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(c + at);
  // The object need not start on a line boundary, so steps of 64 can miss its last line. With 72
  // bytes starting at offset 60 of a line, the loop asks at offsets 60 and 124, while the last
  // byte lies at 131, in a third line.
  __builtin_prefetch(c + sizeof(T) - 1);
}

KelpError tree_error(KelpTreeError e) { return KelpError::TreeError(e); }

// The key of a node alone among its parent's children: the default key's
// bytes, inline, so that its copies share no count.
const FractionalIndex& lone_key() {
  static const uint8_t bytes[FractionalIndex::kInline] = {FractionalIndex::kTerminator};
  static const FractionalIndex key = FractionalIndex::from_padded(bytes, 1);
  return key;
}

// The result may refer into `p` itself, so it holds only while that optional lives unchanged.
// Records without a key (a local delete writes one) are listed under the default key.
const FractionalIndex& position_or_default(const std::optional<FractionalIndex>& p) {
  return p ? *p : FractionalIndex::default_();
}

KelpValue parent_value(const TreeParentId& parent) {
  switch (parent.kind) {
    case TreeParentId::Node: return KelpValue::from_string(parent.node.to_string());
    case TreeParentId::Root: return KelpValue::null();
    case TreeParentId::Deleted: return KelpValue::from_string(kDeletedTreeRoot.to_string());
    case TreeParentId::Unexist: break;
  }
  fatal("internal error: entered unreachable code: a tree node under Unexist");
}

}  // namespace

NestedNodeRecord::~NestedNodeRecord() {
  // Children are torn down from a work list, so depth costs no stack.
  if (children.empty()) return;
  std::vector<NestedNodeRecord> pending = std::move(children);
  while (!pending.empty()) {
    NestedNodeRecord last = std::move(pending.back());
    pending.pop_back();
    for (NestedNodeRecord& c : last.children) pending.push_back(std::move(c));
    // Emptied by hand so that `last`, destroyed at the end of this turn, takes the early return at
    // the top and does not start a work list of its own.
    last.children.clear();
  }
}

// The generator is there from the start, and its presence is what quick_place and
// position_for_index read as keys being generated. Its seed is 0, not the peer.
TreeState::TreeState(ContainerIdx idx, PeerID peer) : rng_(ChaCha12Rng(0)), peer_(peer), idx_(idx) {}

// Slots and the three top fields name lists by number, not by pointer, so copying them plainly is
// right as long as the lists are cloned in the same order. Remembered verdicts and the last
// placement ahead are not carried over; the next walk in the copy works its verdicts out anew.
TreeState TreeState::clone() const {
  TreeState s(idx_, peer_);
  s.rng_ = rng_;
  s.jitter_ = rng_ ? jitter_ : 0;
  s.slot_of_ = slot_of_;
  s.slots_ = slots_;
  s.ids_ = ids_;
  // The copy may serve another document, whose arena links nothing yet.
  for (size_t i = 0; i < s.slots_.size(); ++i) s.slots_[i].meta_linked = false;
  s.up_ = up_;
  for (size_t i = 0; i < lists_.size(); ++i) s.lists_.push_back(lists_[i].clone());
  s.root_list_ = root_list_;
  s.deleted_list_ = deleted_list_;
  s.unexist_list_ = unexist_list_;
  s.node_count_ = node_count_;
  return s;
}

void TreeState::enable_fractional_index(uint8_t jitter) {
  // Seeds only when there is no generator: a second call changes the jitter but does not restart
  // the random sequence.
  if (!rng_) rng_.emplace(peer_);
  jitter_ = jitter;
}

// Gives the id a number without making it a node: a new slot is not `present` until something is
// placed in it. The fresh number is the current size of slots_, so slots_, ids_ and up_ must grow
// together, or one slot number would mean different nodes in each.
uint32_t TreeState::slot_for(TreeID id) {
  if (const uint32_t known = remembered(id); known != kNoSlot) return known;
  auto [slot, fresh] = slot_of_.find_or_insert(id, static_cast<uint32_t>(slots_.size()));
  if (fresh) {
    // up_ holds slot numbers and three special values in one integer, so a slot number must stay
    // below the lowest of these, kUpAbsent.
    if (slots_.size() >= kUpAbsent) fatal("assertion failed: a tree of more than 2^32 - 3 node ids");
    slots_.push_back(Slot{});
    ids_.push_back(id);
    up_.push_back(kUpAbsent);
  }
  remember(id, slot);
  return slot;
}

// Asks only that the parent has a slot, not that it is `present`; a caller that needs a real node
// must test that itself.
uint32_t TreeState::up_of(const TreeParentId& parent) const {
  switch (parent.kind) {
    case TreeParentId::Root: return kUpRoot;
    case TreeParentId::Deleted: return kUpDeleted;
    case TreeParentId::Node: {
      const uint32_t p = slot_index(parent.node);
      if (p == kNoSlot) fatal("called `Option::unwrap()` on a `None` value: a parent that is not in the tree");
      return p;
    }
    case TreeParentId::Unexist: break;
  }
  fatal("internal error: entered unreachable code: a tree node under Unexist");
}

// The lookup that creates nothing: an id without a slot and a node that was never given a list
// both come back as kNoList. children_mut is the counterpart that makes what is lacking.
uint32_t TreeState::list_index(const TreeParentId& parent) const {
  switch (parent.kind) {
    case TreeParentId::Root: return root_list_;
    case TreeParentId::Deleted: return deleted_list_;
    case TreeParentId::Unexist: return unexist_list_;
    case TreeParentId::Node: {
      const Slot* s = find_slot(parent.node);
      return s ? s->list : kNoList;
    }
  }
  return kNoList;
}

// The number is written through the reference into the field that owns the list, so `index` must
// be that field and not a copy; otherwise the new list would belong to no parent.
void TreeState::make_list(uint32_t& index) {
  index = static_cast<uint32_t>(lists_.size());
  lists_.emplace_back();
}

// Works on the owning field itself, so that a missing list can be made and recorded there. For a
// node id not met before, this also makes a slot, which stays not `present`.
ChildrenList& TreeState::children_mut(const TreeParentId& parent) {
  uint32_t* at = nullptr;
  switch (parent.kind) {
    case TreeParentId::Root: at = &root_list_; break;
    case TreeParentId::Deleted: at = &deleted_list_; break;
    case TreeParentId::Unexist: at = &unexist_list_; break;
    case TreeParentId::Node: at = &slots_[slot_for(parent.node)].list; break;
  }
  return list_mut(*at);
}

// Each refusal comes before a list or record is touched, so a refused move leaves the tree as it
// was. With `checked` false, an unknown parent is a fatal stop and cycles are not looked for: the
// caller must already know the move is possible. A target without a record is created by the same
// path.
Result<void> TreeState::move_node(TreeID target, TreeParentId parent, IdFull placed_by,
                                  std::optional<FractionalIndex> position, bool checked) {
  if (parent.kind == TreeParentId::Unexist) fatal("internal error: entered unreachable code: a move under Unexist");
  uint32_t up = parent.kind == TreeParentId::Root ? kUpRoot : kUpDeleted;
  if (parent.is_node()) {
    const uint32_t p = slot_index(parent.node);
    if (p == kNoSlot || !slots_[p].present) {
      if (!checked) fatal("called `Option::unwrap()` on a `None` value: the parent of a move is not known");
      return tree_error(KelpTreeError::TreeNodeParentNotFound(parent.node));
    }
    up = p;
  }
  // One probe finds the target's slot or gives a new id one (no refusal
  // below is open to a node without a slot).
  const uint32_t slot = slot_for(target);
  const bool known = slots_[slot].present;
  // The target itself is compared apart, because climbs_to answers false for a leaf before it
  // looks at the start, and a leaf moved under itself would pass. For a chain A, B, C from the
  // top, moving A under C climbs C, B, A, meets the goal and is refused.
  if (checked && known && parent.is_node() && (parent.node == target || climbs_to(up, slot))) {
    return tree_error(KelpTreeError::CyclicMoveError());
  }
  if (known) {
    // Must come before the record is overwritten: the list finds the entry by the position and op
    // id in the old record.
    if (const uint32_t from = slots_[slot].in_list; from != kNoList) {
      lists_[from].remove(listed_position(slots_[slot].entry), target);
    }
    // The node's whole subtree may change sides; a leaf only itself.
    const uint32_t below = slots_[slot].list;
    if (below != kNoList && !lists_[below].empty()) {
      verdicts_.forget_all();
    } else {
      verdicts_.forget(target);
    }
  }
  // Copies the key before `position` is moved into the record. List and record have to agree on
  // it, since a later removal searches the list with the record's key. Equal keys are ordered by
  // the op: two local deletes at Lamport times 5 and 7 share the default key and lie under Deleted
  // in that order.
  NodePosition np{position_or_default(position), placed_by.idlp()};
  uint32_t& list = list_index_below(up);
  list_mut(list).insert(std::move(np), target);
  Slot& s = slots_[slot];
  s.entry = TreeNodeEntry{parent, std::move(position), placed_by};
  hang(slot, s, up, list);
  return {};
}

// Does the work of a checked move_node for a caller that already knows the indexes, which saves
// both searches in the lists. `landing` is counted with the target already out of its old list: to
// move A to the end of [A, B, C], it is 2, not 3.
Result<void> TreeState::place_local_ahead(const TreeOp& op, IdFull id, uint64_t landing,
                                          std::optional<uint64_t> listed_at) {
  // Read before anything changes, because this very placement may put the first child under
  // Deleted or take the last one out.
  const bool had_deleted = has_deleted();
  const TreeParentId parent = TreeParentId::from_tree_id(op.parent);
  uint32_t up = parent.kind == TreeParentId::Root ? kUpRoot : kUpDeleted;
  if (parent.is_node()) {
    const uint32_t p = slot_index(parent.node);
    if (p == kNoSlot || !slots_[p].present) return tree_error(KelpTreeError::TreeNodeParentNotFound(parent.node));
    up = p;
  }
  const uint32_t slot = slot_for(op.target);
  const bool known = slots_[slot].present;
  if (known && parent.is_node() && (parent.node == op.target || climbs_to(up, slot))) {
    return tree_error(KelpTreeError::CyclicMoveError());
  }
  place_at(slot, op.target, up, parent, op.position, id, landing, known ? listed_at : std::nullopt, had_deleted);
  return {};
}

// The shared last step of place_local_ahead and place_quick. It refuses nothing: the parent, the
// absence of a cycle and both indexes must have been settled by the caller against the tree as it
// stands now.
void TreeState::place_at(uint32_t slot, TreeID target, uint32_t up, const TreeParentId& parent,
                         const FractionalIndex& position, IdFull id, uint64_t landing,
                         std::optional<uint64_t> listed_at, bool had_deleted) {
  Slot& s = slots_[slot];
  if (s.present) {
    // The old entry goes first, since `landing` counts the list without it; inserting first would
    // also shift `listed_at` when both lie in one list.
    if (listed_at && s.in_list != kNoList) lists_[s.in_list].remove_at(*listed_at);
    // The node's whole subtree may change sides; a leaf only itself.
    if (s.list != kNoList && !lists_[s.list].empty()) {
      verdicts_.forget_all();
    } else {
      verdicts_.forget(target);
    }
  }
  uint32_t& list = list_index_below(up);
  list_mut(list).insert_at(landing, NodePosition{position, id.idlp()}, target);
  s.entry.parent = parent;
  s.entry.position = position;
  s.entry.placed_by = id;
  hang(slot, s, up, list);
  // Holds one placement at a time; the next one overwrites it.
  ahead_ = Ahead{target, id, slot, had_deleted};
}

// Plans a create or a move in the plain cases and returns none for the others, which the caller
// has to handle another way. No list or record changes here, though the generator may advance. The
// plan carries slots and indexes, so the tree must not change before place_quick uses it.
std::optional<TreeState::QuickPlace> TreeState::quick_place(TreeID target, const TreeParentId& parent, uint64_t index,
                                                            bool create) {
  // With nothing under Deleted, each present node is live, so no walk up is needed to judge the
  // parent. place_quick relies on this too when it reports that there were no deleted nodes.
  if (!rng_ || has_deleted()) return std::nullopt;
  const bool under_node = parent.kind == TreeParentId::Node;
  if (!under_node && parent.kind != TreeParentId::Root) return std::nullopt;
  // In a large tree the target's records and the parent's lie far apart:
  // each step of the two lookups asks for its lines together, so that
  // their misses overlap instead of following one another.
  slot_of_.prefetch(target);
  if (under_node) slot_of_.prefetch(parent.node);
  const uint32_t t = slot_index(target);
  const uint32_t p = under_node ? slot_index(parent.node) : kNoSlot;
  const Slot* ts = t == kNoSlot ? nullptr : &slots_[t];
  const Slot* ps = p == kNoSlot ? nullptr : &slots_[p];
  if (ts) prefetch_lines(ts);
  if (ps) prefetch_lines(ps);
  if (under_node && (!ps || !ps->present)) return std::nullopt;
  QuickPlace q;
  q.up = under_node ? p : kUpRoot;
  const uint32_t list = under_node ? ps->list : root_list_;
  const ChildrenList* under = list == kNoList ? nullptr : &lists_[list];
  if (under) prefetch_lines(under);
  const ChildrenList* from = !create && ts && ts->in_list != kNoList ? &lists_[ts->in_list] : nullptr;
  if (from) prefetch_lines(from);
  // The target's own list is read only by the ancestor check further down; asking for it now lets
  // that miss overlap with the others.
  if (!create && ts && ts->list != kNoList) __builtin_prefetch(&lists_[ts->list]);
  const uint64_t n = under ? under->size() : 0;
  // Equal to `n` is allowed and means the end.
  if (index > n) return std::nullopt;
  if (create) {
    if (ts && ts->present) return std::nullopt;
    q.old_parent = TreeParentId::unexist();
  } else {
    // The record's parent, on the line already read, says whether the
    // node hangs under `parent` now.
    if (!ts || !ts->present || !from) return std::nullopt;
    const TreeParentId& now = ts->entry.parent;
    // A move within one parent is left out because `index` is used unchanged as the landing place.
    // That holds only while the target is not among the siblings being counted; otherwise its
    // removal would shift those after it.
    if (now.kind == parent.kind && (!under_node || now.node == parent.node)) return std::nullopt;
    if (under_node && (parent.node == target || climbs_to(q.up, t))) return std::nullopt;
    const std::optional<uint64_t> at =
        from->index_of(position_or_default(ts->entry.position), ts->entry.placed_by.idlp(), target);
    if (!at) return std::nullopt;
    q.old_index = *at;
    q.old_parent = ts->entry.parent;
    q.slot = t;
  }
  // These point into the entries of the parent's list. They hold to the end because nothing here
  // changes a list, and the chosen key is stored in the plan by value.
  const FractionalIndex* lo = index > 0 ? &under->at(index - 1)->pos.position : nullptr;
  const FractionalIndex* hi = index < n ? &under->at(index)->pos.position : nullptr;
  // Siblings can share a key and be ordered by their ops alone. No key lies between two equal
  // ones, so such a gap needs its siblings respaced, as position_for_index does.
  if (lo && hi && *lo == *hi) return std::nullopt;
  // A bound that leaves no room draws nothing from the generator.
  if (jitter_ == 0 && !lo && !hi) {
    q.position = lone_key();
  } else {
    std::optional<FractionalIndex> key =
        jitter_ > 0 ? FractionalIndex::new_jitter(lo, hi, *rng_, jitter_) : FractionalIndex::new_(lo, hi);
    if (!key) return std::nullopt;
    q.position = std::move(*key);
  }
  q.landing = index;
  return q;
}

void TreeState::place_quick(const QuickPlace& q, TreeID target, const TreeParentId& parent, IdFull id) {
  // A move already found its slot. A create leaves it unset even when the id has an empty slot,
  // and slot_for then finds that one or makes a new one.
  const uint32_t slot = q.slot != kNoSlot ? q.slot : slot_for(target);
  place_at(slot, target, q.up, parent, q.position, id, q.landing, q.old_index, false);
}

// Takes the node out of the list only: its record, parent link and verdict stay, and
// restore_child_entry uses that record to put it back. `parent` must be the one whose list holds
// it, since elsewhere the removal finds nothing.
void TreeState::remove_child_entry(const TreeParentId& parent, TreeID target) {
  const TreeNodeEntry* e = entry(target);
  if (!e) return;
  const uint32_t l = list_index(parent);
  if (l != kNoList) lists_[l].remove(listed_position(*e), target);
}

void TreeState::restore_child_entry(TreeID target) {
  const TreeNodeEntry* e = entry(target);
  if (!e) return;
  ChildrenList& c = children_mut(e->parent);
  NodePosition pos = listed_position(*e);
  // Makes a repeated restore harmless: inserting a second entry at an equal position would be a
  // fatal stop.
  if (c.index_of(pos, target)) return;
  c.insert(std::move(pos), target);
}

// Having a slot does not make a node: ids named only as parents have one, and so do nodes taken
// away by an UnCreate. Both give null here.
const TreeNodeEntry* TreeState::entry(TreeID target) const {
  const Slot* s = find_slot(target);
  return s && s->present ? &s->entry : nullptr;
}

std::optional<TreeParentId> TreeState::parent(TreeID target) const {
  const TreeNodeEntry* e = entry(target);
  if (!e) return std::nullopt;
  return e->parent;
}

bool TreeState::is_parent(TreeID target, const TreeParentId& parent) const {
  const TreeNodeEntry* e = entry(target);
  return e && e->parent == parent;
}

// None can mean two things: the tree lacks the node, or the node is there without a key of its
// own, as after a local delete.
std::optional<FractionalIndex> TreeState::get_position(TreeID target) const {
  const TreeNodeEntry* e = entry(target);
  if (!e) return std::nullopt;
  return e->position;
}

std::optional<ID> TreeState::get_last_move_id(TreeID target) const {
  const TreeNodeEntry* e = entry(target);
  if (!e) return std::nullopt;
  return e->placed_by.id();
}

std::optional<bool> TreeState::is_node_deleted(TreeID target) const {
  if (!contains(target)) return std::nullopt;
  // Every walk that ends at Deleted passes a child of Deleted: with none,
  // no node is deleted and nothing needs walking.
  const ChildrenList* gone = children_of(TreeParentId::deleted());
  if (!gone || gone->empty()) return false;
  // The walk remembers its answer for each node it passed. If B hangs under A and A under Deleted,
  // asking about B records true for both, and a later question about A takes no step. No path can
  // pass more distinct nodes than node_count_, so a longer one is a loop.
  return verdicts_.walk(target, node_count_, "is_node_deleted loop", [&](TreeID n) {
    const TreeNodeEntry* e = entry(n);
    if (!e) fatal("called `Option::unwrap()` on a `None` value: a parent that is not in the tree");
    if (e->parent.kind == TreeParentId::Unexist) fatal("internal error: entered unreachable code");
    return e->parent;
  });
}

// Counts a node as its own ancestor, so the answer for a present target and itself is true. Root
// and Deleted lie below no node and give false.
bool TreeState::is_ancestor_of(TreeID target, const TreeParentId& parent) const {
  const uint32_t goal = slot_index(target);
  const Slot* t = goal == kNoSlot ? nullptr : &slots_[goal];
  if (!t || !t->present) return false;
  if (parent.is_node() && parent.node == target) return true;
  if (parent.kind == TreeParentId::Unexist) {
    if (t->list == kNoList || lists_[t->list].empty()) return false;
    fatal("internal error: entered unreachable code");
  }
  if (!parent.is_node()) return false;
  const uint32_t start = slot_index(parent.node);
  // A parent without a slot is passed as kUpAbsent, which no slot number reaches, so climbs_to
  // stops fatally on it. For a leaf target it answers false before looking at the start.
  return climbs_to(start != kNoSlot ? start : kUpAbsent, goal);
}

// Climbs from slot `start` through up_ until it meets `goal` (true) or the top, be it Root or
// Deleted (false). Only the compact array of parent slots is read on the way, not the records.
// Because the leaf test comes first, `start` equal to a leaf `goal` gives false, and callers
// compare the two themselves.
bool TreeState::climbs_to(uint32_t start, uint32_t goal) const {
  // A leaf is no one's ancestor: no walk up the tree.
  const uint32_t below = slots_[goal].list;
  if (below == kNoList || lists_[below].empty()) return false;
  if (start >= slots_.size() || !slots_[start].present) {
    fatal("called `Option::unwrap()` on a `None` value: a parent that is not in the tree");
  }
  // The three up_ values that are no slot sit at the top of the range: one
  // compare per step tells a slot from them.
  static_assert(kUpAbsent < kUpDeleted && kUpDeleted < kUpRoot);
  const uint32_t* ups = up_.data();
  uint32_t cur = start;
  for (size_t steps = 0;; ++steps) {
    if (cur == goal) return true;
    const uint32_t up = ups[cur];
    if (up >= kUpAbsent) {
      if (up == kUpAbsent) fatal("called `Option::unwrap()` on a `None` value: a parent that is not in the tree");
      return false;
    }
    // A cycle that does not contain `goal` would otherwise keep this loop running forever.
    if (up == cur || steps > node_count_) [[unlikely]]
      fatal("is_ancestor_of loop");
    cur = up;
  }
}

// Null means no list was made for the parent. A parent whose children have all left keeps an empty
// list, so a test for having no children must cover both, as is_empty does. In the same way
// children_num may be none or 0.
const ChildrenList* TreeState::children_of(const TreeParentId& parent) const {
  const uint32_t l = list_index(parent);
  return l == kNoList ? nullptr : &lists_[l];
}

std::optional<uint64_t> TreeState::children_num(const TreeParentId& parent) const {
  const ChildrenList* c = children_of(parent);
  if (!c) return std::nullopt;
  return c->size();
}

std::optional<std::vector<TreeID>> TreeState::children(const TreeParentId& parent) const {
  const ChildrenList* c = children_of(parent);
  if (!c) return std::nullopt;
  std::vector<TreeID> out;
  out.reserve(c->size());
  c->for_each([&](const ChildEntry& e) { out.push_back(e.id); });
  return out;
}

std::optional<TreeID> TreeState::get_id_by_index(const TreeParentId& parent, uint64_t index) const {
  if (parent.kind == TreeParentId::Deleted) return std::nullopt;
  const ChildrenList* c = children_of(parent);
  if (!c) return std::nullopt;
  const ChildEntry* e = c->at(index);
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<uint64_t> TreeState::get_index_by_tree_id(TreeID target) const {
  const Slot* s = find_slot(target);
  // Only the direct parent is compared with Deleted: a node deeper in a deleted subtree still has
  // an index among its siblings. Callers that want live nodes ask is_node_deleted as well.
  if (!s || !s->present || s->entry.parent.kind == TreeParentId::Deleted || s->in_list == kNoList) return std::nullopt;
  return lists_[s->in_list].index_of(listed_position(s->entry), target);
}

// Collects what a move needs to know with one lookup of the target. When the target already hangs
// under `parent`, `len` includes it: a parent with 3 children, the target among them, gives 3,
// though the highest landing place once it is taken out is 2.
TreeState::MoveStart TreeState::move_start(TreeID target, const TreeParentId& parent) const {
  MoveStart m;
  const Slot* s = find_slot(target);
  const ChildrenList* own = nullptr;  // the list target hangs in
  if (s && s->present) {
    // Directly under Deleted it has no index.
    if (s->entry.parent.kind != TreeParentId::Deleted && s->in_list != kNoList) own = &lists_[s->in_list];
    m.under_parent = s->entry.parent == parent;
    if (own) m.index = own->index_of(listed_position(s->entry), target);
  }
  const ChildrenList* under = m.under_parent && own ? own : children_of(parent);
  m.len = under ? under->size() : 0;
  return m;
}

std::optional<uint64_t> TreeState::index_for_position(const TreeParentId& parent, const NodePosition& position) const {
  const ChildrenList* c = children_of(parent);
  if (!c) return std::nullopt;
  return c->index_for_position(position);
}

// Looks only at Root's children, so a tree whose nodes are all deleted is empty.
bool TreeState::is_empty() const {
  const ChildrenList* c = children_of(TreeParentId::root());
  return !c || c->empty();
}

// In slot order, which is the order in which the ids were first met and not tree order. Deleted
// nodes are included.
std::vector<TreeID> TreeState::nodes() const {
  std::vector<TreeID> out;
  out.reserve(node_count_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].present) out.push_back(ids_[i]);
  }
  return out;
}

// Lists each group of siblings whole, then goes down into its members one by one. With A and B at
// the top, C and D under A, E under C and F under B, the result is A, B, C, D, E, F; breadth first
// would put F before E.
std::vector<TreeNodeRecord> TreeState::nodes_under_by_sibling_groups(const TreeParentId& parent) const {
  std::vector<TreeNodeRecord> out;
  // Appends the group of `p`; returns where it starts.
  auto emit_group = [&](const TreeParentId& p) {
    size_t start = out.size();
    const ChildrenList* c = children_of(p);
    if (!c) return start;
    uint64_t i = 0;
    c->for_each([&](const ChildEntry& e) {
      const TreeNodeEntry* n = entry(e.id);
      if (!n) fatal("called `Option::unwrap()` on a `None` value: a child that is not in the tree");
      out.push_back(TreeNodeRecord{e.id, p, e.pos.position, n->placed_by, i++});
    });
    return start;
  };
  // Each frame walks one emitted group: the next of its records to expand.
  struct Frame {
    size_t next;
    size_t end;
  };
  std::vector<Frame> stack;
  size_t start = emit_group(parent);
  if (start < out.size()) stack.push_back({start, out.size()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    // `top` must be finished with before the push below, which may move the frames and leave the
    // reference dangling. Frames hold indexes into `out`, not pointers, because `out` grows as
    // well.
    TreeID child = out[top.next++].id;
    size_t s = emit_group(TreeParentId::node_of(child));
    if (s < out.size()) stack.push_back({s, out.size()});
  }
  return out;
}

std::vector<TreeNodeRecord> TreeState::nodes_under_breadth_first(const TreeParentId& parent) const {
  std::vector<TreeNodeRecord> out;
  auto emit_group = [&](const TreeParentId& p) {
    const ChildrenList* c = children_of(p);
    if (!c) return;
    uint64_t i = 0;
    c->for_each([&](const ChildEntry& e) {
      const TreeNodeEntry* n = entry(e.id);
      if (!n) fatal("called `Option::unwrap()` on a `None` value: a child that is not in the tree");
      out.push_back(TreeNodeRecord{e.id, p, e.pos.position, n->placed_by, i++});
    });
  };
  // `out` is the queue: its front part is what has been taken.
  emit_group(parent);
  // The size is read again on each turn, so groups appended here are taken in their turn. The
  // parent is built as a value of its own, since growing `out` would invalidate a reference into
  // it.
  for (size_t taken = 0; taken < out.size(); ++taken) emit_group(TreeParentId::node_of(out[taken].id));
  return out;
}

std::vector<NestedNodeRecord> TreeState::collect_subtree_nodes(const TreeParentId& parent) const {
  std::vector<NestedNodeRecord> top;
  // Fills `dest` with the children of `p`; a vector is whole before any
  // pointer into it is taken, so the pointers stay valid.
  auto fill = [&](std::vector<NestedNodeRecord>& dest, const TreeParentId& p) {
    const ChildrenList* c = children_of(p);
    if (!c) return;
    dest.reserve(c->size());
    uint64_t i = 0;
    c->for_each([&](const ChildEntry& e) {
      NestedNodeRecord r;
      r.id = e.id;
      r.parent = p;
      r.position = e.pos.position;
      r.index = i++;
      dest.push_back(std::move(r));
    });
  };
  fill(top, parent);
  std::vector<NestedNodeRecord*> stack;
  for (NestedNodeRecord& r : top) stack.push_back(&r);
  while (!stack.empty()) {
    NestedNodeRecord* r = stack.back();
    stack.pop_back();
    // Each node's children land inside its own record, so the order in which the stack is worked
    // off does not show in the result.
    fill(r->children, TreeParentId::node_of(r->id));
    for (NestedNodeRecord& c : r->children) stack.push_back(&c);
  }
  return top;
}

// A frame stays on the stack until all its kids have values; then its list becomes the "children"
// of the map made for it in the frame below. For A under Root and B under A, B's map is made
// first, with an empty list, then A's around it. The kid pointers hold because no list changes
// during the walk.
KelpValue TreeState::get_value() const {
  // Post-order with a work list: a node's map is made once its children's
  // maps are.
  struct Frame {
    TreeParentId parent;  // whose children this frame holds
    std::vector<const ChildEntry*> kids;
    std::vector<KelpValue> values;  // the maps of kids[0, next)
    size_t next = 0;
  };
  auto frame_of = [&](const TreeParentId& p) {
    Frame f{p, {}, {}, 0};
    if (const ChildrenList* c = children_of(p)) {
      f.kids.reserve(c->size());
      c->for_each([&](const ChildEntry& e) { f.kids.push_back(&e); });
      f.values.reserve(c->size());
    }
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(frame_of(TreeParentId::root()));
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.kids.size()) {
      // The id is copied out first, since the push may move the frames and with them `top`.
      TreeID child = top.kids[top.next]->id;
      stack.push_back(frame_of(TreeParentId::node_of(child)));
      continue;
    }
    if (stack.size() == 1) return KelpValue::from_list(std::move(top.values));
    // Taken out before the pop destroys the frame that holds them.
    std::vector<KelpValue> children = std::move(top.values);
    stack.pop_back();
    Frame& up = stack.back();
    // `next` still points at the kid whose frame was just popped, so it gives both that kid's
    // entry and its index. It advances only after the map is stored, which keeps values[i] matched
    // to kids[i].
    const ChildEntry& e = *up.kids[up.next];
    KelpValueMap m;
    m.reserve(6);
    m.emplace("id", KelpValue::from_string(e.id.to_string()));
    m.emplace("parent", parent_value(up.parent));
    m.emplace("meta", KelpValue::from_container(meta_of(e.id)));
    m.emplace("index", KelpValue::from_i64(static_cast<int64_t>(up.next)));
    m.emplace("fractional_index", KelpValue::from_string(e.pos.position.to_string()));
    m.emplace("children", KelpValue::from_list(std::move(children)));
    up.values.push_back(KelpValue::from_map(std::move(m)));
    ++up.next;
  }
}

// Applies one item and, when `events` is given, appends what changed for the live tree. Without
// `events` the liveness walks and index searches for reporting are skipped. The item is used up:
// its position is moved out.
void TreeState::apply_item(TreeDeltaItem& item, std::vector<TreeDiffItem>* events, DiffMode mode) {
  const TreeID t = item.target;
  if (std::holds_alternative<TreeDeltaAction::UnCreate>(item.action.v)) {
    const uint32_t at = slot_index(t);
    if (at == kNoSlot || !slots_[at].present) return;
    Slot& s = slots_[at];
    // Liveness and index have to be read while the node is still listed; after the removal there
    // would be no index to report.
    if (events && !*is_node_deleted(t)) {
      if (std::optional<uint64_t> index = get_index_by_tree_id(t)) {
        events->push_back(TreeDiffItem{t, TreeDiffItem::Delete{s.entry.parent, *index}});
      }
    }
    // Needs the record intact, as the list entry is found through it, so it comes before the lines
    // that clear the slot. The slot, the id and the node's own list of children stay, and a later
    // creation of the same id takes up the same slot again.
    remove_child_entry(s.entry.parent, t);
    s.present = false;
    s.entry = TreeNodeEntry{};
    s.in_list = kNoList;
    up_[at] = kUpAbsent;
    --node_count_;
    if (s.list != kNoList && !lists_[s.list].empty()) {
      verdicts_.forget_all();
    } else {
      verdicts_.forget(t);
    }
    return;
  }
  TreeParentId parent;
  std::optional<FractionalIndex> position;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (!std::is_same_v<A, TreeDeltaAction::UnCreate>) {
          parent = a.parent;
          position = std::move(a.position);
        }
      },
      item.action.v);
  // Moves from a calculation are checked whatever the mode: one that would
  // make a cycle or names a parent the tree lacks is left out. A node the
  // tree lacks is placed only by its creation (a creation among the deleted
  // nodes travels as a Delete); another op on it is left out too.
  const bool unknown_placed_by_other =
      !contains(t) &&
      !(item.last_effective_move_op_id.peer == t.peer && item.last_effective_move_op_id.counter == t.counter) &&
      !std::holds_alternative<TreeDeltaAction::Create>(item.action.v) &&
      !std::holds_alternative<TreeDeltaAction::MoveInDelete>(item.action.v);
  if (unknown_placed_by_other) return;
  if (!events) {
    (void)move_node(t, parent, item.last_effective_move_op_id, std::move(position), true);
    return;
  }
  const TreeNodeEntry* before = entry(t);
  const bool was_live = before && !*is_node_deleted(t);
  // Copied now because move_node overwrites the record that `before` points to; from then on
  // `before` describes the new place.
  const TreeParentId old_parent = before ? before->parent : TreeParentId::unexist();
  // Counted with the target still in its old place, while the new index is counted after the move.
  // Moving A to the end of [A, B, C] therefore reports 0 as the old index and 2 as the new one.
  const uint64_t old_index = was_live ? get_index_by_tree_id(t).value_or(0) : 0;
  // A refused move changed nothing, so it reports nothing.
  if (!move_node(t, parent, item.last_effective_move_op_id, std::move(position), true).ok()) return;
  const bool now_live = !*is_node_deleted(t);
  auto placed = [&]() {
    std::optional<uint64_t> index = get_index_by_tree_id(t);
    if (!index) fatal("called `Option::unwrap()` on a `None` value: a live node without index");
    return std::make_pair(*index, position_or_default(entry(t)->position));
  };
  const auto& a = item.action.v;
  if (std::holds_alternative<TreeDeltaAction::Create>(a)) {
    // A node the calculation brings to life (its subtree's Creates follow
    // it in a checkout).
    if (!now_live) return;
    auto [index, pos] = placed();
    events->push_back(TreeDiffItem{t, TreeDiffItem::Create{parent, index, pos}});
  } else if (std::holds_alternative<TreeDeltaAction::Move>(a)) {
    // Moves replayed from ops (Linear, newer updates) may also delete a
    // node or bring one back: what the node was and is decides.
    if (now_live) {
      auto [index, pos] = placed();
      if (was_live) {
        events->push_back(TreeDiffItem{t, TreeDiffItem::Move{parent, index, pos, old_parent, old_index}});
      } else {
        events->push_back(TreeDiffItem{t, TreeDiffItem::Create{parent, index, pos}});
        // Its subtree came back with it; a checkout lists it as items of
        // its own.
        if (mode != DiffMode::Checkout) subtree_creates(t, *events);
      }
    } else if (was_live) {
      events->push_back(TreeDiffItem{t, TreeDiffItem::Delete{old_parent, old_index}});
    }
  } else if (std::holds_alternative<TreeDeltaAction::Delete>(a)) {
    // One event stands for the whole subtree, which stays attached to the deleted node. A node
    // that was deleted before gives none, and MoveInDelete matches no branch here, so it is silent
    // too.
    if (was_live) events->push_back(TreeDiffItem{t, TreeDiffItem::Delete{old_parent, old_index}});
  }
}

// Reports everything below `top` but not `top` itself, each parent before its children. The stack
// takes the last sibling first: with A and B under `top`, C under A and D under B, the events are
// A, B, D, C.
void TreeState::subtree_creates(TreeID top, std::vector<TreeDiffItem>& events) const {
  // The order of a checkout's expansion.
  std::vector<TreeID> stack{top};
  while (!stack.empty()) {
    TreeID n = stack.back();
    stack.pop_back();
    const ChildrenList* c = children_of(TreeParentId::node_of(n));
    if (!c) continue;
    uint64_t i = 0;
    c->for_each([&](const ChildEntry& e) {
      events.push_back(TreeDiffItem{e.id, TreeDiffItem::Create{TreeParentId::node_of(n), i++, e.pos.position}});
      stack.push_back(e.id);
    });
  }
}

void TreeState::apply_diff(TreeDelta diff, DiffMode mode) {
  for (TreeDeltaItem& item : diff.diff) apply_item(item, nullptr, mode);
}

TreeDiff TreeState::apply_diff_and_convert(TreeDelta diff, DiffMode mode) {
  TreeDiff out;
  out.diff.reserve(diff.diff.size());
  // Items are applied one after another, so the indexes in each event refer to the tree as the
  // events before it left it. They have to be replayed in this order.
  for (TreeDeltaItem& item : diff.diff) apply_item(item, &out.diff, mode);
  return out;
}

Result<std::vector<ContainerID>> TreeState::apply_local_op(const TreeOp& op, IdFull id) {
  switch (op.kind) {
    case TreeOp::Create:
    case TreeOp::Move:
      KELP_TRY(move_node(op.target, TreeParentId::from_tree_id(op.parent), id, op.position, true));
      return std::vector<ContainerID>{};
    case TreeOp::Delete:
      // A delete names no parent node, so neither the missing-parent nor the cycle refusal can
      // arise, and an id without a record simply gets one under Deleted. Only the target's own
      // container is returned, not those of its subtree.
      KELP_TRY(move_node(op.target, TreeParentId::deleted(), id, std::nullopt, true));
      return std::vector<ContainerID>{meta_of(op.target)};
  }
  fatal("internal error: entered unreachable code");
}

TreeDiff TreeState::to_diff() const {
  TreeDiff out;
  // Breadth first from Root puts each parent before its children and gives siblings ascending
  // indexes, so every Create can be carried out at once on an empty tree.
  for (const TreeNodeRecord& r : nodes_under_breadth_first(TreeParentId::root())) {
    out.diff.push_back(TreeDiffItem{r.id, TreeDiffItem::Create{r.parent, r.index, r.position}});
  }
  return out;
}

// The index of a child here is its node id, not a number among siblings. A root container is a
// fatal stop, whereas is_node_live merely answers false for one.
std::optional<Index> TreeState::get_child_index(const ContainerID& id) const {
  if (!id.is_normal()) fatal("called `Option::unwrap()` on a `None` value: a root container as a tree child");
  if (!is_node_live(id)) return std::nullopt;
  return Index::node(TreeID{id.peer(), id.counter()});
}

bool TreeState::is_node_live(const ContainerID& id) const {
  if (!id.is_normal()) return false;
  std::optional<bool> deleted = is_node_deleted(TreeID{id.peer(), id.counter()});
  // An unknown node has no verdict and counts as not live.
  return deleted && !*deleted;
}

std::vector<ContainerID> TreeState::get_child_containers() const {
  std::vector<ContainerID> out;
  out.reserve(node_count_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].present) out.push_back(meta_of(ids_[i]));
  }
  return out;
}

// Finds a key that sorts at `index` among the siblings as they stand; the target gets no special
// treatment if it is already one of them. The answer is one key or, where the gap has no room, new
// keys for the target and some following siblings. No child is moved here: the caller has to carry
// out the result.
PositionGenResult TreeState::position_for_index(TreeID target, const TreeParentId& parent, uint64_t index,
                                                PositionPolicy policy) {
  const bool on = rng_.has_value();
  if (!on && policy == PositionPolicy::RequireEnabled) return PositionGenResult{PositionGenResult::Refused{}};
  if (!on && policy == PositionPolicy::DefaultPosition) {
    return PositionGenResult{PositionGenResult::Single{FractionalIndex::default_(), std::nullopt}};
  }
  const bool jittered = on && jitter_ > 0;
  // Makes the list, and for an unknown parent id its slot too, if there was none.
  ChildrenList& ch = children_mut(parent);
  auto one = [&](const FractionalIndex* lo, const FractionalIndex* hi) {
    return jittered ? FractionalIndex::new_jitter(lo, hi, *rng_, jitter_) : FractionalIndex::new_(lo, hi);
  };
  const uint64_t n = ch.size();
  index = std::min(index, n);
  const ChildEntry* left = index > 0 ? ch.at(index - 1) : nullptr;
  const ChildEntry* right = index < n ? ch.at(index) : nullptr;
  const FractionalIndex* lo = left ? &left->pos.position : nullptr;
  const FractionalIndex* hi = right ? &right->pos.position : nullptr;
  if (!(lo && hi && *lo == *hi)) {
    if (std::optional<FractionalIndex> k = one(lo, hi)) {
      return PositionGenResult{PositionGenResult::Single{std::move(*k), index}};
    }
  }
  // No key fits before the right neighbour: it and the siblings after it
  // that leave no room either take new positions, spread up to the first
  // sibling that leaves room (or the end).
  std::vector<TreeID> ids{right->id};
  const FractionalIndex* upper = nullptr;
  for (uint64_t i = index + 1; i < n; ++i) {
    const ChildEntry* c = ch.at(i);
    // The key equal to `lo` is ruled out first, so no key is asked for between two equal bounds.
    // With siblings A, B, C, D, the first three sharing one key and D's leaving room above it,
    // index 1 starts with B, adds C and stops at D, whose key becomes the upper bound.
    if (!(lo && c->pos.position == *lo) && FractionalIndex::new_(lo, &c->pos.position)) {
      upper = &c->pos.position;
      break;
    }
    ids.push_back(c->id);
  }
  // One key more than there are siblings to move, because the target needs one as well. In the
  // example above that makes three keys between A's and D's.
  std::optional<std::vector<FractionalIndex>> keys =
      jittered ? FractionalIndex::generate_n_evenly_jitter(lo, upper, ids.size() + 1, *rng_, jitter_)
               : FractionalIndex::generate_n_evenly(lo, upper, ids.size() + 1);
  if (!keys) fatal("called `Option::unwrap()` on a `None` value: no room to respace siblings");
  PositionGenResult::Respaced r;
  r.positions.reserve(keys->size());
  // The first and lowest key goes to the target and the rest to the siblings in their present
  // order, so the target lands directly before the old right neighbour: A, target, B, C, D.
  r.positions.emplace_back(target, std::move((*keys)[0]));
  for (size_t k = 0; k < ids.size(); ++k) r.positions.emplace_back(ids[k], std::move((*keys)[k + 1]));
  return PositionGenResult{std::move(r)};
}

}  // namespace kelp
