// KelpDoc::apply_diff and revert_to: a batch of event diffs replayed
// through the containers' handlers as edits of the open transaction.
#include <utility>
#include <vector>

#include "kelp/internal/doc/commit_on_release.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {

namespace {

ID last_id_of(const IdSpan& span) { return ID{span.peer, span.norm_id_end().counter - 1}; }

}  // namespace

Result<void> KelpDocImpl::apply_diff(DiffBatch batch, ContainerRemap& remap, bool skip_unreachable) {
  if (!can_edit()) return KelpError::EditWhenDetached();
  Result<void> result;
  std::vector<ContainerID> missing;
  for (ContainerID& named : batch.order) {
    auto entry = batch.cid_to_events.find(named);
    if (entry == batch.cid_to_events.end()) continue;
    Diff diff = std::move(entry->second);
    ContainerID id = named;
    resolve_remap(remap, id);
    if (!id.is_root() && !arena().id_to_idx(id)) {
      bool exists = with_state([&](DocState& s) { return s.does_container_exist(id); });
      if (!exists) {
        missing.push_back(std::move(id));
        continue;
      }
      Result<void> ensured = with_state([&](DocState& s) { return s.store().ensure_container(id); });
      if (!ensured.ok()) {
        result = std::move(ensured).error();
        continue;
      }
    }
    // A container reached through the remap is tested too: one recreated
    // earlier may have been deleted since, and its edits would be refused.
    if (skip_unreachable) {
      bool reachable = with_state([&](DocState& s) { return s.is_container_reachable(id); });
      if (!reachable) continue;
    }
    if (!has_container(id)) return KelpError::ContainersNotFound({id});
    Result<void> applied = Handler::new_attached(id, *this).apply_diff(std::move(diff), remap);
    if (!applied.ok()) result = std::move(applied).error();
  }
  if (!missing.empty()) return KelpError::ContainersNotFound(std::move(missing));
  return result;
}

Result<void> KelpDocImpl::revert_to(const Frontiers& target) {
  KELP_ASSIGN_OR_RETURN(DiffBatch batch, diff(state_frontiers(), target));
  ContainerRemap remap;
  return apply_diff(std::move(batch), remap, false);
}

std::optional<std::pair<Frontiers, Frontiers>> KelpDocImpl::undo_piece(const IdSpan& span) {
  std::vector<std::pair<IdSpan, Frontiers>> pieces;
  {
    OpLogGuard og = inner_->oplog.lock();
    if (!(*og)->dag.vv().includes_id(last_id_of(span))) return std::nullopt;
    pieces = (*og)->split_span_by_deps(span);
  }
  if (pieces.size() != 1) return std::nullopt;
  return std::make_pair(Frontiers(last_id_of(pieces[0].first)), std::move(pieces[0].second));
}

std::optional<DiffBatch> KelpDocImpl::undo_inverse_from_oplog(
    const IdSpan& span, const DiffBatch& base, const std::function<void(const DiffBatch&)>& before_last_transform) {
  std::optional<std::pair<Frontiers, Frontiers>> piece = undo_piece(span);
  if (!piece) return std::nullopt;
  std::optional<DiffBatch> inverse = diff_from_oplog(piece->first, piece->second);
  if (!inverse) return std::nullopt;
  if (before_last_transform) before_last_transform(*inverse);
  inverse->transform(base, true);
  return inverse;
}

Result<CommitOnRelease> KelpDocImpl::commit_undo_step(Result<void> applied, std::optional<CommitOptions> carried,
                                                      bool resume_recording) {
  if (carried) set_next_commit_options(*carried);
  CommitOnRelease guard(*this, CommitOnRelease::undo_defaults(), resume_recording);
  // A partial revert is committed as such and reported, never as success.
  if (!applied.ok()) return std::move(applied).error();
  return guard;
}

Result<void> KelpDocImpl::apply_text_edit(const TextEditBack& edit, ContainerRemap& remap) {
  ContainerID id = edit.text;
  resolve_remap(remap, id);
  Handler h = Handler::new_attached(id, *this);
  const TextHandler* text = h.as_text();
  if (text == nullptr) return KelpError::ContainersNotFound({id});
  if (edit.del > 0) KELP_TRY(text->delete_(edit.pos, edit.del, TextUnit::Event));
  if (!edit.insert.empty()) KELP_TRY(text->insert(edit.pos, edit.insert, TextUnit::Event));
  return {};
}

Result<CommitOnRelease> KelpDocImpl::apply_undo_span(const IdSpan& span, ContainerRemap& remap,
                                                     std::optional<DiffBatch> base,
                                                     const std::function<void(const DiffBatch&)>& before_last_transform,
                                                     bool unwatched) {
  if (!can_edit()) return KelpError::EditWhenDetached();
  // An untouched open transaction can take the inverse as it is when the
  // op log tells it: the state stays, and nothing waits to be delivered.
  if (base && !is_detached()) {
    std::optional<TextEditBack> edit;
    std::optional<DiffBatch> told;
    bool was_recording = false;
    if (std::optional<TxnSlotGuard> held = hold_untouched_txn()) {
      // With nothing to rebase over or for, the way back over one text op
      // is made as that edit, with no batch built.
      if (base->empty() && !before_last_transform) {
        if (std::optional<std::pair<Frontiers, Frontiers>> piece = undo_piece(span)) {
          edit = text_edit_from_oplog(piece->first, piece->second);
        }
      }
      if (!edit) told = undo_inverse_from_oplog(span, *base, before_last_transform);
      if ((edit || told) && unwatched) {
        was_recording = with_state([](DocState& s) {
          bool on = s.is_recording();
          s.stop_recording();
          return on;
        });
      }
    }
    if (edit) return commit_undo_step(apply_text_edit(*edit, remap), std::nullopt, was_recording);
    if (told) return commit_undo_step(apply_diff(std::move(*told), remap, true), std::nullopt, was_recording);
  }
  std::optional<CommitOptions> carried;
  bool was_recording = false;
  bool restored = true;
  Result<DiffBatch> inverse = DiffBatch();
  {
    auto [options, slot] = commit_then_stop();
    carried = std::move(options);
    const ID last = last_id_of(span);
    bool known = [&] {
      OpLogGuard og = inner_->oplog.lock();
      return (*og)->dag.vv().includes_id(last);
    }();
    if (!known) {
      inverse = KelpError::UndoInvalidIdSpan(last);
    } else {
      Frontiers latest;
      was_recording = with_state([&](DocState& s) {
        bool on = s.is_recording();
        s.stop_recording();
        latest = s.frontiers();
        return on;
      });
      std::vector<std::pair<IdSpan, Frontiers>> pieces = [&] {
        OpLogGuard og = inner_->oplog.lock();
        return (*og)->split_span_by_deps(span);
      }();
      // Each piece's inverse against its dependencies, the earlier pieces'
      // carried along, rebased over what followed the piece.
      inverse = [&]() -> Result<DiffBatch> {
        std::optional<DiffBatch> carried_batch;
        for (size_t i = 0; i < pieces.size(); ++i) {
          const Frontiers after_piece(last_id_of(pieces[i].first));
          // One piece against a given base needs no move of the state when
          // its inverse can be told from the op log.
          std::optional<DiffBatch> told;
          if (pieces.size() == 1 && base) told = diff_from_oplog(after_piece, pieces[i].second);
          DiffBatch a;
          if (told) {
            a = std::move(*told);
          } else {
            KELP_ASSIGN_OR_RETURN(a, diff_between(after_piece, pieces[i].second, false));
          }
          DiffBatch b;
          if (i + 1 < pieces.size()) {
            KELP_ASSIGN_OR_RETURN(b, diff_between(after_piece, Frontiers(last_id_of(pieces[i + 1].first)), false));
          } else if (base) {
            b = std::move(*base);
          } else {
            KELP_ASSIGN_OR_RETURN(b, diff_between(after_piece, latest, false));
          }
          if (carried_batch) {
            carried_batch->transform(a, true);
            a.compose(*carried_batch);
          }
          if (i + 1 == pieces.size() && before_last_transform) before_last_transform(a);
          a.transform(b, true);
          carried_batch = std::move(a);
        }
        return carried_batch ? std::move(*carried_batch) : DiffBatch();
      }();
      // Moves are all or nothing: whatever failed, the state is at a
      // version it reached, and goes back to where it was.
      Result<void> back = _checkout_without_emitting(latest, false);
      restored = back.ok();
      if (!restored && inverse.ok()) inverse = std::move(back).error();
    }
  }
  const bool resume_after_commit = was_recording && unwatched && inverse.ok();
  if (restored) {
    set_detached(false);
    if (was_recording && !resume_after_commit) with_state([](DocState& s) { s.start_recording(); });
  }
  if (!inverse.ok()) {
    if (restored) renew_txn_if_auto_commit(std::move(carried));
    return std::move(inverse).error();
  }
  start_auto_commit();
  Result<void> applied = apply_diff(std::move(inverse).value(), remap, true);
  return commit_undo_step(std::move(applied), std::move(carried), resume_after_commit);
}

}  // namespace kelp
