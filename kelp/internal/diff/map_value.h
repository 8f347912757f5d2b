// MapValue: one entry of a map state: the value (absent = deleted by the
// writing operation, kept as a tombstone) with the Lamport time and peer of
// the operation that wrote it. Entries order by (lamp, peer), both unsigned;
// the larger one wins a concurrent write. The payload plays no part.
#ifndef KELP_INTERNAL_DIFF_MAP_VALUE_H_
#define KELP_INTERNAL_DIFF_MAP_VALUE_H_

#include <compare>
#include <optional>

#include "kelp/common/id.h"
#include "kelp/common/value.h"

namespace kelp {

struct MapValue {
  std::optional<KelpValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;

  IdLp idlp() const { return IdLp{peer, lamp}; }
  // The last-writer order: true when this entry beats `o`.
  bool wins_over(const MapValue& o) const {
    if (lamp != o.lamp) return lamp > o.lamp;
    return peer > o.peer;
  }
  friend bool operator==(const MapValue& a, const MapValue& b) {
    return a.lamp == b.lamp && a.peer == b.peer && a.value == b.value;
  }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_MAP_VALUE_H_
