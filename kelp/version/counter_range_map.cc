/*
 * Keeps one half-open counter range per peer and answers containment and overlap queries with a
 * single map lookup; an unknown peer contains and overlaps nothing. Comparing two versions repeats
 * that lookup for the peers whose ends differ.
 */
#include "kelp/version/counter_range_map.h"

#include <algorithm>

namespace kelp {

CounterRangeMap CounterRangeMap::from_vv(const VersionVector& vv) {
  CounterRangeMap m;
  m.map_.reserve(vv.size());
  for (const auto& [peer, end] : vv) m.map_[peer] = Range{0, end};
  return m;
}

std::optional<CounterRangeMap::Range> CounterRangeMap::get(PeerID peer) const {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool CounterRangeMap::contains_id(ID id) const {
  auto it = map_.find(id.peer);
  return it != map_.end() && it->second.first <= id.counter && id.counter < it->second.second;
}

bool CounterRangeMap::contains_id_span(const IdSpan& span) const {
  auto it = map_.find(span.peer);
  return it != map_.end() && it->second.first <= span.counter.min() && span.counter.norm_end() <= it->second.second;
}

bool CounterRangeMap::has_overlap_with(const IdSpan& span) const {
  auto it = map_.find(span.peer);
  return it != map_.end() && it->second.first < span.counter.norm_end() && span.counter.min() < it->second.second;
}

// Widening yields one enclosing range, so a gap is absorbed: [0, 3) extended by [8, 10) becomes
// [0, 10) and then reports 5 as contained.
void CounterRangeMap::extend_to_include_span(const IdSpan& span) {
  Counter lo = saturating_add(0, span.counter.min());
  Counter hi = saturating_add(0, span.counter.norm_end());
  auto [it, inserted] = map_.try_emplace(span.peer, Range{lo, hi});
  if (!inserted) {
    it->second.first = std::min(it->second.first, lo);
    it->second.second = std::max(it->second.second, hi);
  }
}

bool CounterRangeMap::contains_ops_between(const VersionVector& a, const VersionVector& b) const {
  // The demanded span starts one counter before the first atom the lower
  // version lacks, reaching the atom the missing stretch builds on.
  auto covered = [&](PeerID peer, Counter lower, Counter upper) {
    auto it = map_.find(peer);
    // With lower 5 and upper 8, the range must start at 4 or before and end at 8 or later.
    // INT32_MIN has no counter before it, so it stays as it is.
    int64_t s = lower == INT32_MIN ? lower : static_cast<int64_t>(lower) - 1;
    return it != map_.end() && it->second.first <= s && upper <= it->second.second;
  };
  for (const auto& [peer, ea] : a) {
    Counter eb = b.end_of(peer);
    if (eb < ea && !covered(peer, eb, ea)) return false;
  }
  // Each loop handles the peers where its own version is ahead, so both are needed to catch
  // differences in either direction.
  for (const auto& [peer, eb] : b) {
    Counter ea = a.end_of(peer);
    if (ea < eb && !covered(peer, ea, eb)) return false;
  }
  return true;
}

}  // namespace kelp
