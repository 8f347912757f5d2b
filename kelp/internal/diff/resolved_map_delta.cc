/*
 * Builds deltas from map entries, registering child containers on the way, and combines such
 * deltas by three different rules.
 */
#include "kelp/internal/diff/resolved_map_delta.h"

#include <utility>

namespace kelp {

ResolvedMapDelta ResolvedMapDelta::compose(const ResolvedMapDelta& a, ResolvedMapDelta b) {
  ResolvedMapDelta out = a;
  for (auto& [key, bv] : b.updated) {
    auto it = out.updated.find(key);
    if (it == out.updated.end()) {
      out.updated.emplace(key, std::move(bv));
    } else if (bv.beats(it->second)) {
      it->second = std::move(bv);
    }
  }
  return out;
}

// Unlike compose, this does not weigh the entries: a key in later replaces the present one
// whatever its idlp.
void ResolvedMapDelta::extend(const ResolvedMapDelta& later) {
  for (const auto& [key, v] : later.updated) updated.insert_or_assign(key, v);
}

void ResolvedMapDelta::transform(ResolvedMapDelta& a, const ResolvedMapDelta& b, bool left_prior) {
  // When b has priority, a loses the keys b also changed, so applying a after b cannot overwrite
  // them.
  if (left_prior) return;
  for (const auto& [key, _] : b.updated) a.updated.erase(key);
}

ResolvedValue resolve_value(KelpValue v, const SharedArena& arena) {
  if (v.is_container()) {
    ContainerID id = v.as_container();
    ContainerIdx idx = arena.register_container(id);
    return ResolvedChild{std::move(id), idx};
  }
  return v;
}

void map_delta_resolve(std::map<InternalString, MapValue> entries, const SharedArena& arena, ResolvedMapDelta& out) {
  for (auto& [key, mv] : entries) {
    ResolvedMapValue r;
    // A deleted entry leaves r.value as constructed but still gets its idlp, so the deletion keeps
    // its writer.
    if (mv.value) r.value = resolve_value(std::move(*mv.value), arena);
    r.idlp = mv.idlp();
    out.updated.insert_or_assign(key, std::move(r));
  }
}

}  // namespace kelp
