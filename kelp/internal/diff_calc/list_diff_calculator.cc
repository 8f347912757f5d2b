/*
 * Replays the inserts and deletes of one list into a tracker and reads the difference between two
 * versions back out as a list delta. A span opens by keeping or rebuilding the tracker, then takes
 * its ops in order, and the calculation closes it. Three pieces of shared state, the lagging op
 * version, the moved peers and the epoch, record how far the tracker's view stands from the
 * versions the caller means, so that a full checkout can often be avoided. Each tracker step then
 * becomes a delta item, and placeholder chunks are expanded from stored history.
 */
#include "kelp/internal/diff_calc/list_diff_calculator.h"

#include <algorithm>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

// The range is half-open, and every index in it must hold an arena value: a missing one is a fatal
// stop, not a skipped entry.
void note_containers(const SharedArena& arena, uint32_t start, uint32_t end,
                     const std::function<void(const ContainerID&)>& on_new_container) {
  for (uint32_t i = start; i < end; ++i) {
    std::optional<KelpValue> v = arena.get_value(i);
    if (!v) fatal("called `Option::unwrap()` on a `None` value");
    if (v->is_container()) on_new_container(v->as_container());
  }
}

}  // namespace

// When the tracker is kept, `start_vv_`, `view_epoch_` and `moved_peers_` survive as well, so
// calculate_diff can still use what is known about the view. The front-run record starts afresh
// either way, since it describes one span only.
bool ListDiffCalculator::begin_span(const VersionVector& vv, bool may_keep) {
  op_version_.reset();
  front_runs_.clear();
  fronts_only_ = true;
  if (may_keep && can_keep(vv)) return true;
  tracker_ = std::make_unique<Tracker>();
  start_vv_ = vv;
  view_epoch_ = 0;
  moved_peers_.clear();
  // The first op comes with its version, which the tracker is checked out
  // to then.
  return false;
}

void ListDiffCalculator::checkout_to(const VersionVector& vv) {
  tracker_->checkout(vv, false);
  // Reset only after the checkout: `vv` may refer to the value inside `op_version_`, as it does
  // when feed_op passes `*at`.
  op_version_.reset();
  view_epoch_ = 0;
}

void ListDiffCalculator::feed_op(const Op& op, IdFull id, const VersionVector* vv) {
  // The op's version: `vv`, or, for a later op of the change when the view
  // lags, the change's version with its ops before this one.
  const VersionVector* at = vv;
  if (!at && op_version_) {
    // The counter is an exclusive end: an op starting at counter 5 is at a version that holds the
    // peer's ops 0 to 4.
    op_version_->insert_max(id.peer, id.counter);
    at = &*op_version_;
  }
  const StoredListOp* list = op.content.as_list();
  if (list == nullptr) fatal("internal error: entered unreachable code");
  if (const StoredListOp::Insert* ins = list->get<StoredListOp::Insert>()) {
    if (ins->slice.len() == 0) return;
    RichtextChunk chunk = RichtextChunk::new_text(ins->slice.start, ins->slice.end);
    // The view must hold the peer's recorded ops: the new run extends them.
    Counter recorded = tracker_->all_vv().end_of(id.peer);
    // With 5 recorded as the peer's end, the view must also end at 5 and the op start at 5 or
    // later. A view taken back to 3 fails the test, and the op goes through the checkout below.
    if (at && ins->pos == 0 && recorded <= id.counter && tracker_->current_vv().end_of(id.peer) == recorded) {
      // The front is the front at every version: the view stays.
      if (at == vv) op_version_ = *vv;
      // Refusals are left out on purpose (see the header).
      if (tracker_->insert_at_front(id, chunk, *op_version_).ok()) {
        front_runs_.emplace_back(id.peer, id.counter, static_cast<Counter>(id.counter + ins->slice.len()));
      } else {
        // A refused run is not in the tracker, so the runs alone no longer describe the span and
        // the shortcut in steps_of_front_runs is given up.
        fronts_only_ = false;
      }
      // One entry is added per insertion, repeats included: steps_of_front_runs counts back from
      // the end of this list to separate the span's peers from earlier ones.
      moved_peers_.push_back(id.peer);
      return;
    }
    fronts_only_ = false;
    // Without `at` the view already is the op's version, so no checkout is needed.
    if (at) checkout_to(*at);
    moved_peers_.push_back(id.peer);
    (void)tracker_->insert(id, ins->pos, chunk);
  } else if (const StoredListOp::Delete* del = list->get<StoredListOp::Delete>()) {
    fronts_only_ = false;
    if (at) checkout_to(*at);
    moved_peers_.push_back(id.peer);
    const DeleteSpan& s = del->span;
    (void)tracker_->delete_(id.id(), del->id_start, s.start(), s.atom_len(), s.signed_len < 0);
  } else {
    fatal("internal error: entered unreachable code");
  }
}

Result<Delta> ListDiffCalculator::calculate_diff(SharedHistoryCache& history, OpLog& oplog, const VersionVector& from,
                                                 const VersionVector& to,
                                                 const std::function<void(const ContainerID&)>& on_new_container,
                                                 const std::vector<PeerID>* near, uint64_t epoch) {
  op_version_.reset();
  std::optional<std::vector<RopeDiffStep>> fronts;
  // This attempt may return none after moving some peers back to `from`. It drops those from
  // `moved_peers_`, so the general path below still starts from a true list.
  if (near && view_follows(epoch)) fronts = steps_of_front_runs(from);
  if (fronts) {
    // The view shows `to`, the driver's next latest version.
    moved_peers_.clear();
    view_epoch_ = epoch;
    Delta delta;
    for (RopeDiffStep& step : *fronts) {
      KELP_ASSIGN_OR_RETURN(delta, push_step(std::move(step), history, oplog, on_new_container, std::move(delta)));
    }
    return delta;
  }
  if (near && view_follows(epoch)) {
    // The view differs from `from` on the moved peers only, and `to` from
    // `from` on `near` only.
    std::vector<std::pair<PeerID, Counter>> ends;
    ends.reserve(moved_peers_.size());
    for (PeerID p : moved_peers_) ends.emplace_back(p, from.end_of(p));
    // First the view goes back to `from`, then forward to `to` with the flag set, so that get_diff
    // reports only the second move.
    tracker_->checkout_peers(ends, false);
    ends.clear();
    for (PeerID p : *near) ends.emplace_back(p, to.end_of(p));
    tracker_->checkout_peers(ends, true);
  } else {
    tracker_->checkout(from, false);
    tracker_->checkout(to, true);
  }
  // The view shows `from`, which the driver's next latest version `to`
  // differs from on `near`.
  if (near) {
    // Settled before the steps are read, so an early error return from push_step still leaves the
    // bookkeeping matching the tracker.
    moved_peers_ = *near;
    view_epoch_ = epoch;
  } else {
    moved_peers_.clear();
    view_epoch_ = 0;
  }
  Delta delta;
  RopeDiffIter it = tracker_->rope().get_diff();
  while (std::optional<RopeDiffStep> step = it.next()) {
    KELP_ASSIGN_OR_RETURN(delta, push_step(std::move(*step), history, oplog, on_new_container, std::move(delta)));
  }
  return delta;
}

std::optional<std::vector<RopeDiffStep>> ListDiffCalculator::steps_of_front_runs(const VersionVector& from) {
  // The size check also protects the unsigned subtraction below. With 5 moved peers and 2 front
  // runs, the first 3 entries predate the span.
  if (!fronts_only_ || front_runs_.empty() || moved_peers_.size() < front_runs_.size()) return std::nullopt;
  // Each front insertion moved its peer, after the peers moved before the
  // span, which must be others: the view takes those back to `from`
  // without moving a run of the span.
  size_t before = moved_peers_.size() - front_runs_.size();
  std::vector<std::pair<PeerID, Counter>> ends;
  ends.reserve(before);
  for (size_t i = 0; i < before; ++i) {
    for (const IdSpan& run : front_runs_) {
      if (run.peer == moved_peers_[i]) return std::nullopt;
    }
    ends.emplace_back(moved_peers_[i], from.end_of(moved_peers_[i]));
  }
  if (!ends.empty()) tracker_->checkout_peers(ends, false);
  std::optional<std::vector<RopeDiffStep>> steps = tracker_->steps_adding_runs(front_runs_);
  // The view follows `from` on those peers now, whichever way it goes.
  moved_peers_.erase(moved_peers_.begin(), moved_peers_.begin() + static_cast<std::ptrdiff_t>(before));
  return steps;
}

Result<Delta> ListDiffCalculator::push_step(RopeDiffStep step, SharedHistoryCache& history, OpLog& oplog,
                                            const std::function<void(const ContainerID&)>& on_new_container,
                                            Delta delta) const {
  if (const auto* r = std::get_if<RopeDiffStep::Retain>(&step.v)) {
    if (r->len > 0) delta.push(SeqDeltaItem::retain(r->len));
  } else if (const auto* d = std::get_if<RopeDiffStep::Delete>(&step.v)) {
    if (d->len > 0) delta.push(SeqDeltaItem::del(d->len));
  } else {
    const auto& ins = std::get<RopeDiffStep::Insert>(step.v);
    switch (ins.chunk.kind()) {
      case RichtextChunkKind::Text: {
        if (!ins.lamport) fatal("called `Option::unwrap()` on a `None` value");
        note_containers(oplog.arena, ins.chunk.start(), ins.chunk.end(), on_new_container);
        SliceWithId s{SliceRange{ins.chunk.start(), ins.chunk.end()}, std::nullopt,
                      IdFull{ins.id.peer, *ins.lamport, ins.id.counter}};
        delta.push(SeqDeltaItem::insert(std::move(s)));
        break;
      }
      case RichtextChunkKind::Unknown:
      case RichtextChunkKind::MoveAnchor: {
        // A move anchor stands for a single element, while an unknown chunk covers as many as its
        // length.
        uint64_t n = ins.chunk.kind() == RichtextChunkKind::Unknown ? ins.chunk.len() : 1;
        KELP_ASSIGN_OR_RETURN(delta,
                              expand_unknown_run(idx_, ins.id, history, oplog, n, on_new_container, std::move(delta)));
        break;
      }
      case RichtextChunkKind::StyleAnchor: fatal("internal error: entered unreachable code");
    }
  }
  return delta;
}

Result<Delta> expand_unknown_run(ContainerIdx idx, ID first, SharedHistoryCache& history, OpLog& oplog, uint64_t len,
                                 const std::function<void(const ContainerID&)>& on_new_container, Delta delta) {
  if (first.peer == kMaxPeer) {
    fatal("assertion `left != right` failed\n  left: " + std::to_string(first.peer) +
          "\n right: " + std::to_string(kMaxPeer));
  }
  // Computed in 64 bits, so that adding the length cannot overflow a counter.
  int64_t c = first.counter;
  int64_t e = c + static_cast<int64_t>(len);
  int64_t shallow = oplog.dag.shallow_since_vv().end_of(first.peer);
  // For a run of 8 from counter 10 with the shallow end at 14, counters 10 to 13 come from the
  // history cache and 14 to 17 from the change store.
  if (c < shallow) {
    int64_t upto = std::min(e, shallow);
    std::vector<ShallowListRecord> records;
    {
      // The guard's scope ends before the loop, so the callback runs without the history lock
      // held.
      HistoryCacheGuard cache = history.lock();
      records =
          cache->shallow_list_elements(idx, IdSpan(first.peer, static_cast<Counter>(c), static_cast<Counter>(upto)));
    }
    for (ShallowListRecord& r : records) {
      if (r.value.is_container()) on_new_container(r.value.as_container());
      // A movable list's slot names the element living in it.
      std::optional<CompactIdLp> elem;
      if (r.element && r.element->lamport != kMaxLamport) elem = r.element->to_packed();
      delta.push(SeqDeltaItem::insert(SliceWithId{std::move(r.value), elem, r.id}));
    }
    // This may pass `e` when the whole run lies below the shallow end; the next check then
    // returns.
    c = shallow;
  }
  if (c >= e) return delta;
  IdSpan span(first.peer, static_cast<Counter>(c), static_cast<Counter>(e));
  KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, oplog.change_store->iter_changes_in_span(span));
  for (const ChangeInBlock& cib : changes) {
    const Change& change = cib.change();
    for (const Op& whole : change.ops) {
      int64_t op_start = whole.counter;
      int64_t op_end = op_start + static_cast<int64_t>(whole.atom_len());
      if (op_end <= c || op_start >= e) continue;
      // A change can hold ops of several containers, and only this list's count.
      if (whole.container != idx) continue;
      // Cuts the op to the run: an op over 10 to 15 with the run at 12 to 14, ends exclusive,
      // keeps its atoms 2 to 4.
      uint64_t from = static_cast<uint64_t>(std::max(c, op_start) - op_start);
      uint64_t to = static_cast<uint64_t>(std::min(e, op_end) - op_start);
      Op op = (from == 0 && to == whole.atom_len()) ? whole : whole.slice(from, to);
      const StoredListOp* list = op.content.as_list();
      if (list == nullptr) fatal("called `Option::unwrap()` on a `None` value");
      // Lamports advance with counters inside a change: one starting at counter 8 with lamport 20
      // gives its op at counter 12 lamport 24.
      Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
      if (const StoredListOp::Insert* ins = list->get<StoredListOp::Insert>()) {
        note_containers(oplog.arena, ins->slice.start, ins->slice.end, on_new_container);
        delta.push(
            SeqDeltaItem::insert(SliceWithId{ins->slice, std::nullopt, IdFull{first.peer, lamport, op.counter}}));
      } else if (const StoredListOp::Move* mv = list->get<StoredListOp::Move>()) {
        // A move carries no value of its own, so the item holds null and names the element moved.
        // A delete matches neither branch and adds nothing.
        delta.push(SeqDeltaItem::insert(SliceWithId{KelpValue::null(),
                                                    CompactIdLp::new_id(mv->elem_id.peer, mv->elem_id.lamport),
                                                    IdFull{first.peer, lamport, op.counter}}));
      }
    }
  }
  return delta;
}

}  // namespace kelp
