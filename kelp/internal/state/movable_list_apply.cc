// MovableListState: applying calculated diffs, and their events.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/delta/delta_steps.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/state/movable_list_state.h"

namespace kelp {

namespace {

// The order of concurrent moves and sets: Lamport time, then peer.
bool lamport_before(IdLp a, IdLp b) { return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer; }

using MlValues = ListDeltaKind<KelpValue>::Value;

}  // namespace

// The event of one application: each step is composed onto it at once, so
// a step's positions are those of the list the steps before it left.
class MovableListState::EventBuilder {
 public:
  explicit EventBuilder(const SharedArena& arena) : arena_(arena) {}
  EventBuilder(const EventBuilder&) = delete;  // steps_ refers to delta_
  EventBuilder& operator=(const EventBuilder&) = delete;

  void deletion(uint64_t at, uint64_t n) {
    if (n == 0) return;
    ListDeltaRope step;
    step.push_retain(at, ListDeltaMeta{});
    step.push_delete(n);
    compose(step);
  }
  void insertion(uint64_t at, const KelpValue& v, bool from_move) {
    ListDeltaRope step;
    step.push_retain(at, ListDeltaMeta{});
    step.push_insert(one(v, from_move), ListDeltaMeta{from_move});
    compose(step);
  }
  void replacement(uint64_t at, const KelpValue& v) {
    ListDeltaRope step;
    step.push_retain(at, ListDeltaMeta{});
    step.push_delete(1);
    step.push_insert(one(v, false), ListDeltaMeta{false});
    compose(step);
  }

  // The event in the form an import's list event has: neighbours joined,
  // no trailing retain.
  StateEventDiff finish() {
    steps_.normalize();
    bool empty = delta_.is_empty();
    return StateEventDiff{Diff(ListEventDiff(std::move(delta_))), empty, std::move(children_)};
  }

 private:
  // A value as the event carries it: a child container is registered, and
  // one that did not come by a move is new in view.
  MlValues one(const KelpValue& v, bool from_move) {
    if (v.is_container()) {
      ContainerIdx idx = arena_.register_container(v.as_container());
      if (!from_move) children_.push_back(idx);
    }
    MlValues out;
    out.push(v);
    return out;
  }
  void compose(ListDeltaRope& step) { steps_.compose(step); }

  const SharedArena& arena_;
  ListDeltaRope delta_;
  DeltaSteps<ListDeltaKind<KelpValue>> steps_{delta_};
  std::vector<ContainerIdx> children_;
};

void MovableListState::apply_diff(MovableListRawDiff diff, DiffMode mode) { apply(diff, mode, nullptr); }

StateEventDiff MovableListState::apply_diff_and_convert(MovableListRawDiff diff, DiffMode mode,
                                                        const SharedArena& arena) {
  EventBuilder ev(arena);
  apply(diff, mode, &ev);
  return ev.finish();
}

void MovableListState::apply(MovableListRawDiff& diff, DiffMode mode, EventBuilder* ev) {
  struct Stashed {
    uint64_t index;
    KelpValue value;
  };
  FlatHashMap<IdLp, Stashed, IdLpHash> stash;

  // Pass 1, deletes. The slots of a calculated diff are this state's; a
  // peer's ops may name what it never held, which is kept inside the list
  // rather than stopping.
  uint64_t p = 0;
  for (const SeqDeltaItem& item : diff.list.vec()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      p = std::min(p + r->retain, slot_count());
      continue;
    }
    const auto* d = std::get_if<SeqDeltaItem::Delete>(&item.v);
    if (d == nullptr) continue;
    uint64_t end = std::min(p + d->del, slot_count());
    if (end <= p) continue;
    uint64_t c = *convert_index(p, IndexKind::Op, IndexKind::User);
    const uint64_t end_user = *convert_index(end, IndexKind::Op, IndexKind::User);
    if (ev) ev->deletion(c, end_user - c);
    drain_slots(p, end, [&](const ListItem& slot) {
      if (!slot.pointed_by) return;
      IdLp e = *slot.pointed_by;
      Element* found = elements_.find(e);
      if (found == nullptr) fatal("called `Option::unwrap()` on a `None` value");
      Element& el = *found;
      if (mode != DiffMode::Checkout) {
        // What the diff leaves unsaid about it is what it held.
        auto delta = diff.elements.find(e);
        if (delta != diff.elements.end()) {
          if (!delta->second.value_id) {
            delta->second.value = el.value;
            delta->second.value_id = el.value_id;
            delta->second.value_updated = false;
          }
          if (!delta->second.pos) delta->second.pos = el.pos;
        }
      }
      stash.insert_or_assign(e, Stashed{c++, std::move(el.value)});
      elements_.erase(e);
    });
    if (c != end_user) fatal("assertion failed: the deleted live slots are the deleted user positions");
  }

  // Pass 2, inserts: new slots are dead until an element moves in. What
  // follows a retain past the last slot lies where only a peer's crafted
  // position puts it (each calculation places it differently): it is left
  // out, so that its elements have no place in any version.
  p = 0;
  for (const SeqDeltaItem& item : diff.list.vec()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      if (p + r->retain > slot_count()) break;
      p += r->retain;
    } else if (const auto* ins = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      uint64_t n = ins->insert.atom_len();
      for (uint64_t k = 0; k < n; ++k) insert_slot(p++, ins->insert.id.inc(static_cast<int64_t>(k)));
    }
  }

  // Pass 3, elements. An element this state lacks needs both its place and
  // its value; one without either (only crafted data) is left out.
  auto stashed_value_is = [&](IdLp e, const KelpValue& v) {
    const Stashed* s = stash.find(e);
    return s != nullptr && s->value == v;
  };
  auto place = [&](IdLp e, const MoveIndices& m, const KelpValue& v, bool from_move) {
    if (ev && m.insert_at) ev->insertion(*m.insert_at, v, from_move);
    if (ev && m.delete_at) ev->deletion(*m.delete_at, 1);
    if (!m.visible) remove_element(e);
  };
  for (auto& [e, d] : diff.elements) {
    Element* found = elements_.find(e);
    if (found == nullptr) {
      if (!d.pos || !d.value_id) continue;
      set_value(e, d.value, *d.value_id);
      MoveIndices m = move_indices(move_element(e, *d.pos, false));
      bool from_move = false;
      if (m.insert_at) {
        from_move = stashed_value_is(e, d.value) || (!d.value_updated && m.delete_at);
        stash.erase(e);
      }
      place(e, m, d.value, from_move);
      continue;
    }
    Element& el = *found;
    if (d.value_id && !(d.value == el.value) &&
        (mode != DiffMode::Import || lamport_before(el.value_id, *d.value_id))) {
      IdLp slot = el.pos;
      set_value(e, d.value, *d.value_id);
      std::optional<uint64_t> i = index_of_pos(slot, IndexKind::User);
      const ListItem* item = item_of(slot);
      if (ev && i && item != nullptr && item->pointed_by == e) ev->replacement(*i, d.value);
    }
    const Element* now = element(e);
    if (d.pos && !(*d.pos == now->pos) && (mode != DiffMode::Import || lamport_before(now->pos, *d.pos))) {
      MoveIndices m = move_indices(move_element(e, *d.pos, false));
      const Element* moved = element(e);
      bool from_move = m.insert_at && (stashed_value_is(e, moved->value) || (!d.value_updated && m.delete_at));
      place(e, m, moved->value, from_move);
    }
  }
  stash.for_each([&](IdLp e, const Stashed&) { remove_element(e); });
}

StateEventDiff MovableListState::to_diff(const SharedArena& arena) const {
  ListDeltaRope out;
  std::vector<ContainerIdx> children;
  MlValues buf;
  KelpValue value = get_value();
  for (const KelpValue& v : value.as_list()) {
    if (v.is_container()) children.push_back(arena.register_container(v.as_container()));
    buf.push(v);
    if (buf.full()) {
      out.push_insert(std::move(buf), ListDeltaMeta{});
      buf = MlValues();
    }
  }
  if (!buf.empty()) out.push_insert(std::move(buf), ListDeltaMeta{});
  bool empty = out.is_empty();
  return StateEventDiff{Diff(ListEventDiff(std::move(out))), empty, std::move(children)};
}

}  // namespace kelp
