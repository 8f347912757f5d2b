// MapDelta: the internal difference of one map: per changed key, the entry
// it holds at the target version, or the no-entry marker (nullopt) when the
// target version holds no entry for the key at all; and apart from them the
// keys whose value is the same at both versions while the op that wrote it
// is not (a concurrent write of an equal value won). The state takes those
// too, so that a later write is weighed against the op that really won; no
// event reports them, since nothing visible changed.
#ifndef KELP_INTERNAL_DIFF_MAP_DELTA_H_
#define KELP_INTERNAL_DIFF_MAP_DELTA_H_

#include <optional>
#include <unordered_map>

#include "kelp/common/internal_string.h"
#include "kelp/internal/diff/map_value.h"

namespace kelp {

struct MapDelta {
  std::unordered_map<InternalString, std::optional<MapValue>> updated;
  // Keys of equal value whose writer changed; none of them in `updated`.
  std::unordered_map<InternalString, MapValue> id_only = {};

  bool empty() const { return updated.empty() && id_only.empty(); }

  // `a` changed to include `b`: a key only in `b` is taken as it is; a
  // no-entry marker in `b` leaves `a`'s entry; a marker in `a` yields to
  // `b`; otherwise `b` replaces only when it wins (lamp, then peer). A key
  // is id-only in the result when it is in no `updated` of either.
  static MapDelta compose(MapDelta a, MapDelta b);
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_MAP_DELTA_H_
