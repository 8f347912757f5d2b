#include "kelp/internal/diff_calc/linear_list_batch.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "kelp/internal/container/tracker/tracker.h"
#include "kelp/internal/dag/common_ancestor.h"
#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

// Counters [counter, counter + n) can all be packed (as the tracker asks).
bool holdable_run(int64_t counter, uint64_t n) {
  return counter >= 0 && n <= static_cast<uint64_t>(kMaxCounter) &&
         static_cast<uint64_t>(counter) + n <= static_cast<uint64_t>(kMaxCounter);
}

}  // namespace

std::optional<LinearListStep> linear_list_step(const OpLog& oplog, DocState& state, const ImportJournal& journal,
                                               const Frontiers& before, const Frontiers& after) {
  if (journal.changes.size() != 1) return std::nullopt;
  const JournalChange& change = journal.changes.front();
  if (!change.extends_latest || !change.only_op || change.end <= change.id.counter) return std::nullopt;
  const Op& op = *change.only_op;
  if (op.container.get_type().kind != ContainerType::List || op.counter != change.id.counter) return std::nullopt;
  const StoredListOp* list = op.content.as_list();
  if (list == nullptr || change.id.peer == kMaxPeer) return std::nullopt;
  if (!(state.frontiers() == before)) return std::nullopt;

  // The list as the state holds it (a container not made yet is empty).
  auto held = state.store().get_container(op.container);
  if (!held.ok()) return std::nullopt;
  uint64_t len = 0;
  if (*held != nullptr) {
    auto as_list = (*held)->as_list();
    if (!as_list.ok()) return std::nullopt;
    len = (*as_list)->len();
  }

  LinearListStep step{&op, IdFull{change.id.peer, change.lamport, op.counter}, false, 0, 0, DiffMode::Linear};
  if (const StoredListOp::Insert* ins = list->get<StoredListOp::Insert>()) {
    uint32_t n = ins->slice.len();
    if (n == 0 || ins->slice.start >= SliceRange::kUnknownStart || ins->pos > len) return std::nullopt;
    if (!holdable_run(op.counter, n) || static_cast<uint64_t>(change.lamport) + n > (uint64_t{1} << 32) ||
        int64_t{Tracker::kUnknownLen} + n > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    // A child container would be brought into view: the calculator's.
    if (!oplog.arena.values_are_scalars(ins->slice.start, ins->slice.end)) return std::nullopt;
    step.inserts = true;
    step.pos = ins->pos;
    step.len = n;
  } else if (const StoredListOp::Delete* del = list->get<StoredListOp::Delete>()) {
    uint64_t n = del->span.atom_len();
    int64_t pos = del->span.start();
    if (n == 0 || pos < 0 || static_cast<uint64_t>(pos) > len || n > len - static_cast<uint64_t>(pos)) {
      return std::nullopt;
    }
    if (del->id_start.peer == kMaxPeer || !holdable_run(op.counter, n) || !holdable_run(del->id_start.counter, n)) {
      return std::nullopt;
    }
    step.pos = static_cast<uint64_t>(pos);
    step.len = n;
  } else {
    return std::nullopt;
  }

  // The calculator's walk must start at `before`; its mode is the one the
  // op log and the calculator would give this walk: a version that only
  // adds is an import, and one whose new op is newer than all of `before`
  // an import of greater updates.
  // The one head's own peer continuing it from there: whether the graph
  // took the change into the head's node or into a node of its own that
  // depends on it, the walk from `before` is linear.
  std::optional<ID> head = before.as_single(), next = after.as_single();
  DiffMode mode = DiffMode::Linear;
  if (!(head && next && head->peer == change.id.peer && next->peer == change.id.peer)) {
    auto [common, found] = find_common_ancestor(oplog.dag, before, after);
    if (!(common == before)) return std::nullopt;
    mode = found;
  }
  if (mode == DiffMode::Checkout) mode = DiffMode::Import;
  if (mode == DiffMode::Import && change.lamport >= oplog.dag.frontiers_to_next_lamport(before)) {
    mode = DiffMode::ImportGreaterUpdates;
  }

  step.mode = mode;
  return step;
}

std::optional<std::pair<StateDiffBatch, DiffMode>> linear_list_batch(const OpLog& oplog, DocState& state,
                                                                     const ImportJournal& journal,
                                                                     const Frontiers& before, const Frontiers& after,
                                                                     std::string_view origin) {
  std::optional<LinearListStep> step = linear_list_step(oplog, state, journal, before, after);
  if (!step) return std::nullopt;
  Delta delta;
  delta.reserve(2);  // a retain, then the insert or the delete
  if (step->pos > 0) delta.push(SeqDeltaItem::retain(step->pos));
  if (step->inserts) {
    const SliceRange& slice = step->op->content.as_list()->get<StoredListOp::Insert>()->slice;
    delta.push(SeqDeltaItem::insert(SliceWithId{SliceRange{slice.start, slice.end}, std::nullopt, step->id}));
  } else {
    delta.push(SeqDeltaItem::del(step->len));
  }
  std::vector<ContainerDiffEntry> entries;
  entries.push_back(ContainerDiffEntry{step->op->container, false, StateDiff(std::move(delta)), DiffMode::Checkout});
  return std::make_pair(batch_from_calc(std::move(entries), after, InternalString(origin), EventTrigger::Import),
                        step->mode);
}

}  // namespace kelp
