#include "kelp/internal/diff/map_delta.h"

#include <utility>

namespace kelp {

MapDelta MapDelta::compose(MapDelta a, MapDelta b) {
  for (auto& [key, bv] : b.updated) {
    auto it = a.updated.find(key);
    if (it == a.updated.end()) {
      a.updated.emplace(key, std::move(bv));
      continue;
    }
    if (!bv) continue;
    if (!it->second || bv->wins_over(*it->second)) it->second = std::move(bv);
  }
  return a;
}

}  // namespace kelp
