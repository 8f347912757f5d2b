/*
 * Works out how a rich text changed between two versions, in one of two forms that begin_span
 * selects. The Crdt form replays ops into a tracker, which is kept across calculations where
 * possible, and reads the difference off its rope; the Linear form edits a delta directly, op by
 * op. Text the tracker knows only by id is read back from the history cache or the change store.
 * Ops the tracker already holds only advance a pending version, which is checked out once the view
 * is needed.
 */
#include "kelp/internal/diff_calc/richtext_diff_calculator.h"

#include <algorithm>
#include <string>

#include "kelp/base/fatal.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

using Item = RichtextRaw::Item;

void push_elem(RichtextRaw& d, RichtextElem e) { d.push_insert(std::move(e), NoTextAttr{}); }

RichtextElem anchor(const StyleOpRef& op, AnchorType type) { return RichtextElem(StyleAnchor{op, type}); }

// The op's own counter goes into the style, and pairing relies on it: a Start at counter 7 belongs
// to the End at counter 8 of the same peer.
StyleOpRef style_of(const StoredListOp::StyleStart& st, IdFull id) {
  return std::make_shared<const StyleOp>(
      StyleOp{id.lamport, id.peer, id.counter, st.key, st.value, TextStyleInfoFlag{st.info}});
}

// Inserts `e` at data position `pos` of a delta built from empty: past its
// end a retain fills the gap.
void insert_at(RichtextRaw& d, uint64_t pos, RichtextElem e) {
  uint64_t len = d.data_len();
  if (pos >= len) {
    // With 5 places in the delta and `pos` 8, a retain of 3 comes first and the element lands at
    // 8.
    d.push_retain(pos - len, NoTextAttr{});
    push_elem(d, std::move(e));
    return;
  }
  std::vector<Item> items;
  items.push_back(Item::insert(std::move(e), NoTextAttr{}));
  d.insert_values(pos, std::move(items));
}

}  // namespace

// Appends what the `len` ops from `first` on created: the part below the shallow version from the
// cache, the rest from the change store. On an error `out` may already hold some of it.
Result<void> expand_text_run(ContainerIdx idx, ID first, SharedHistoryCache& history, OpLog& oplog, uint64_t len,
                             RichtextRaw& out) {
  if (first.peer == kMaxPeer) {
    fatal("assertion `left != right` failed\n  left: " + std::to_string(first.peer) +
          "\n right: " + std::to_string(kMaxPeer));
  }
  int64_t c = first.counter;
  int64_t e = c + static_cast<int64_t>(len);
  int64_t shallow = oplog.dag.shallow_since_vv().end_of(first.peer);
  if (c < shallow) {
    // With `first` at 10, `len` 10 and the shallow end at 14, the cache serves 10 to 14 and the
    // store 14 to 20. With the shallow end at 30 the cache serves it all, and `c` then lies past
    // `e`.
    int64_t upto = std::min(e, shallow);
    std::vector<ShallowTextPiece> pieces;
    {
      // The lock is held for this read alone and released before the pieces are turned into
      // elements.
      HistoryCacheGuard cache = history.lock();
      pieces = cache->shallow_text_chunks(idx, IdSpan(first.peer, static_cast<Counter>(c), static_cast<Counter>(upto)));
    }
    for (ShallowTextPiece& p : pieces) {
      if (p.kind == ShallowTextPiece::Chunk) {
        BytesSlice bytes = BytesSlice::from_copy(p.text);
        push_elem(out,
                  RichtextElem(TextChunk::new_chunk(std::move(bytes), IdFull{p.id.peer, p.lamport, p.id.counter})));
      } else if (p.anchor) {
        push_elem(out, RichtextElem(*p.anchor));
      } else {
        push_elem(out, RichtextElem(lone_end_anchor(p.id.peer, p.id.counter, 0)));
      }
    }
    c = shallow;
  }
  if (c >= e) return {};
  IdSpan span(first.peer, static_cast<Counter>(c), static_cast<Counter>(e));
  KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, oplog.change_store->iter_changes_in_span(span));
  for (const ChangeInBlock& cib : changes) {
    const Change& change = cib.change();
    for (const Op& whole : change.ops) {
      int64_t op_start = whole.counter;
      int64_t op_end = op_start + static_cast<int64_t>(whole.atom_len());
      if (op_end <= c || op_start >= e || whole.container != idx) continue;
      // Cuts the op to the wanted counters: for 14 to 20, an op covering 12 to 17 keeps its atoms
      // 2 to 5.
      uint64_t from = static_cast<uint64_t>(std::max(c, op_start) - op_start);
      uint64_t to = static_cast<uint64_t>(std::min(e, op_end) - op_start);
      Op op = (from == 0 && to == whole.atom_len()) ? whole : whole.slice(from, to);
      const StoredListOp* list = op.content.as_list();
      if (list == nullptr) fatal("called `Option::unwrap()` on a `None` value");
      // Built from the cut op rather than `whole`, so that the id and Lamport time are those of
      // the first atom kept.
      IdFull id{first.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), op.counter};
      if (const auto* ins = list->get<StoredListOp::InsertText>()) {
        push_elem(out, RichtextElem(TextChunk::new_chunk(ins->slice, id)));
      } else if (const auto* st = list->get<StoredListOp::StyleStart>()) {
        push_elem(out, anchor(style_of(*st, id), AnchorType::Start));
      } else if (list->get<StoredListOp::StyleEnd>()) {
        // An End holds no style of its own and borrows that of its Start; if none is found it
        // still yields an element, a lone end anchor.
        std::optional<std::pair<StyleOpRef, uint32_t>> start = style_start_before(oplog, idx, id);
        push_elem(out, start ? anchor(start->first, AnchorType::End)
                             : RichtextElem(lone_end_anchor(id.peer, id.counter, id.lamport)));
      }
      // Other ops create no element: ids that name them come from a peer's
      // delete that named its target wrongly, and bring nothing back.
    }
  }
  return {};
}

// Finds the Start that pairs with the End `end_id`, which must be the same peer's op one counter
// earlier in the same container. Returns its style and the end position it recorded, by which the
// feed methods place the End anchor. A block that cannot be read gives none, just as a missing
// Start does.
std::optional<std::pair<StyleOpRef, uint32_t>> style_start_before(OpLog& oplog, ContainerIdx idx, IdFull end_id) {
  using Out = std::optional<std::pair<StyleOpRef, uint32_t>>;
  if (end_id.counter <= 0) return Out();
  Counter c = end_id.counter - 1;
  auto changes = oplog.change_store->iter_changes_in_span(IdSpan(end_id.peer, c, c + 1));
  if (!changes.ok()) return Out();
  for (const ChangeInBlock& cib : *changes) {
    const Change& change = cib.change();
    for (const Op& op : change.ops) {
      if (op.counter != c || op.container != idx) continue;
      const StoredListOp* list = op.content.as_list();
      const auto* st = list ? list->get<StoredListOp::StyleStart>() : nullptr;
      if (!st) return Out();
      IdFull id{end_id.peer, change.lamport + static_cast<Lamport>(c - change.id.counter), c};
      return Out(std::make_pair(style_of(*st, id), st->end));
    }
  }
  return Out();
}

RichtextDiffCalculator::RichtextDiffCalculator(ContainerIdx idx) : idx_(idx), form_(Crdt{}) {}

void RichtextDiffCalculator::begin_span(const VersionVector& vv, DiffMode mode) {
  // Replacing the form drops the tracker and its styles, so the next calculation in another mode
  // starts afresh.
  if (mode == DiffMode::Linear) {
    form_ = Linear{};
    return;
  }
  Crdt* c = std::get_if<Crdt>(&form_);
  if (c == nullptr) {
    form_ = Crdt{};
    c = &std::get<Crdt>(form_);
    c->start_vv = vv;
  } else {
    // Kept only when every op of `vv` is either in the content it started
    // from or recorded.
    VersionVector known = c->start_vv;
    known.merge(c->tracker->all_vv());
    // If the tracker started at counter 5 of a peer and has recorded up to 9, a `vv` at 7 keeps
    // it. One at 3 lies before its start and one at 12 needs ops it was not fed, so both begin a
    // new tracker.
    if (!vv.includes_vv(c->start_vv) || !known.includes_vv(vv)) {
      *c = Crdt{};
      c->start_vv = vv;
    }
  }
  // A version left over from the last calculation would otherwise be extended by the first
  // deferred op, or checked out over the view set below.
  c->pending.reset();
  c->tracker->checkout(vv, false);
}

// Skips an op the tracker has in full by extending the pending version over it; false means the
// caller must apply the op. Style ops leave `n` at 0 and so are not deferred. An op at counter 10
// with 4 atoms ends at 14: if the tracker has recorded up to 12 it goes to the tracker whole, at
// 14 it is deferred.
bool RichtextDiffCalculator::defer_recorded(Crdt& c, const StoredListOp& op, IdFull id) {
  uint64_t n = 0;
  if (const auto* ins = op.get<StoredListOp::InsertText>()) {
    n = ins->unicode_len;
  } else if (const auto* del = op.get<StoredListOp::Delete>()) {
    n = del->span.atom_len();
  }
  if (n == 0 || id.counter < 0) return false;
  const int64_t end = int64_t{id.counter} + static_cast<int64_t>(n);
  if (c.tracker->all_vv().end_of(id.peer) < end) return false;
  // With nothing pending, the op follows directly on the current view, so the version grows from
  // there.
  if (!c.pending) c.pending = c.tracker->current_vv();
  c.pending->insert_max(id.peer, static_cast<Counter>(end));
  return true;
}

// One checkout stands for a whole run of deferred ops. It must come before an insert or delete,
// whose position counts in the version just before the op.
void RichtextDiffCalculator::flush_pending(Crdt& c) {
  if (!c.pending) return;
  c.tracker->checkout(*c.pending, false);
  c.pending.reset();
}

void RichtextDiffCalculator::feed_op(OpLog& oplog, const Op& op, IdFull id, const VersionVector* vv) {
  const StoredListOp* list = op.content.as_list();
  if (list == nullptr) fatal("internal error: entered unreachable code");
  if (Crdt* c = std::get_if<Crdt>(&form_)) {
    feed_crdt(*c, oplog, *list, id, vv);
  } else {
    feed_linear(std::get<Linear>(form_), oplog, *list, id);
  }
}

void RichtextDiffCalculator::feed_crdt(Crdt& c, OpLog& oplog, const StoredListOp& op, IdFull id,
                                       const VersionVector* vv) {
  // A given version is complete and replaces whatever was pending. It is not checked out yet,
  // since this op may be deferred too.
  if (vv) c.pending = *vv;
  if (defer_recorded(c, op, id)) return;
  flush_pending(c);
  // Refusals are left out on purpose (see the header).
  if (const auto* ins = op.get<StoredListOp::InsertText>()) {
    if (ins->unicode_len == 0) return;
    uint64_t end = uint64_t{ins->unicode_start} + ins->unicode_len;
    // The sum is made in 64 bits so that it is compared before being narrowed; a range that
    // reaches kMoveAnchor is left out.
    if (end >= RichtextChunk::kMoveAnchor) return;
    (void)c.tracker->insert(id, ins->pos, RichtextChunk::new_text(ins->unicode_start, static_cast<uint32_t>(end)));
  } else if (const auto* del = op.get<StoredListOp::Delete>()) {
    const DeleteSpan& s = del->span;
    (void)c.tracker->delete_(id.id(), del->id_start, s.start(), s.atom_len(), s.signed_len < 0);
  } else if (const auto* st = op.get<StoredListOp::StyleStart>()) {
    // The anchor chunk carries only this index into `styles`, which calculate_diff uses to find
    // the style. The record is therefore added at exactly this index, and only if the tracker took
    // the anchor.
    uint32_t i = static_cast<uint32_t>(c.styles.size());
    if (i >= RichtextChunk::kMoveAnchor) return;
    if (c.tracker->insert(id, st->start, RichtextChunk::new_style_anchor(i, AnchorType::Start)).ok()) {
      c.styles.push_back(StyleRecord{style_of(*st, id), st->end});
    }
  } else if (op.get<StoredListOp::StyleEnd>()) {
    std::optional<size_t> found;
    // Searched from the newest back, as a Start normally comes right before its End.
    for (size_t j = c.styles.size(); j-- > 0;) {
      const StyleOp& s = *c.styles[j].op;
      if (s.peer == id.peer && int64_t{s.cnt} == int64_t{id.counter} - 1) {
        found = j;
        break;
      }
    }
    if (!found) {
      // The Start came in an earlier calculation.
      auto start = style_start_before(oplog, idx_, id);
      if (!start) return;
      if (c.styles.size() >= RichtextChunk::kMoveAnchor) return;
      found = c.styles.size();
      // Adopted into `styles` so that the End anchor has an index calculate_diff can resolve.
      c.styles.push_back(StyleRecord{start->first, start->second});
    }
    // The Start anchor takes up one place before the styled text, so the End goes one further: for
    // a style from 2 to 5 it is inserted at 6.
    uint64_t pos = uint64_t{c.styles[*found].end} + 1;
    (void)c.tracker->insert(id, pos, RichtextChunk::new_style_anchor(static_cast<uint32_t>(*found), AnchorType::End));
  } else {
    fatal("internal error: entered unreachable code");
  }
}

// Applies the op to the delta built so far. Each position counts in the result of the ops before
// it, so they must be fed in order.
void RichtextDiffCalculator::feed_linear(Linear& l, OpLog& oplog, const StoredListOp& op, IdFull id) {
  if (const auto* ins = op.get<StoredListOp::InsertText>()) {
    if (ins->unicode_len == 0) return;
    std::optional<TextChunk> chunk = TextChunk::try_from_bytes(ins->slice, id);
    if (!chunk) return;
    insert_at(l.diff, ins->pos, RichtextElem(std::move(*chunk)));
  } else if (const auto* del = op.get<StoredListOp::Delete>()) {
    int64_t start = del->span.start();
    // The position is unsigned from here on, and a negative start would become a huge one.
    if (start < 0) return;
    l.diff.delete_range(static_cast<uint64_t>(start), del->span.atom_len());
  } else if (const auto* st = op.get<StoredListOp::StyleStart>()) {
    StyleRecord r{style_of(*st, id), st->end};
    insert_at(l.diff, st->start, anchor(r.op, AnchorType::Start));
    // Kept for the End expected next, which then needs no read of the oplog.
    l.last_style_start = std::move(r);
  } else if (op.get<StoredListOp::StyleEnd>()) {
    std::optional<StyleRecord> r = std::move(l.last_style_start);
    // Moving from an optional leaves it engaged, so it is cleared by hand; a remembered Start
    // serves one End at most.
    l.last_style_start.reset();
    // The remembered Start counts only if it is the same peer's op one counter before; otherwise
    // the pair is looked up in the oplog.
    if (!r || r->op->peer != id.peer || int64_t{r->op->cnt} != int64_t{id.counter} - 1) {
      auto start = style_start_before(oplog, idx_, id);
      if (!start) return;
      r = StyleRecord{start->first, start->second};
    }
    // One past the recorded end, to step over the Start anchor as in feed_crdt.
    insert_at(l.diff, uint64_t{r->end} + 1, anchor(r->op, AnchorType::End));
  } else {
    fatal("internal error: entered unreachable code");
  }
}

Result<std::pair<RichtextRaw, DiffMode>> RichtextDiffCalculator::calculate_diff(SharedHistoryCache& history,
                                                                                OpLog& oplog, const VersionVector& from,
                                                                                const VersionVector& to) {
  using Out = std::pair<RichtextRaw, DiffMode>;
  // The delta already is the answer here, so `from` and `to` are not consulted. It is handed over
  // and replaced by an empty one.
  if (Linear* l = std::get_if<Linear>(&form_)) {
    RichtextRaw d = std::move(l->diff);
    l->diff = RichtextRaw();
    return Out(std::move(d), DiffMode::Linear);
  }
  Crdt& c = std::get<Crdt>(form_);
  c.pending.reset();  // the view is set from scratch
  c.tracker->checkout(from, false);
  // The order matters: the first checkout sets the base version, and the second, with the flag
  // set, records the steps that the rope's diff then yields.
  c.tracker->checkout(to, true);
  RichtextRaw delta;
  RopeDiffIter it = c.tracker->rope().get_diff();
  while (std::optional<RopeDiffStep> step = it.next()) {
    if (const auto* r = std::get_if<RopeDiffStep::Retain>(&step->v)) {
      delta.push_retain(r->len, NoTextAttr{});
    } else if (const auto* d = std::get_if<RopeDiffStep::Delete>(&step->v)) {
      delta.push_delete(d->len);
    } else {
      const auto& ins = std::get<RopeDiffStep::Insert>(step->v);
      switch (ins.chunk.kind()) {
        case RichtextChunkKind::Text: {
          if (!ins.lamport) fatal("called `Option::unwrap()` on a `None` value");
          BytesSlice bytes = oplog.arena.slice_str_by_unicode(ins.chunk.start(), ins.chunk.end());
          push_elem(delta, RichtextElem(TextChunk::new_chunk(std::move(bytes),
                                                             IdFull{ins.id.peer, *ins.lamport, ins.id.counter})));
          break;
        }
        case RichtextChunkKind::StyleAnchor: {
          // Anchors in the tracker may date from earlier calculations, so `styles` must live as
          // long as the tracker does; begin_span replaces the two together.
          if (ins.chunk.style_id() >= c.styles.size()) fatal("called `Option::unwrap()` on a `None` value");
          push_elem(delta, anchor(c.styles[ins.chunk.style_id()].op, ins.chunk.anchor_type()));
          break;
        }
        case RichtextChunkKind::Unknown:
          // The tracker holds this run by id only, so its text and anchors are fetched from
          // history and appended at this point of the delta.
          KELP_TRY(expand_text_run(idx_, ins.id, history, oplog, ins.chunk.len(), delta));
          break;
        case RichtextChunkKind::MoveAnchor: fatal("internal error: entered unreachable code");
      }
    }
  }
  // Reported as Checkout whatever mode begin_span was given, as long as it was not Linear.
  return Out(std::move(delta), DiffMode::Checkout);
}

// Clears what a Linear calculation gathered. The Crdt form is left alone, so that the next
// begin_span can reuse its tracker.
void RichtextDiffCalculator::end_span() {
  if (Linear* l = std::get_if<Linear>(&form_)) {
    l->diff = RichtextRaw();
    l->last_style_start.reset();
  }
}

std::optional<AbsolutePosition> RichtextDiffCalculator::latest_position_of(ID id) {
  Crdt* c = std::get_if<Crdt>(&form_);
  if (c == nullptr) fatal("internal error: entered unreachable code");
  // Without this the position would be that of an older view, from before the deferred ops. The
  // Linear form has no tracker to ask, hence the fatal above.
  flush_pending(*c);
  return c->tracker->id_latest_position(id);
}

}  // namespace kelp
