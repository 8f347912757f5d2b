/*
 * Folds new map ops into one state diff that keeps, per container and key, the write that wins.
 * The version form reduces to spans; the span form reads the changes of each span and hands every
 * op that overlaps it to a `Writes` collector, which the one-op form feeds directly. When the
 * collector turns an op down, the call ends with no batch, so a half-filled one is not returned.
 */
#include "kelp/internal/diff_calc/map_import_batch.h"

#include <type_traits>
#include <utility>

#include "kelp/common/flat_hash_map.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

Result<std::optional<StateDiffBatch>> map_import_batch(const OpLog& oplog, const VersionVector& before,
                                                       const VersionVector& after, std::vector<ContainerIdx>* others) {
  std::vector<IdSpan> spans;
  for (const auto& [peer, end] : after) {
    Counter start = before.end_of(peer);
    // With an end of 5 before and 8 after, the span is 5 to 8; a peer whose end did not move adds
    // none.
    if (start < end) spans.emplace_back(peer, start, end);
  }
  return map_import_batch(oplog, spans, others);
}

namespace {

// Each container's writes, in order of first appearance, and where each
// container's are.
class Writes {
 public:
  // Takes `op` of `peer` at Lamport time `lamport`; false when it acts on
  // another kind and `others` is null.
  bool add(const Op& op, PeerID peer, Lamport lamport, std::vector<ContainerIdx>* others) {
    ContainerType kind = op.container.get_type();
    // Tested before `others` is looked at, so an unknown kind neither stops the batch nor is
    // listed.
    if (kind.kind == ContainerType::Unknown) return true;
    const MapOpContent* set = op.content.as_map();
    if (kind.kind != ContainerType::Map || !set) {
      if (!others) return false;
      // The map serves as a set here: the 0 is not read, only whether the container was new.
      if (other_place_.try_emplace(op.container, 0).second) others->push_back(op.container);
      return true;
    }
    MapValue entry{set->value, lamport, peer};
    // The index is taken before the append below, so it names the entry that append makes. Entries
    // are not removed or reordered, which keeps the stored indices valid.
    auto [at, fresh] = place_.try_emplace(op.container, static_cast<uint32_t>(deltas_.size()));
    if (fresh) deltas_.emplace_back(op.container, MapDelta());
    auto [slot, inserted] = deltas_[*at].second.updated.try_emplace(set->key, entry);
    // A key seen before changes hands only when the new write wins, so the order in which spans
    // arrive does not matter: Lamport 5 arriving after 7 leaves 7 in place.
    if (!inserted && (!slot->second || entry.wins_over(*slot->second))) slot->second = std::move(entry);
    return true;
  }

  // Moves the deltas out, so it is to be called once, after the last add.
  StateDiffBatch take_batch() {
    StateDiffBatch batch;
    batch.trigger = EventTrigger::Import;
    batch.diffs.reserve(deltas_.size());
    for (auto& [idx, delta] : deltas_) {
      batch.diffs.push_back(ContainerStateDiff{StateDiff(std::move(delta)), idx, false, DiffMode::Import});
    }
    return batch;
  }

 private:
  std::vector<std::pair<ContainerIdx, MapDelta>> deltas_;
  static_assert(std::is_nothrow_move_constructible_v<MapDelta>, "growing `deltas_` must not copy");
  FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash> place_;
  FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash> other_place_;
};

}  // namespace

Result<std::optional<StateDiffBatch>> map_import_batch(const OpLog& oplog, std::span<const IdSpan> spans,
                                                       std::vector<ContainerIdx>* others) {
  Writes writes;
  for (const IdSpan& span : spans) {
    Counter start = span.counter.start;
    Counter end = span.counter.end;
    KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, oplog.iter_changes_in_span(span));
    for (const ChangeInBlock& c : changes) {
      const Change& change = c.change();
      for (const Op& op : change.ops) {
        // A change can reach past the span on either side, so each op is tested; one that ends at
        // `start` or begins at `end` is outside.
        if (op.ctr_end() <= start || op.counter >= end) continue;
        // Lamport times run along with counters inside a change: if it starts at counter 10 with
        // Lamport 20, its op at counter 13 has 23.
        Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
        if (!writes.add(op, span.peer, lamport, others)) return std::optional<StateDiffBatch>();
      }
    }
  }
  return std::optional<StateDiffBatch>(writes.take_batch());
}

std::optional<StateDiffBatch> map_import_batch_of_op(const Op& op, PeerID peer, Lamport lamport) {
  Writes writes;
  if (!writes.add(op, peer, lamport, nullptr)) return std::nullopt;
  return writes.take_batch();
}

}  // namespace kelp
