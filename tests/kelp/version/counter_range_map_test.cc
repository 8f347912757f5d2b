/*
 * Checks a map that keeps one half-open counter range [start, end) per peer: id and span queries,
 * growth by a span, and whether the map covers the operations between two versions. Spans may be
 * given in reverse, and then cover the counters from their end + 1 up to and including their
 * start.
 */
#include "kelp/version/counter_range_map.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

constexpr PeerID A = 1, B = 2;

CounterRangeMap one(PeerID peer, Counter start, Counter end) {
  CounterRangeMap m;
  m.insert(peer, start, end);
  return m;
}

TEST(CounterRangeMapTest, Queries) {
  EXPECT_TRUE(one(A, 0, 6).contains_id({A, 5}));
  EXPECT_FALSE(one(A, 0, 5).contains_id({A, 5}));
  EXPECT_FALSE(one(B, 0, 6).contains_id({A, 5}));
  EXPECT_FALSE(one(A, 0, 5).has_overlap_with(IdSpan(A, 5, 8)));
  EXPECT_TRUE(one(A, 0, 6).has_overlap_with(IdSpan(A, 5, 8)));
  EXPECT_TRUE(one(A, 2, 9).contains_id_span(IdSpan(A, 8, 1)));  // reversed: [2, 9)
  EXPECT_FALSE(one(A, 3, 9).contains_id_span(IdSpan(A, 8, 1)));
}

TEST(CounterRangeMapTest, ExtendToIncludeSpan) {
  CounterRangeMap m = one(A, 0, 6);
  m.extend_to_include_span(IdSpan(A, 9, 4));  // covers [5, 10)
  // [0, 6) joined with [5, 10) gives one range, [0, 10).
  EXPECT_EQ(m.get(A), (CounterRangeMap::Range{0, 10}));
  CounterRangeMap empty;
  empty.extend_to_include_span(IdSpan(A, 9, 4));
  EXPECT_EQ(empty.get(A), (CounterRangeMap::Range{5, 10}));
}

TEST(CounterRangeMapTest, ContainsOpsBetween) {
  // Between versions 5 and 2 lie counters 2 to 4, but the map must also hold counter 1, so [1, 5)
  // passes and [2, 5) fails. Against an empty version the demanded start becomes -1. The order of
  // the two versions does not matter.
  struct Case {
    CounterRangeMap map;
    VersionVector a, b;
    bool expected;
    const char* name;
  } cases[] = {
      {CounterRangeMap(), {{A, 3}}, {{A, 3}}, true, "same version, empty map"},
      {CounterRangeMap::from_vv({{A, 3}}), {{A, 3}}, {}, false, "demanded span starts at -1"},
      {one(A, -1, 3), {{A, 3}}, {}, true, "range from -1"},
      {one(A, 1, 5), {{A, 5}}, {{A, 2}}, true, "covers the atom before the stretch"},
      {one(A, 2, 5), {{A, 5}}, {{A, 2}}, false, "misses the atom before"},
      {one(A, 1, 5), {{A, 2}}, {{A, 5}}, true, "lower version first"},
      {one(A, 1, 4), {{A, 5}}, {{A, 2}}, false, "misses the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.map.contains_ops_between(c.a, c.b), c.expected) << c.name;
}

}  // namespace
}  // namespace kelp
