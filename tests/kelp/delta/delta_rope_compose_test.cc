// Composing, transforming and mapping positions through list deltas: tables
// of cases and properties over random deltas.
//
// KELP_DELTA_ROUNDS (default 400) sets the number of random cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tests/kelp/delta/test_delta.h"

namespace kelp {
namespace {

// Text that doesn't start with a number parses as 0, and the loops over rounds() then check
// nothing.
size_t rounds() {
  const char* v = std::getenv("KELP_DELTA_ROUNDS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 400;
}

// Each value equals its index. Inserted values are numbered from 1000, so a mismatch shows whether
// an element came from the base or from a delta.
std::vector<int> base_of(size_t n) {
  std::vector<int> b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<int>(i));
  return b;
}

// compose() changes A so that it does what A and then B would do; B's positions count in A's
// output. A delete first cancels values A inserted, and only the rest reaches the base: {1,2}
// under Ret(1), Del(4) loses the 2 and keeps three deletions. Where B runs past A's end, the gap
// becomes an explicit retain: Ret(3) over one value leaves Ret(2). Items are compared one by one,
// so neighbouring deletes that stay unmerged, as in the case over several items, are part of the
// expected result.
TEST(DeltaComposeTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> a, b, result;
  };
  const Case cases[] = {
      {"into an empty delta: a copy", {}, {Ret(2), Rep(Vals{1}, 3, true)}, {Ret(2), Rep(Vals{1}, 3, true)}},
      {"a delete at the front of a retain", {Ret(5)}, {Del(3)}, {Del(3), Ret(2)}},
      {"a delete inside inserted values", {Rep(Vals{1, 2, 3})}, {Ret(1), Del(1)}, {Rep(Vals{1, 3})}},
      {"an insert at the insert's end", {Rep(Vals{1, 2})}, {Ret(2), Rep(Vals{9})}, {Rep(Vals{1, 2, 9})}},
      {"a delete beyond the end of an insert", {Rep(Vals{1, 2})}, {Ret(1), Del(4)}, {Rep(Vals{1}, 3)}},
      {"an attribute over an implicit retain", {Ret(2)}, {Ret(4, true)}, {Ret(4, true)}},
      {"an attribute inside a retain", {Ret(6)}, {Ret(2), Ret(2, true)}, {Ret(2), Ret(2, true), Ret(2)}},
      {"an attribute over values",
       {Rep(Vals{1, 2, 3})},
       {Ret(1), Ret(1, true)},
       {Rep(Vals{1}), Rep(Vals{2}, 0, true), Rep(Vals{3})}},
      {"B beyond A's end", {Rep(Vals{1})}, {Ret(3), Rep(Vals{7}), Del(2)}, {Rep(Vals{1}), Ret(2), Rep(Vals{7}, 2)}},
      {"an insert inside a retain", {Ret(4)}, {Ret(1), Rep(Vals{7})}, {Ret(1), Rep(Vals{7}), Ret(3)}},
      {"a replace inside a retain", {Ret(4)}, {Ret(1), Rep(Vals{7}, 2)}, {Ret(1), Rep(Vals{7}, 2), Ret(1)}},
      {"a delete of everything A inserted and more", {Rep(Vals{1, 2})}, {Del(5)}, {Del(3)}},
      {"a delete over several items",
       {Ret(2), Rep(Vals{1, 2}), Ret(2), Del(1), Ret(3)},
       {Ret(1), Del(6)},
       {Ret(1), Del(1), Del(2), Del(1), Del(1), Ret(2)}},
      {"a delete that empties A", {Rep(run(0, 8)), Rep(Vals{8})}, {Del(9)}, {}},
      {"a delete that empties A, then more", {Rep(run(0, 8)), Rep(Vals{8})}, {Del(11)}, {Del(2)}},
      {"an insert after a deletion", {Del(2)}, {Rep(Vals{5})}, {Rep(Vals{5}, 2)}},
  };
  for (const Case& c : cases) {
    Rope a = rope_of(c.a);
    a.compose(rope_of(c.b));
    EXPECT_EQ(a.items(), c.result) << c.name << ": " << a.debug_string();
    expect_sound(a);
  }
}

// The position counts in the delta's output. Beyond the end, the retain is first lengthened to
// reach it, so Ret(2) becomes Ret(5) before the Del(2). At the end of an insert, the deletions
// join that item.
TEST(DeltaComposeTest, DeleteRange) {
  struct Case {
    const char* name;
    std::vector<Item> a;
    uint64_t pos, len;
    std::vector<Item> result;
  };
  const Case cases[] = {
      {"beyond the end", {Ret(2)}, 5, 2, {Ret(5), Del(2)}},
      {"at the end", {Rep(Vals{1})}, 1, 3, {Rep(Vals{1}, 3)}},
      {"inside", {Ret(5)}, 1, 2, {Ret(1), Del(2), Ret(2)}},
      {"on an empty delta", {}, 0, 3, {Del(3)}},
  };
  for (const Case& c : cases) {
    Rope a = rope_of(c.a);
    a.delete_range(c.pos, c.len);
    EXPECT_EQ(a.items(), c.result) << c.name << ": " << a.debug_string();
  }
}

// apply_delta(compose(A, B)) = apply_delta(B, apply_delta(A)), for random deltas and bases.
TEST(DeltaComposeTest, ComposeAppliesBothInTurn) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937_64 rng(7);
  int next_value = 1000;
  for (size_t round = 0; round < rounds(); ++round) {
    std::vector<int> base = base_of(rng() % 30);
    Rope a = random_delta(rng, base.size(), next_value, round % 2 == 0);
    std::vector<int> mid = apply_delta(a, base);
    // B is drawn for the length of A's output, which it is applied to. The last arguments
    // alternate by 2 for A and by 3 for B, so six rounds in a row cover all four combinations.
    Rope b = random_delta(rng, mid.size(), next_value, round % 3 == 0);
    std::vector<int> want = apply_delta(b, mid);
    // A is cloned because compose() changes its target and the failure message prints the
    // original.
    Rope c = a.clone();
    c.compose(b);
    ASSERT_EQ(apply_delta(c, base), want)
        << "A " << a.debug_string() << "\nB " << b.debug_string() << "\nC " << c.debug_string();
    expect_sound(c);
    // The data length may fall short of the result, since whatever lies behind the last item is
    // retained without being written down. More would mean retaining past the end.
    ASSERT_LE(c.data_len(), want.size());
  }
}

// A chain of compositions stays equal to applying each delta in turn, and
// the rope grows past one level of the tree.
TEST(DeltaComposeTest, LongChain) {
  std::mt19937_64 rng(11);
  int next_value = 1000;
  std::vector<int> base = base_of(40);
  std::vector<int> cur = base;
  // The empty rope changes nothing, so it is the right start for accumulating.
  Rope acc;
  size_t most_leaves = 0;
  for (int i = 0; i < 60; ++i) {
    Rope d = random_delta(rng, cur.size(), next_value);
    cur = apply_delta(d, cur);
    acc.compose(d);
    // Later deltas can shrink the rope again, so the peak is kept, not the final count.
    most_leaves = std::max(most_leaves, acc.tree().leaf_count());
    ASSERT_EQ(apply_delta(acc, base), cur) << i << ": " << acc.debug_string();
    expect_sound(acc);
  }
  // More leaves than one node can hold prove that the tree got deeper. This depends on the seed
  // and the number of steps, so changing either may require more steps.
  EXPECT_GT(most_leaves, kMaxChildren);
}

// transform() rewrites A so that it can be applied after B. The flag matters for inserts at the
// same position: with A first its insert stays in front, otherwise Ret(1) steps over B's value. A
// delete must spare what B inserted, so Del(4) around one new value splits into Del(2), Ret(1),
// Del(2). What B already deleted drops out of A's lengths: Ret(3, true) shrinks to Ret(2, true).
TEST(DeltaTransformTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> a, b;
    bool left_prior;
    std::vector<Item> result;
  };
  const Case cases[] = {
      {"concurrent inserts, A first", {Rep(Vals{1})}, {Rep(Vals{2})}, true, {Rep(Vals{1})}},
      {"concurrent inserts, B first", {Rep(Vals{1})}, {Rep(Vals{2})}, false, {Ret(1), Rep(Vals{1})}},
      {"a delete partly deleted by B", {Ret(2), Del(1)}, {Del(2)}, true, {Del(1)}},
      {"a delete around B's insert", {Del(4)}, {Ret(2), Rep(Vals{9})}, true, {Del(2), Ret(1), Del(2)}},
      {"a retain with attributes over B's delete", {Ret(3, true)}, {Ret(1), Del(1)}, true, {Ret(2, true)}},
      {"nothing against anything", {}, {Rep(Vals{1}), Del(2)}, true, {}},
  };
  for (const Case& c : cases) {
    Rope a = rope_of(c.a);
    a.transform(rope_of(c.b), c.left_prior);
    EXPECT_EQ(a.items(), c.result) << c.name << ": " << a.debug_string();
  }
}

// TP1: applying B then A' gives what A then B' gives, with A' the transform
// of A against B (A first at ties) and B' the transform of B against A.
TEST(DeltaTransformTest, ConcurrentDeltasConverge) {
  std::mt19937_64 rng(5);
  int next_value = 1000;
  for (size_t round = 0; round < rounds(); ++round) {
    std::vector<int> base = base_of(rng() % 30);
    Rope a = random_delta(rng, base.size(), next_value);
    Rope b = random_delta(rng, base.size(), next_value);
    // Each side is transformed against the other's original, so both work on clones. The flags
    // must be opposite: if inserts of 1 and 2 at the same place both claimed to be first, one
    // order would give 1, 2 and the other 2, 1.
    Rope a2 = a.clone();
    a2.transform(b, true);
    Rope b2 = b.clone();
    b2.transform(a, false);
    ASSERT_EQ(apply_delta(a2, apply_delta(b, base)), apply_delta(b2, apply_delta(a, base)))
        << "A " << a.debug_string() << "\nB " << b.debug_string() << "\nA' " << a2.debug_string() << "\nB' "
        << b2.debug_string();
    expect_sound(a2);
    expect_sound(b2);
  }
}

// Inserts before the position push it back and deletions pull it forward: 9 behind two inserted
// values and one deletion becomes 9+2-1 = 10. A position inside a deletion falls to its start, so
// 4 becomes 2. after_insert decides only when the position is exactly at an insert: 3 stays 3 or
// becomes 3+2 = 5.
TEST(DeltaTransformTest, TransformPos) {
  struct Case {
    const char* name;
    std::vector<Item> d;
    uint64_t pos;
    bool after_insert;
    uint64_t result;
  };
  const Case cases[] = {
      {"at an insert, staying in front", {Ret(3), Rep(Vals{1, 2})}, 3, false, 3},
      {"at an insert, moving behind", {Ret(3), Rep(Vals{1, 2})}, 3, true, 5},
      {"inside a deletion", {Ret(2), Del(3)}, 4, false, 2},
      {"after a deletion", {Ret(2), Del(3)}, 6, false, 3},
      {"before everything", {Ret(2), Rep(Vals{1})}, 1, true, 1},
      {"beyond everything", {Rep(Vals{1, 2}), Del(1)}, 9, false, 10},
      {"an empty delta", {}, 4, true, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(rope_of(c.d).transform_pos(c.pos, c.after_insert), c.result) << c.name;
}

}  // namespace
}  // namespace kelp
