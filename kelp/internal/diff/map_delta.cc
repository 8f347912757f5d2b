/*
 * Folds the later delta into the earlier one, real changes before id-only ones, so that each key
 * ends up in just one of the two maps.
 */
#include "kelp/internal/diff/map_delta.h"

#include <utility>

namespace kelp {

MapDelta MapDelta::compose(MapDelta a, MapDelta b) {
  for (auto& [key, bv] : b.updated) {
    auto it = a.updated.find(key);
    if (it == a.updated.end()) {
      auto only = a.id_only.find(key);
      if (only == a.id_only.end()) {
        a.updated.emplace(key, std::move(bv));
        continue;
      }
      // A real change after an id-only one: a real change.
      it = a.updated.emplace(key, std::move(only->second)).first;
      a.id_only.erase(only);
    }
    // Comes after the promotion above: a marker in b still turns an id-only key into a real
    // change, with a's entry kept.
    if (!bv) continue;
    if (!it->second || bv->wins_over(*it->second)) it->second = std::move(bv);
  }
  for (auto& [key, bv] : b.id_only) {
    auto it = a.updated.find(key);
    if (it != a.updated.end()) {
      if (!it->second || bv.wins_over(*it->second)) it->second = std::move(bv);
      continue;
    }
    auto [only, fresh] = a.id_only.try_emplace(key, bv);
    if (!fresh && bv.wins_over(only->second)) only->second = std::move(bv);
  }
  return a;
}

}  // namespace kelp
