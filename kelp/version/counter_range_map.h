// CounterRangeMap: per peer, one stretch [start, end) of counters that may
// start anywhere (a VersionVector always starts at 0). Answers whether ids,
// spans, or everything between two versions fall inside the stretches.
#ifndef KELP_VERSION_COUNTER_RANGE_MAP_H_
#define KELP_VERSION_COUNTER_RANGE_MAP_H_

#include <optional>
#include <unordered_map>
#include <utility>

#include "kelp/common/id.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class CounterRangeMap {
 public:
  using Range = std::pair<Counter, Counter>;  // [start, end)
  using Map = std::unordered_map<PeerID, Range, PeerHash>;

  // (0, end) for every peer of vv, entries of 0 included.
  static CounterRangeMap from_vv(const VersionVector& vv);

  // Sets the peer's range, replacing any earlier one.
  void insert(PeerID peer, Counter start, Counter end) { map_[peer] = Range{start, end}; }
  std::optional<Range> get(PeerID peer) const;
  // Removes every entry; keeps the table's capacity.
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  bool contains_id(ID id) const;
  // start <= span min and span max <= end.
  bool contains_id_span(const IdSpan& span) const;
  // start < span max and span min < end (touching ranges do not overlap).
  bool has_overlap_with(const IdSpan& span) const;
  // Widens (or inserts) the peer's range to cover the span.
  void extend_to_include_span(const IdSpan& span);
  // Whether the ranges cover every atom in exactly one of a and b, plus the
  // atom just before each such stretch (the one it builds on).
  bool contains_ops_between(const VersionVector& a, const VersionVector& b) const;

 private:
  Map map_;
};

}  // namespace kelp

#endif  // KELP_VERSION_COUNTER_RANGE_MAP_H_
