#include "kelp/internal/diff_calc/map_diff_calculator.h"

#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/diff_calc/history_cache.h"

namespace kelp {

void MapDiffCalculator::start(DiffMode mode) {
  accumulated_.clear();
  mode_ = mode;
  made_after_start_ = false;
}

void MapDiffCalculator::record_op(const Op& op, PeerID peer, Lamport lamport) {
  const MapOpContent* set = op.content.as_map();
  if (!set) fatal("called `Option::unwrap()` on a `None` value");
  // A checkout needs only which keys the replay touched: the values of both
  // versions come from the history.
  if (mode_ == DiffMode::Checkout) {
    accumulated_.try_emplace(set->key, std::nullopt);
    return;
  }
  auto it = accumulated_.find(set->key);
  if (it != accumulated_.end() && it->second) {
    const MapValue& old = *it->second;
    if (old.lamp > lamport || (old.lamp == lamport && old.peer > peer)) return;
  }
  accumulated_.insert_or_assign(set->key, MapValue{set->value, lamport, peer});
}

std::vector<const InternalString*> MapDiffCalculator::touched_keys() const {
  std::vector<const InternalString*> out;
  out.reserve(accumulated_.size());
  for (const auto& [key, _] : accumulated_) out.push_back(&key);
  return out;
}

Result<std::pair<MapDelta, DiffMode>> MapDiffCalculator::compute_diff(
    SharedHistoryCache& history, const VersionVector& from_vv, const VersionVector& to_vv,
    const std::function<void(const ContainerID&)>& on_new_container) {
  using Out = std::pair<MapDelta, DiffMode>;
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    DiffMode was = mode_;
    MapDelta out{std::move(accumulated_)};
    accumulated_.clear();
    mode_ = DiffMode::Checkout;
    return Out(std::move(out), was);
  }
  if (mode_ == DiffMode::Import && made_after_start_) {
    // Nothing to compare with: each key's newest op is its entry, weighed
    // against the state's by last-writer-wins like every import's.
    std::vector<std::pair<InternalString, std::optional<MapValue>>> changed;
    changed.reserve(accumulated_.size());
    for (auto& [key, entry] : accumulated_) changed.emplace_back(key, std::move(entry));
    accumulated_.clear();
    return Out(finish_changed(std::move(changed), on_new_container), DiffMode::Import);
  }
  HistoryCacheGuard cache = history.lock();
  // Checkout and Import: every op that tells the two versions apart was
  // replayed and its key recorded, so only the recorded keys can differ:
  // asking those keys alone gives the full comparison's answer at the cost
  // of the replay, not of the map's whole history (nor of the blocks that
  // hold no op of them).
  std::vector<std::pair<InternalString, std::optional<MapValue>>> changed;
  std::unordered_map<InternalString, MapValue> id_only;
  for (const auto& [key, _] : accumulated_) {
    KELP_ASSIGN_OR_RETURN(std::optional<MapValue> old, cache->map_key_value_at(container_idx_, key, from_vv));
    KELP_ASSIGN_OR_RETURN(std::optional<MapValue> n, cache->map_key_value_at(container_idx_, key, to_vv));
    if (!n) {
      if (old) changed.emplace_back(key, std::nullopt);
      continue;
    }
    if (old && old->value.has_value() == n->value.has_value() && (!old->value || *old->value == *n->value)) {
      // The same value by another op: the state must still take that op,
      // which a later concurrent write is weighed against.
      if (old->lamp != n->lamp || old->peer != n->peer) id_only.emplace(key, std::move(*n));
      continue;
    }
    changed.emplace_back(key, std::move(n));
  }
  MapDelta out = finish_changed(std::move(changed), on_new_container);
  out.id_only = std::move(id_only);
  return Out(std::move(out), DiffMode::Checkout);
}

MapDelta MapDiffCalculator::finish_changed(std::vector<std::pair<InternalString, std::optional<MapValue>>> changed,
                                           const std::function<void(const ContainerID&)>& on_new_container) {
  MapDelta out;
  out.updated.reserve(changed.size());
  for (auto& [key, entry] : changed) {
    if (entry && entry->value && entry->value->is_container()) on_new_container(entry->value->as_container());
    out.updated.insert_or_assign(std::move(key), std::move(entry));
  }
  return out;
}

}  // namespace kelp
