// CounterSpanMap: per peer one counter range [start, end); what an import
// took in or left waiting, or the target of a causal walk.
#ifndef KELP_VERSION_COUNTER_SPAN_MAP_H_
#define KELP_VERSION_COUNTER_SPAN_MAP_H_

#include <unordered_map>

#include "kelp/common/id.h"

namespace kelp {

using CounterSpanMap = std::unordered_map<PeerID, CounterRange, PeerHash>;

// Widens (or inserts) the peer's range to cover [start, end).
void extend_counter_span(CounterSpanMap& map, PeerID peer, Counter start, Counter end);

}  // namespace kelp

#endif  // KELP_VERSION_COUNTER_SPAN_MAP_H_
