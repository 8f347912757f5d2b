#include "kelp/internal/diff_calc/map_diff_calculator.h"

#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/diff_calc/history_cache.h"

namespace kelp {

void MapDiffCalculator::start(DiffMode mode) {
  accumulated_.clear();
  mode_ = mode;
}

void MapDiffCalculator::record_op(const Op& op, PeerID peer, Lamport lamport) {
  if (mode_ == DiffMode::Checkout) return;
  const MapOpContent* set = op.content.as_map();
  if (!set) fatal("called `Option::unwrap()` on a `None` value");
  auto it = accumulated_.find(set->key);
  if (it != accumulated_.end() && it->second) {
    const MapValue& old = *it->second;
    if (old.lamp > lamport || (old.lamp == lamport && old.peer > peer)) return;
  }
  accumulated_.insert_or_assign(set->key, MapValue{set->value, lamport, peer});
}

std::pair<MapDeltaUpdates, DiffMode> MapDiffCalculator::compute_diff(
    SharedHistoryCache& history, const VersionVector& from_vv, const VersionVector& to_vv,
    const std::function<void(const ContainerID&)>& on_new_container) {
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    DiffMode was = mode_;
    MapDeltaUpdates out = std::move(accumulated_);
    accumulated_ = MapDeltaUpdates();
    mode_ = DiffMode::Checkout;
    return {std::move(out), was};
  }
  HistoryCacheGuard cache = history.lock();
  cache->ensure_built();
  std::vector<std::pair<InternalString, std::optional<MapValue>>> changed;
  if (mode_ == DiffMode::Import) {
    // Every op that tells the two versions apart was replayed and recorded,
    // so only the recorded keys can differ: asking those keys alone gives
    // the full comparison's answer at the cost of the import, not of the
    // map's whole history.
    for (const auto& [key, _] : accumulated_) {
      auto old = cache->map_key_value_at(container_idx_, key, from_vv);
      auto n = cache->map_key_value_at(container_idx_, key, to_vv);
      if (!n) {
        if (old) changed.emplace_back(key, std::nullopt);
        continue;
      }
      if (old && old->value.has_value() == n->value.has_value() && (!old->value || *old->value == *n->value)) continue;
      changed.emplace_back(key, std::move(n));
    }
    return {finish_changed(std::move(changed), on_new_container), DiffMode::Checkout};
  }
  auto old_map = cache->map_value_at(container_idx_, from_vv);
  auto new_map = cache->map_value_at(container_idx_, to_vv);
  for (auto& [key, old] : old_map) {
    auto it = new_map.find(key);
    if (it == new_map.end()) {
      changed.emplace_back(key, std::nullopt);
      continue;
    }
    MapValue n = std::move(it->second);
    new_map.erase(it);
    if (old.value.has_value() == n.value.has_value() && (!old.value || *old.value == *n.value)) continue;
    changed.emplace_back(key, std::move(n));
  }
  for (auto& [key, n] : new_map) changed.emplace_back(key, std::move(n));
  return {finish_changed(std::move(changed), on_new_container), DiffMode::Checkout};
}

MapDeltaUpdates MapDiffCalculator::finish_changed(
    std::vector<std::pair<InternalString, std::optional<MapValue>>> changed,
    const std::function<void(const ContainerID&)>& on_new_container) {
  MapDeltaUpdates updated;
  updated.reserve(changed.size());
  for (auto& [key, entry] : changed) {
    if (entry && entry->value && entry->value->is_container()) on_new_container(entry->value->as_container());
    updated.insert_or_assign(std::move(key), std::move(entry));
  }
  return updated;
}

}  // namespace kelp
