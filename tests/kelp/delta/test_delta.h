// List deltas of plain ints for the delta tests: short item constructors,
// applying a delta to a vector, and random deltas over a base length.
#ifndef TESTS_KELP_DELTA_TEST_DELTA_H_
#define TESTS_KELP_DELTA_TEST_DELTA_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kelp/delta/delta_rope.h"
#include "kelp/delta/list_delta.h"

namespace kelp {

using IntKind = ListDeltaKind<int>;
using Item = DeltaItem<IntKind>;
using Rope = DeltaRope<IntKind>;
using Vals = ArrayVec<int>;

inline ListDeltaMeta moved(bool m) { return ListDeltaMeta{m}; }
inline Item Ret(uint64_t n, bool from_move = false) { return Item::retain(n, moved(from_move)); }
inline Item Rep(Vals v, uint64_t del = 0, bool from_move = false) {
  return Item::replace(std::move(v), moved(from_move), del);
}
inline Item Del(uint64_t n) { return Item::deletion(n); }
inline Rope rope_of(std::vector<Item> items) { return Rope::from_items(std::move(items)); }

// The values `n` consecutive ints from `first`.
inline Vals run(int first, int n) {
  Vals v;
  for (int i = 0; i < n; ++i) v.push(first + i);
  return v;
}

// `base` after `d`. A delta that keeps or deletes beyond the base fails the
// test.
inline std::vector<int> apply_delta(const Rope& d, const std::vector<int>& base) {
  std::vector<int> out;
  size_t at = 0;
  for (const Item& e : d.tree().iter()) {
    if (const Item::Retain* r = e.as_retain()) {
      EXPECT_LE(at + r->len, base.size()) << d.debug_string();
      for (uint64_t i = 0; i < r->len && at < base.size(); ++i) out.push_back(base[at++]);
      continue;
    }
    for (int v : e.as_replace()->value) out.push_back(v);
    EXPECT_LE(at + e.as_replace()->delete_, base.size()) << d.debug_string();
    at += e.as_replace()->delete_;
  }
  for (; at < base.size(); ++at) out.push_back(base[at]);
  return out;
}

// A random delta over a base of `len` units, built by the merging appends;
// inserted values are taken from `next_value` on.
inline Rope random_delta(std::mt19937_64& rng, size_t len, int& next_value, bool with_attrs = false) {
  Rope d;
  size_t at = 0;
  int steps = static_cast<int>(rng() % 40);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 3) {
      case 0:
        if (at < len) {
          size_t n = 1 + rng() % std::min<size_t>(len - at, 6);
          d.push_retain(n, moved(with_attrs && rng() % 4 == 0));
          at += n;
        }
        break;
      case 1:
        if (at < len) {
          size_t n = 1 + rng() % std::min<size_t>(len - at, 6);
          d.push_delete(n);
          at += n;
        }
        break;
      default: {
        int n = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
          Vals v;
          v.push(next_value++);
          d.push_insert(std::move(v), moved(false));
        }
      }
    }
  }
  return d;
}

// No stored item is empty and the tree is sound.
inline void expect_sound(const Rope& d) {
  d.tree().check();
  for (const Item& e : d.tree().iter()) EXPECT_FALSE(e.is_empty()) << d.debug_string();
}

}  // namespace kelp

#endif  // TESTS_KELP_DELTA_TEST_DELTA_H_
