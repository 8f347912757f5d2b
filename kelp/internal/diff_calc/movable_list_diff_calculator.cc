#include "kelp/internal/diff_calc/movable_list_diff_calculator.h"

#include <algorithm>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/diff_calc/list_diff_calculator.h"
#include "kelp/internal/diff_calc/movable_list_element_diff.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

// Whether the record `held` gives way to the op `next`: unless it is
// strictly greater by (Lamport, peer).
bool gives_way(IdLp held, IdLp next) {
  return held.lamport < next.lamport || (held.lamport == next.lamport && held.peer <= next.peer);
}

}  // namespace

void MovableListDiffCalculator::begin_span(const VersionVector& vv, DiffMode mode) {
  // Kept only when every op of `vv` is either in the content it started
  // from or recorded.
  VersionVector known = start_vv_;
  known.merge(tracker_->all_vv());
  if (!vv.includes_vv(start_vv_) || !known.includes_vv(vv)) {
    tracker_ = std::make_unique<Tracker>();
    start_vv_ = vv;
    move_targets_.clear();
    start_slots_.reset();
  }
  tracker_->checkout(vv, false);
  // The replay feeds every op after where the versions meet: what earlier
  // ones did to an element is the same in both versions.
  element_changes_.clear();
  error_.reset();
  mode_ = mode;
}

void MovableListDiffCalculator::record_element(const StoredListOp& op, IdFull id, const SharedArena& arena) {
  IdLp at{id.peer, id.lamport};
  if (const StoredListOp::Insert* ins = op.get<StoredListOp::Insert>()) {
    for (uint32_t i = 0; i < ins->slice.len(); ++i) {
      std::optional<KelpValue> v = arena.get_value(ins->slice.start + i);
      if (!v || uint64_t{id.lamport} + i >= kMaxLamport) continue;
      IdLp e{id.peer, id.lamport + i};
      element_changes_.insert_or_assign(e, ElementDelta{e, std::move(*v), true, e});
    }
  } else if (const StoredListOp::Move* mv = op.get<StoredListOp::Move>()) {
    auto [it, fresh] = element_changes_.try_emplace(mv->elem_id, ElementDelta{at, KelpValue::null(), false, {}});
    if (!fresh && (!it->second.pos || gives_way(*it->second.pos, at))) it->second.pos = at;
  } else if (const StoredListOp::Set* set = op.get<StoredListOp::Set>()) {
    auto [it, fresh] = element_changes_.try_emplace(set->elem_id, ElementDelta{{}, set->value, true, at});
    if (!fresh && (!it->second.value_id || gives_way(*it->second.value_id, at))) {
      it->second.value_id = at;
      it->second.value = set->value;
      it->second.value_updated = true;
    }
  } else if (!op.get<StoredListOp::Delete>()) {
    fatal("internal error: entered unreachable code");
  }
}

void MovableListDiffCalculator::feed_op(SharedHistoryCache& history, OpLog& oplog, const Op& op, IdFull id,
                                        const VersionVector* vv) {
  const StoredListOp* list = op.content.as_list();
  if (list == nullptr) fatal("internal error: entered unreachable code");
  record_element(*list, id, oplog.arena);
  if (vv) tracker_->checkout(*vv, false);
  feed_tracker(history, oplog, *list, id);
}

void MovableListDiffCalculator::feed_tracker(SharedHistoryCache& history, OpLog& oplog, const StoredListOp& op,
                                             IdFull id) {
  // Refusals are left out on purpose (see the header).
  if (const StoredListOp::Insert* ins = op.get<StoredListOp::Insert>()) {
    if (ins->slice.len() == 0) return;
    (void)tracker_->insert(id, ins->pos, RichtextChunk::new_text(ins->slice.start, ins->slice.end));
  } else if (const StoredListOp::Delete* del = op.get<StoredListOp::Delete>()) {
    const DeleteSpan& s = del->span;
    (void)tracker_->delete_(id.id(), del->id_start, s.start(), s.atom_len(), s.signed_len < 0);
  } else if (const StoredListOp::Move* mv = op.get<StoredListOp::Move>()) {
    move_targets_.insert_or_assign(id.id(), mv->elem_id);
    if (tracker_->current_vv().end_of(id.peer) > id.counter) return;
    // The slot the element lives in at the op's version (the tracker's), in
    // every mode: a move of an element that has none there (only a crafted
    // op names one) is left out the same way by every calculation, whatever
    // its mode, so that an import and a later checkout see one sequence.
    auto keep_error = [&](KelpError e) {
      if (!error_) error_ = std::move(e);
    };
    std::optional<IdFull> slot;
    {
      HistoryCacheGuard cache = history.lock();
      Result<CheckoutHistory*> built = cache->ensure_built();
      if (!built.ok()) return keep_error(std::move(built).error());
      auto at = cache->list_element_position_at(idx_, mv->elem_id, tracker_->current_vv(), oplog);
      if (!at.ok()) return keep_error(std::move(at).error());
      slot = *at;
    }
    if (!slot) return;
    Result<std::optional<ID>> named = slot_at(history, oplog, mv->from);
    if (!named.ok()) return keep_error(std::move(named).error());
    if (*named != slot->id()) return;
    (void)tracker_->move_item(id, slot->id(), mv->from, mv->to);
  }
}

Result<std::optional<ID>> MovableListDiffCalculator::slot_at(SharedHistoryCache& history, OpLog& oplog, uint64_t pos) {
  std::optional<Tracker::VisibleElement> at = tracker_->visible_at(pos);
  if (!at) return std::optional<ID>();
  if (at->id) return at->id;
  KELP_ASSIGN_OR_RETURN(const std::vector<ID>* slots, start_slots(history, oplog));
  if (at->placeholder_offset >= slots->size()) return std::optional<ID>();
  return std::optional<ID>((*slots)[at->placeholder_offset]);
}

Result<const std::vector<ID>*> MovableListDiffCalculator::start_slots(SharedHistoryCache& history, OpLog& oplog) {
  if (start_slots_) return &*start_slots_;
  // The replay starts where the history does: at the empty version, or at
  // a trimmed history's root, whose state holds the list's slots there.
  const VersionVector base = oplog.dag.shallow_since_vv().to_vv();
  std::vector<ID> base_slots;
  if (!base.empty()) base_slots = history.lock()->shallow_movable_list_slots(idx_);
  if (base.includes_vv(start_vv_)) {
    start_slots_ = std::move(base_slots);
    return &*start_slots_;
  }
  MovableListDiffCalculator past(idx_);
  past.begin_span(base, DiffMode::Checkout);
  past.start_slots_ = base_slots;
  ChangesFromAncestor walk = oplog.iter_from_common_ancestor(base, oplog.dag.shallow_since_frontiers(), start_vv_,
                                                             oplog.dag.vv_to_frontiers(start_vv_));
  while (true) {
    KELP_ASSIGN_OR_RETURN(std::optional<ReplayItem> item, walk.iter.next());
    if (!item) break;
    const Change& change = item->change.change();
    bool first = true;
    for (const Op& whole : change.ops) {
      if (whole.counter >= item->end) break;
      if (whole.container != idx_) continue;
      const int64_t len = static_cast<int64_t>(whole.atom_len());
      if (whole.counter + len <= item->start) continue;
      std::optional<Op> cut;
      if (whole.counter < item->start || whole.counter + len > item->end) {
        uint64_t from = static_cast<uint64_t>(std::max<int64_t>(int64_t{item->start} - whole.counter, 0));
        uint64_t to = static_cast<uint64_t>(std::min<int64_t>(int64_t{item->end} - whole.counter, len));
        cut = whole.slice(from, to);
      }
      const Op& op = cut ? *cut : whole;
      VersionVector vv;
      if (first) {
        vv = item->vv();
        vv.insert_max(change.id.peer, op.counter);
      }
      IdFull id{change.id.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), op.counter};
      past.feed_op(history, oplog, op, id, first ? &vv : nullptr);
      first = false;
    }
  }
  if (past.error_) return std::move(*past.error_);
  past.tracker_->checkout(start_vv_, false);
  // The slots up to the first place past the list's end: what follows it
  // only a crafted position put there, and the list leaves it out.
  std::vector<ID> slots;
  for (uint64_t p = 0;; ++p) {
    std::optional<Tracker::VisibleElement> at = past.tracker_->visible_at(p);
    if (!at) break;
    if (at->id) {
      slots.push_back(*at->id);
    } else if (at->placeholder_offset < base_slots.size()) {
      slots.push_back(base_slots[at->placeholder_offset]);
    } else {
      break;
    }
  }
  start_slots_ = std::move(slots);
  return &*start_slots_;
}

Result<std::pair<MovableListRawDiff, DiffMode>> MovableListDiffCalculator::calculate_diff(
    SharedHistoryCache& history, OpLog& oplog, const VersionVector& from, const VersionVector& to,
    const std::function<void(const ContainerID&)>& on_new_container) {
  using Out = std::pair<MovableListRawDiff, DiffMode>;
  if (error_) return std::move(*error_);
  tracker_->checkout(from, false);
  tracker_->checkout(to, true);
  // Slots carry no value of their own: the containers of the diff are
  // those of its elements.
  const std::function<void(const ContainerID&)> ignore = [](const ContainerID&) {};
  Delta slots;
  RopeDiffIter it = tracker_->rope().get_diff();
  while (std::optional<RopeDiffStep> step = it.next()) {
    if (const auto* r = std::get_if<RopeDiffStep::Retain>(&step->v)) {
      if (r->len > 0) slots.push(SeqDeltaItem::retain(r->len));
      continue;
    }
    if (const auto* d = std::get_if<RopeDiffStep::Delete>(&step->v)) {
      if (d->len > 0) slots.push(SeqDeltaItem::del(d->len));
      continue;
    }
    const auto& ins = std::get<RopeDiffStep::Insert>(step->v);
    switch (ins.chunk.kind()) {
      case RichtextChunkKind::Text: {
        if (!ins.lamport) fatal("called `Option::unwrap()` on a `None` value");
        slots.push(SeqDeltaItem::insert(SliceWithId{SliceRange{ins.chunk.start(), ins.chunk.end()}, std::nullopt,
                                                    IdFull{ins.id.peer, *ins.lamport, ins.id.counter}}));
        break;
      }
      case RichtextChunkKind::Unknown:
      case RichtextChunkKind::MoveAnchor: {
        uint64_t n = ins.chunk.kind() == RichtextChunkKind::Unknown ? ins.chunk.len() : 1;
        KELP_ASSIGN_OR_RETURN(slots, expand_unknown_run(idx_, ins.id, history, oplog, n, ignore, std::move(slots)));
        break;
      }
      case RichtextChunkKind::StyleAnchor: fatal("internal error: entered unreachable code");
    }
  }

  MovableListRawDiff out;
  const bool from_history = mode_ == DiffMode::Checkout || mode_ == DiffMode::Import;
  if (from_history) {
    out.elements.reserve(element_changes_.size());
    for (const auto& [e, _] : element_changes_) out.elements.emplace(e, ElementDelta{});
    // The element of every slot the diff brings in: the one its move moved,
    // else the one its insert made.
    for (const SeqDeltaItem& item : slots.vec()) {
      const auto* ins = std::get_if<SeqDeltaItem::Insert>(&item.v);
      if (ins == nullptr) continue;
      const SliceWithId& run = ins->insert;
      uint64_t n = run.atom_len();
      for (uint64_t k = 0; k < n; ++k) {
        IdFull slot = run.id.inc(static_cast<int64_t>(k));
        auto moved = move_targets_.find(slot.id());
        IdLp e = moved != move_targets_.end()             ? moved->second
                 : run.elem_id && !run.elem_id->is_none() ? run.elem_id->to_id_lp()
                                                          : IdLp{slot.peer, slot.lamport};
        out.elements.insert_or_assign(e, ElementDelta{});
      }
    }
    HistoryCacheGuard cache = history.lock();
    KELP_TRY(cache->ensure_built());
    KELP_TRY(resolve_element_deltas(out.elements, *cache, idx_, from, to, oplog, on_new_container));
  } else {
    out.elements = std::move(element_changes_);
    element_changes_.clear();
  }
  out.list = std::move(slots);
  return Out(std::move(out), mode_);
}

}  // namespace kelp
