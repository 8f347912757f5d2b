/*
 * Grows a peer's range to the smallest one covering both, gaps included: [0, 3) and [5, 8) give
 * [0, 8).
 */
#include "kelp/version/counter_span_map.h"

#include <algorithm>

namespace kelp {

void extend_counter_span(CounterSpanMap& map, PeerID peer, Counter start, Counter end) {
  auto [it, inserted] = map.try_emplace(peer, CounterRange{start, end});
  if (inserted) return;
  it->second.start = std::min(it->second.start, start);
  it->second.end = std::max(it->second.end, end);
}

}  // namespace kelp
