#include "kelp/internal/diff_calc/movable_list_diff_calculator.h"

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
    HistoryCacheGuard cache = history.lock();
    Result<CheckoutHistory*> built = cache->ensure_built();
    if (!built.ok()) {
      if (!error_) error_ = std::move(built).error();
      return;
    }
    auto at = cache->list_element_position_at(idx_, mv->elem_id, tracker_->current_vv(), oplog);
    if (!at.ok()) {
      if (!error_) error_ = std::move(at).error();
      return;
    }
    if (!*at) return;
    (void)tracker_->move_item(id, (*at)->id(), mv->from, mv->to);
  }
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
