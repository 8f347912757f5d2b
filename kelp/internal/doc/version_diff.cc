// KelpDoc::diff and diff_between: the difference between two versions,
// recorded while the state moves from one to the other; diff_from_oplog:
// the same, where it can be told from the op log alone.
#include <utility>

#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/diff_calc/richtext_diff_calculator.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/richtext_state.h"

namespace kelp {

namespace {

// FrontiersNotFound for an id the op log lacks, then
// SwitchToVersionBeforeShallowRoot for a version before a shallow start.
Result<void> check_version(const OpLog& oplog, const Frontiers& f) {
  for (ID id : f) {
    if (!oplog.dag.vv().includes_id(id)) return KelpError::FrontiersNotFound(id);
  }
  if (oplog.dag.is_on_trimmed_history(f)) return KelpError::SwitchToVersionBeforeShallowRoot();
  return {};
}

// The atoms [first, last] of one text op of one change.
struct OneTextOp {
  Op op;
  Counter first = 0;
  Counter last = 0;
};

// The atoms of one text op between `to` and `from`: `from` names its last
// atom, `to` what its first atom was made at; none for any other case.
std::optional<OneTextOp> one_text_op(OpLog& oplog, const Frontiers& from, const Frontiers& to) {
  if (!from.as_single()) return std::nullopt;
  const ID last = *from.as_single();
  auto found = oplog.get_change_at(last);
  if (!found.ok() || !*found) return std::nullopt;
  const Change& change = (*found)->change();
  std::optional<OpInBlock> at = op_at_counter(**found, last.counter);
  if (!at) return std::nullopt;
  const Op& op = at->op();
  // The first atom: after the atom `to` names, or the change's first.
  Counter first = 0;
  const std::optional<ID> before = to.as_single();
  if (before && before->peer == last.peer && before->counter >= change.id.counter &&
      before->counter >= op.counter - 1 && before->counter < last.counter) {
    first = before->counter + 1;
  } else if (op.counter == change.id.counter && to == change.deps) {
    first = op.counter;
  } else {
    return std::nullopt;
  }
  if (op.container.get_type().kind != ContainerType::Text || op.content.as_list() == nullptr) return std::nullopt;
  return OneTextOp{op, first, last.counter};
}

// Served by the op log: a root text (always in the event; a normal
// container only while its parents at `to` hold it) that never held a
// style anchor. The state followed every version this document's own edits
// were made at: such a text held none at `from` either, so its internal
// positions are event positions and inserted text takes no style.
std::optional<ContainerID> served_text(KelpDocImpl& doc, ContainerIdx idx) {
  std::optional<ContainerID> id = doc.arena().idx_to_id(idx);
  if (!id || !id->is_root()) return std::nullopt;
  bool anchorless = doc.with_state([&](DocState& s) {
    Result<const ContainerState*> st = s.store().get_container(idx);
    if (!st.ok() || *st == nullptr) return false;
    auto t = (*st)->as_richtext();
    return t && !(*t)->may_have_held_anchors();
  });
  if (!anchorless) return std::nullopt;
  return id;
}

// The way back over `one` in a text whose positions are event positions (no
// style anchor): an insert's atoms go, a deletion's come back (`text` left
// to the caller); none for another kind of op or a run that cannot be read.
std::optional<KelpDocImpl::TextEditBack> one_text_op_back(OpLog& oplog, SharedHistoryCache& history,
                                                          const OneTextOp& one) {
  const StoredListOp* list = one.op.content.as_list();
  const uint64_t skip = static_cast<uint64_t>(one.first - one.op.counter);
  const uint64_t len = static_cast<uint64_t>(one.last - one.first) + 1;
  KelpDocImpl::TextEditBack back;
  if (const auto* ins = list->get<StoredListOp::InsertText>()) {
    back.pos = ins->pos + skip;
    back.del = len;
    return back;
  }
  const auto* del = list->get<StoredListOp::Delete>();
  if (del == nullptr) return std::nullopt;
  const DeleteSpanWithId part = del->slice(skip, skip + len);
  const int64_t lowest = part.span.signed_len > 0 ? part.span.pos : part.span.pos + part.span.signed_len + 1;
  if (lowest < 0) return std::nullopt;
  back.pos = static_cast<uint64_t>(lowest);
  RichtextRaw raw;
  if (!expand_text_run(one.op.container, part.id_start, history, oplog, len, raw).ok()) return std::nullopt;
  for (const RichtextRaw::Item& item : raw.items()) {
    const auto* rep = item.as_replace();
    const TextChunk* t = rep ? rep->value.text() : nullptr;
    if (t == nullptr) return std::nullopt;
    back.insert += t->as_str();
  }
  return back;
}

}  // namespace

Result<DiffBatch> KelpDocImpl::diff_between(const Frontiers& from, const Frontiers& to, bool to_shrink_frontiers) {
  KELP_TRY(_checkout_without_emitting(from, to_shrink_frontiers));
  with_state([](DocState& s) { s.start_recording(); });
  Result<void> moved = _checkout_without_emitting(to, to_shrink_frontiers);
  std::vector<DocEvent> events = with_state([&](DocState& s) {
    std::vector<DocEvent> taken = moved.ok() ? s.take_events() : std::vector<DocEvent>();
    s.stop_recording();
    return taken;
  });
  if (!moved.ok()) return std::move(moved).error();
  return DiffBatch(std::move(events));
}

std::optional<KelpDocImpl::TextEditBack> KelpDocImpl::text_edit_from_oplog(const Frontiers& from, const Frontiers& to) {
  OpLogGuard og = inner_->oplog.lock();
  OpLog& oplog = **og;
  if (oplog.dag.is_on_trimmed_history(from) || oplog.dag.is_on_trimmed_history(to)) return std::nullopt;
  std::optional<OneTextOp> one = one_text_op(oplog, from, to);
  if (!one) return std::nullopt;
  std::optional<ContainerID> id = served_text(*this, one->op.container);
  if (!id) return std::nullopt;
  std::optional<TextEditBack> back = one_text_op_back(oplog, inner_->history, *one);
  if (back) back->text = std::move(*id);
  return back;
}

std::optional<DiffBatch> KelpDocImpl::diff_from_oplog(const Frontiers& from, const Frontiers& to) {
  OpLogGuard og = inner_->oplog.lock();
  OpLog& oplog = **og;
  if (oplog.dag.is_on_trimmed_history(from) || oplog.dag.is_on_trimmed_history(to)) return std::nullopt;
  std::optional<ContainerID> id;
  std::optional<TextDeltaRope> rope;
  if (std::optional<OneTextOp> one = one_text_op(oplog, from, to)) {
    id = served_text(*this, one->op.container);
    if (!id) return std::nullopt;
    if (std::optional<TextEditBack> back = one_text_op_back(oplog, inner_->history, *one)) {
      rope.emplace();
      rope->push_retain(back->pos, TextMeta{});
      rope->push_delete(back->del);
      if (!back->insert.empty()) {
        StringSlice text(std::move(back->insert));
        rope->push_insert(std::move(text), TextMeta{});
      }
    }
  }
  if (!rope) {
    std::optional<VersionVector> from_vv = oplog.dag.frontiers_to_vv(from);
    std::optional<VersionVector> to_vv = oplog.dag.frontiers_to_vv(to);
    if (!from_vv || !to_vv) return std::nullopt;
    // A calculator of its own replays from where the versions meet; the
    // document's kept one would first follow the state's version.
    DiffCalculator calc(false, inner_->history);
    auto calculated = calc.calc_diff(oplog, *from_vv, from, *to_vv, to);
    if (!calculated.ok() || calculated->first.size() != 1) return std::nullopt;
    ContainerDiffEntry& entry = calculated->first.front();
    StateDiff* diff = std::get_if<StateDiff>(&entry.diff);
    RichtextRawDiff* raw = diff ? std::get_if<RichtextRawDiff>(diff) : nullptr;
    // A container brought back is emitted whole.
    if (raw == nullptr || entry.revived) return std::nullopt;
    id = served_text(*this, entry.idx);
    if (!id) return std::nullopt;
    rope = RichtextContainerState::convert_anchorless(raw->delta);
    if (!rope) return std::nullopt;
  }
  DiffBatch out;
  if (rope->is_empty()) return out;
  out.cid_to_events.emplace(*id, Diff(TextEventDiff(std::move(*rope))));
  out.order.push_back(std::move(*id));
  return out;
}

Result<DiffBatch> KelpDocImpl::diff(const Frontiers& from, const Frontiers& to) {
  {
    OpLogGuard og = inner_->oplog.lock();
    KELP_TRY(check_version(**og, from));
    KELP_TRY(check_version(**og, to));
  }
  std::optional<CommitOptions> carried;
  Result<DiffBatch> out = DiffBatch();
  bool was_detached = false;
  bool was_recording = false;
  bool restored = false;
  {
    auto [options, slot] = commit_then_stop();
    carried = std::move(options);
    was_detached = is_detached();
    Frontiers old = state_frontiers();
    was_recording = with_state([](DocState& s) {
      bool on = s.is_recording();
      s.stop_recording();
      return on;
    });
    out = diff_between(from, to, true);
    // A move is all or nothing, so the state is at `from`, at `to` or where
    // it was; moving back to a version it showed reads what it read then.
    Result<void> back = _checkout_without_emitting(old, false);
    restored = back.ok();
    if (!restored && out.ok()) out = std::move(back).error();
  }
  // Should even the way back fail, the state shows another version than
  // before: the document stays detached rather than edit there.
  if (!was_detached && restored) {
    set_detached(false);
    renew_txn_if_auto_commit(std::move(carried));
  }
  if (was_recording) with_state([](DocState& s) { s.start_recording(); });
  return out;
}

}  // namespace kelp
