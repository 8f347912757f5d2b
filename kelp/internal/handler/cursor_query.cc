// KelpDocImpl::query_cursor_pos: where a cursor stands now. The state
// answers while the element it names is there (or for a cursor at an end);
// otherwise the element's last deletion is found in the history, the
// container's history is replayed from just before it, and the place the
// element would have now is read from the replay's tracker.
#include <optional>

#include "kelp/base/fatal.h"
#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

// The state's answer: the element's index among the list's elements, or
// among the text's characters (anchors take no room); for a cursor at an
// end, 0 on its left and the length else. None when the state does not
// hold the container, or no longer the element.
std::optional<uint64_t> position_in_state(DocState& state, const Cursor& cursor) {
  std::optional<ContainerIdx> idx = state.arena().id_to_idx(cursor.container);
  if (!idx) return std::nullopt;
  Result<const ContainerState*> st = state.store().get_container(*idx);
  if (!st.ok() || *st == nullptr) return std::nullopt;
  if (auto list = (*st)->as_list(); list) {
    const ListState& l = **list;
    if (!cursor.id) return cursor.side == Side::Left ? 0 : l.len();
    std::optional<uint64_t> found;
    uint64_t i = 0;
    l.for_each([&](const ListElem& e) {
      if (!found && e.id.id() == *cursor.id) found = i;
      ++i;
    });
    return found;
  }
  if (auto ml = (*st)->as_movable_list(); ml) {
    // A slot left dead by a move is found by the replay below.
    const MovableListState& m = **ml;
    if (!cursor.id) return cursor.side == Side::Left ? 0 : m.len();
    std::optional<uint64_t> found;
    uint64_t i = 0;
    m.for_each_item([&](const ListItem& item) {
      if (found) return;
      if (item.id.id() == *cursor.id && item.pointed_by) found = i;
      if (item.pointed_by) ++i;
    });
    return found;
  }
  if (auto text = (*st)->richtext_for_read(); text) {
    RichtextContainerState& t = **text;
    if (!cursor.id) return cursor.side == Side::Left ? 0 : t.loaded().len_unicode();
    return t.get_text_index_of_id(*cursor.id);
  }
  return std::nullopt;
}

// Whether a delete op of container `idx` removed `id`.
bool deletes(const Op& op, ContainerIdx idx, ID id) {
  if (op.container != idx) return false;
  const StoredListOp* l = op.content.as_list();
  const auto* d = l ? l->get<StoredListOp::Delete>() : nullptr;
  if (d == nullptr || d->id_start.peer != id.peer) return false;
  int64_t off = static_cast<int64_t>(id.counter) - d->id_start.counter;
  return off >= 0 && static_cast<uint64_t>(off) < d->atom_len();
}

// The id of the newest op that deleted `id` from `idx`, searching the
// changes after `from`.
std::optional<ID> last_deletion(const OpLog& oplog, ContainerIdx idx, ID id, const VersionVector& from) {
  ReverseChangeIter it = oplog.iter_changes(from, oplog.vv());
  while (std::optional<ChangeInBlock> c = it.next()) {
    const Change& change = c->change();
    for (auto op = change.ops.end(); op != change.ops.begin();) {
      --op;
      if (deletes(*op, idx, id)) return ID{change.peer(), op->counter};
    }
  }
  return std::nullopt;
}

// The frontiers just before op `d`.
Frontiers frontiers_before(const OpLog& oplog, ID d) {
  std::optional<AppDagNode> node = oplog.dag.get_node(d);
  if (!node) return Frontiers();
  if ((*node)->cnt == d.counter) return (*node)->deps;
  return Frontiers(ID{d.peer, d.counter - 1});
}

}  // namespace

Result<CursorQueryResult, CursorPositionError> KelpDocImpl::query_cursor_pos(const Cursor& cursor) {
  // A cursor read from bytes may name any container; only sequences have
  // positions.
  if (!has_container(cursor.container) || !cursor.names_sequence()) return CursorPositionError::IdNotFound;
  {
    StateGuard g = inner_->state.lock();
    if (std::optional<uint64_t> pos = position_in_state(**g, cursor)) {
      return CursorQueryResult{std::nullopt, AbsolutePosition{*pos, cursor.side}};
    }
  }
  auto [carried, slot] = commit_then_stop();
  Result<CursorQueryResult, CursorPositionError> out = CursorPositionError::IdNotFound;
  {
    OpLogGuard og = inner_->oplog.lock();
    OpLog& oplog = **og;
    const ContainerType kind = cursor.container.container_type();
    auto handle_of_text = [&] { return get_text(cursor.container); };
    if (!cursor.id) {
      // The state did not hold the container: its length is what is left.
      std::optional<uint64_t> len;
      if (kind == ContainerType(ContainerType::Text)) len = handle_of_text().len_unicode();
      if (kind == ContainerType(ContainerType::List)) len = get_list(cursor.container).len();
      if (kind == ContainerType(ContainerType::MovableList)) len = get_movable_list(cursor.container).len();
      if (len) {
        out = CursorQueryResult{Cursor{std::nullopt, cursor.container, cursor.side, *len},
                                AbsolutePosition{*len, cursor.side}};
      }
    } else {
      out = [&]() -> Result<CursorQueryResult, CursorPositionError> {
        const ID id = *cursor.id;
        std::optional<ContainerIdx> idx = arena().id_to_idx(cursor.container);
        if (!idx) {
          StateGuard g = inner_->state.lock();
          DocState& s = **g;
          if (!cursor.container.is_root() && !s.store().inner().contains_id(cursor.container)) {
            return CursorPositionError::ContainerDeleted;
          }
          if (!s.store().ensure_container(cursor.container).ok()) return CursorPositionError::ContainerDeleted;
          idx = arena().id_to_idx(cursor.container);
          if (!idx) return CursorPositionError::ContainerDeleted;
        }
        std::optional<VersionVector> start = oplog.dag.frontiers_to_vv(Frontiers(id));
        if (!start) start = oplog.dag.shallow_since_vv().to_vv();
        std::optional<ID> d = last_deletion(oplog, *idx, id, *start);
        if (!d) {
          if (oplog.dag.shallow_since_vv().end_of(id.peer) > id.counter) return CursorPositionError::HistoryCleared;
          return CursorPositionError::IdNotFound;
        }
        Frontiers before = frontiers_before(oplog, *d);
        std::optional<VersionVector> before_vv = oplog.dag.frontiers_to_vv(before);
        if (!before_vv) fatal("called `Option::unwrap()` on a `None` value");
        // The deletion starts a shallow history, or is before it: what came
        // before it is gone.
        VersionVector shallow = oplog.dag.shallow_since_vv().to_vv();
        if (!shallow.empty() && (!before_vv->includes_vv(shallow) || *before_vv == shallow)) {
          return CursorPositionError::HistoryCleared;
        }
        // A kept calculator always tracks, so the replay has a tracker to ask.
        DiffCalculator calc(true, inner_->history);
        ContainerIdx target = *idx;
        auto diff = calc.calc_diff(oplog, *before_vv, before, oplog.vv(), oplog.frontiers(),
                                   [target](ContainerIdx c) { return c == target; });
        if (!diff.ok()) return CursorPositionError::IdNotFound;
        auto& entry = calc.calculator_for(target, arena().get_depth(target));
        std::optional<AbsolutePosition> at;
        if (auto* t = std::get_if<RichtextDiffCalculator>(&entry.second)) {
          at = t->latest_position_of(id);
          if (at) at->pos = handle_of_text().entity_to_event_index(at->pos);
          if (!at) return CursorPositionError::IdNotFound;
          return CursorQueryResult{handle_of_text().get_cursor_with_unit(at->pos, at->side, TextUnit::Unicode), *at};
        }
        if (auto* l = std::get_if<ListDiffCalculator>(&entry.second)) {
          at = l->latest_position_of(id);
          if (!at) return CursorPositionError::IdNotFound;
          return CursorQueryResult{get_list(cursor.container).get_cursor(at->pos, at->side), *at};
        }
        if (auto* m = std::get_if<MovableListDiffCalculator>(&entry.second)) {
          // The tracker counts every slot: the position is an op index.
          at = m->latest_position_of(id);
          if (!at) return CursorPositionError::IdNotFound;
          MovableListHandler h = get_movable_list(cursor.container);
          at->pos = h.op_index_to_user_index(at->pos);
          std::optional<Cursor> now = h.get_cursor(at->pos, at->side);
          if (!now) return CursorPositionError::IdNotFound;
          return CursorQueryResult{*now, *at};
        }
        return CursorPositionError::IdNotFound;
      }();
    }
  }
  renew_txn_after_commit(std::move(carried), std::move(slot));
  return out;
}

}  // namespace kelp
