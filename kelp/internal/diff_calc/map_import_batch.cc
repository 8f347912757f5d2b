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
    if (start < end) spans.emplace_back(peer, start, end);
  }
  return map_import_batch(oplog, spans, others);
}

Result<std::optional<StateDiffBatch>> map_import_batch(const OpLog& oplog, std::span<const IdSpan> spans,
                                                       std::vector<ContainerIdx>* others) {
  // Each container's writes, in order of first appearance, and where each
  // container's are.
  std::vector<std::pair<ContainerIdx, MapDelta>> deltas;
  static_assert(std::is_nothrow_move_constructible_v<MapDelta>, "growing `deltas` must not copy");
  FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash> place;
  FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash> other_place;
  for (const IdSpan& span : spans) {
    PeerID peer = span.peer;
    Counter start = span.counter.start;
    Counter end = span.counter.end;
    KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, oplog.iter_changes_in_span(span));
    for (const ChangeInBlock& c : changes) {
      const Change& change = c.change();
      for (const Op& op : change.ops) {
        if (op.ctr_end() <= start || op.counter >= end) continue;
        ContainerType kind = op.container.get_type();
        if (kind.kind == ContainerType::Unknown) continue;
        const MapOpContent* set = op.content.as_map();
        if (kind.kind != ContainerType::Map || !set) {
          if (!others) return std::optional<StateDiffBatch>();
          if (other_place.try_emplace(op.container, 0).second) others->push_back(op.container);
          continue;
        }
        MapValue entry{set->value, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), peer};
        auto [at, fresh] = place.try_emplace(op.container, static_cast<uint32_t>(deltas.size()));
        if (fresh) deltas.emplace_back(op.container, MapDelta());
        auto [slot, inserted] = deltas[*at].second.updated.try_emplace(set->key, entry);
        if (!inserted && (!slot->second || entry.wins_over(*slot->second))) slot->second = std::move(entry);
      }
    }
  }
  StateDiffBatch batch;
  batch.trigger = EventTrigger::Import;
  batch.diffs.reserve(deltas.size());
  for (auto& [idx, delta] : deltas) {
    batch.diffs.push_back(ContainerStateDiff{StateDiff(std::move(delta)), idx, false, DiffMode::Import});
  }
  return std::optional<StateDiffBatch>(std::move(batch));
}

}  // namespace kelp
