/*
 * Tests how a Change holds a run of ops over consecutive counters, and how that run is measured,
 * cut, trimmed, continued and joined. Most inputs come from make_change, so expected values follow
 * from a start counter, a lamport and a list of op lengths. Offsets count atoms from the start of
 * the change, and the id and lamport at an offset are the start values plus it. A piece cut from
 * the middle depends on the atom just before it, and joining two changes looks for that same link.
 */
#include "kelp/internal/change/change.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kelp/internal/change/block_value_tables.h"

namespace kelp {
namespace {

constexpr PeerID P = 1;

ContainerIdx list_a() { return ContainerIdx::from_index_and_type(0, ContainerType::List); }
ContainerIdx list_b() { return ContainerIdx::from_index_and_type(1, ContainerType::List); }

// value_start serves as both the start of the value range and the insert position. Ops on one list
// whose counters and values run on therefore continue each other and can fold.
Op insert(Counter c, uint32_t len, ContainerIdx in, uint32_t value_start) {
  return Op(c, in,
            OpContent(StoredListOp(StoredListOp::Insert{SliceRange{value_start, value_start + len}, value_start})));
}

// A change of ops with the given lengths, alternating between two lists so
// that no two neighbours fold.
Change make_change(Counter start, Lamport lamport, const std::vector<uint32_t>& lens) {
  Change c;
  c.id = ID{P, start};
  c.lamport = lamport;
  // A dependency on another peer, so that tests can tell a kept header from the dependency on the
  // preceding atom that a cut puts in its place.
  c.deps = Frontiers(ID{2, 7});
  c.timestamp = 1000;
  c.commit_msg = make_commit_message("msg");
  Counter ctr = start;
  uint32_t value = 0;
  for (size_t i = 0; i < lens.size(); ++i) {
    c.push_op(insert(ctr, lens[i], i % 2 ? list_b() : list_a(), value));
    ctr += static_cast<Counter>(lens[i]);
    // The value index grows in step with the counter, so an op at offset n starts at value n and
    // the expected range of a cut op can be read off its offset.
    value += lens[i];
  }
  return c;
}

// Messages are compared by text, because two calls of make_change allocate separate message
// objects.
void expect_same(const Change& a, const Change& b, const std::string& what) {
  EXPECT_EQ(a.id, b.id) << what;
  EXPECT_EQ(a.lamport, b.lamport) << what;
  EXPECT_EQ(a.deps, b.deps) << what;
  EXPECT_EQ(a.timestamp, b.timestamp) << what;
  EXPECT_TRUE(same_commit_message(a.commit_msg, b.commit_msg)) << what;
  EXPECT_EQ(a.ops, b.ops) << what;
}

TEST(ChangeTest, RunEnds) {
  Change c = make_change(10, 100, {2, 3});
  EXPECT_EQ(c.atom_len(), 5u);
  EXPECT_EQ(c.ctr_end(), 15);
  EXPECT_EQ(c.last_lamport(), 104u);
  EXPECT_EQ(c.last_id(), (ID{P, 14}));
  EXPECT_EQ(c.id_span(), IdSpan(P, 10, 15));
  Change empty;
  empty.lamport = 5;
  EXPECT_EQ(empty.atom_len(), 0u);
  // An empty change has no last atom; the usual sum, 5 + 0 - 1, gives the lamport just before its
  // start.
  EXPECT_EQ(empty.last_lamport(), 4u);
}

TEST(ChangeTest, PushOpFolds) {
  Change c;
  c.id = ID{P, 0};
  EXPECT_FALSE(c.push_op(insert(0, 2, list_a(), 0)));
  // Same list, next counter and next value: the op is folded into the previous one, push_op
  // returns true and a single op of length 5 remains.
  EXPECT_TRUE(c.push_op(insert(2, 3, list_a(), 2)));
  EXPECT_TRUE(c.ops.is_inline());
  // Counter and value run on here as well, but another container prevents the fold.
  EXPECT_FALSE(c.push_op(insert(5, 1, list_b(), 5)));
  EXPECT_EQ(c.ops.size(), 2u);
  EXPECT_EQ(c.atom_len(), 6u);
}

TEST(ChangeTest, SliceFields) {
  Change c = make_change(10, 100, {2, 3, 4});
  Change whole = c.slice(0, 9);
  expect_same(whole, c, "whole");
  // Offset 2 moves the start to counter 12 and lamport 102. The piece no longer begins where the
  // change did, so its dependency becomes the atom before it, counter 11.
  Change part = c.slice(2, 5);
  EXPECT_EQ(part.id, (ID{P, 12}));
  EXPECT_EQ(part.lamport, 102u);
  EXPECT_EQ(part.deps, Frontiers(ID{P, 11}));
  EXPECT_EQ(part.commit_msg, c.commit_msg);  // shared, not copied
  ASSERT_EQ(part.ops.size(), 1u);
  EXPECT_EQ(part.ops[0], insert(12, 3, list_b(), 2));
  // A piece starting at offset 0 keeps the original dependencies. Its end at 3 falls inside the
  // second op, of which one atom at counter 12 is left.
  Change head = c.slice(0, 3);
  EXPECT_EQ(head.deps, c.deps);
  ASSERT_EQ(head.ops.size(), 2u);
  EXPECT_EQ(head.ops[1], insert(12, 1, list_b(), 2));
}

// Changes of 8 ops or more find the first op by binary search, shorter ones
// scan: both paths cut the same ops the same way.
TEST(ChangeTest, SliceAgreesWithSevenAndNineOps) {
  std::vector<uint32_t> lens = {1, 3, 2, 1, 4, 2, 3, 2, 5};
  Change nine = make_change(20, 7, lens);
  Change seven = make_change(20, 7, std::vector<uint32_t>(lens.begin(), lens.begin() + 7));
  ASSERT_EQ(nine.ops.size(), 9u);
  ASSERT_EQ(seven.ops.size(), 7u);
  // The seven shared ops hold 16 atoms. Each range within them has to give equal pieces, although
  // the two changes find the first op in different ways.
  uint64_t n = seven.atom_len();
  for (uint64_t from = 0; from < n; ++from) {
    for (uint64_t to = from + 1; to <= n; ++to) {
      Change a = seven.slice(from, to);
      Change b = nine.slice(from, to);
      expect_same(a, b, std::to_string(from) + ".." + std::to_string(to));
      EXPECT_EQ(a.atom_len(), to - from);
    }
  }
  // Slices that reach into the last two ops start from a searched op too.
  Change tail = nine.slice(n - 1, nine.atom_len());
  EXPECT_EQ(tail.ops.size(), 3u);
  EXPECT_EQ(tail.ops.front().counter, 20 + static_cast<Counter>(n) - 1);
}

TEST(ChangeDeathTest, SliceChecks) {
  Change c = make_change(0, 0, {2, 3});
  // An empty range is refused as well, so a slice holds at least one atom.
  EXPECT_DEATH(c.slice(3, 3), "assertion failed: from < to");
  EXPECT_DEATH(c.slice(0, 6), "assertion failed: to <= self.atom_len\\(\\)");
}

TEST(ChangeTest, TrimChangesBelow) {
  struct Case {
    std::vector<std::vector<uint32_t>> changes;  // op lengths per change, counters consecutive from 0
    Counter b;
    std::vector<std::pair<Counter, Counter>> expected;  // kept [start, end)
    const char* name;
  } cases[] = {
      {{{5}, {4}, {11}}, 0, {{0, 5}, {5, 9}, {9, 20}}, "counter 0 keeps every change"},
      {{{5}, {4}, {11}}, 7, {{7, 9}, {9, 20}}, "first removed, second sliced"},
      {{{5}, {4}, {11}}, 9, {{9, 20}}, "boundary removes whole changes"},
      {{{5}, {4}, {11}}, 20, {}, "everything known"},
      {{{2, 3}}, 3, {{3, 5}}, "cut inside the second op"},
  };
  for (const Case& c : cases) {
    std::vector<Change> changes;
    Counter ctr = 0;
    for (const auto& lens : c.changes) {
      // Lamport equals counter at the start of each change, so the check below can show that
      // trimming moves both by the same amount.
      changes.push_back(make_change(ctr, static_cast<Lamport>(ctr), lens));
      ctr = changes.back().ctr_end();
    }
    // The bound is the first counter to keep. With 7, the change 0..5 is dropped, 5..9 is cut to
    // 7..9 and 9..20 stays whole.
    trim_changes_below(changes, c.b);
    ASSERT_EQ(changes.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].id.counter, c.expected[i].first) << c.name;
      EXPECT_EQ(changes[i].ctr_end(), c.expected[i].second) << c.name;
      EXPECT_EQ(changes[i].ops.front().counter, c.expected[i].first) << c.name;
      EXPECT_EQ(changes[i].lamport, static_cast<Lamport>(c.expected[i].first)) << c.name;
    }
  }
  // A change covering [10, 15): b = 12 slices it, b = 15 removes it, b = 10 keeps it.
  for (auto [b, kept] : std::vector<std::pair<Counter, size_t>>{{12, 1}, {15, 0}, {10, 1}}) {
    std::vector<Change> one = {make_change(10, 0, {5})};
    trim_changes_below(one, b);
    ASSERT_EQ(one.size(), kept);
    if (kept) {
      EXPECT_EQ(one[0].id.counter, std::max<Counter>(b, 10));
    }
  }
}

TEST(BlockValueTablesTest, LendsTheDecodedTablesAndNoContainers) {
  const InternalString keys[] = {InternalString("a"), InternalString("b")};
  const PeerID peers[] = {7, 9};
  BlockValueTables tables{keys, peers};
  ASSERT_EQ(tables.keys().size(), 2u);
  EXPECT_EQ(tables.keys()[1], InternalString("b"));
  ASSERT_EQ(tables.peers().size(), 2u);
  EXPECT_EQ(tables.peers()[0], 7u);
  // These tables hold keys and peers but no containers, so asking for one ends the process instead
  // of returning an error.
  EXPECT_DEATH(tables.decode_container_id(0), "internal error: entered unreachable code");
}

TEST(ChangeTest, StoreAndContinue) {
  Change c = make_change(10, 100, {2, 3});
  std::vector<Change> stored;
  int64_t atoms = 7;
  size_t estimate = 900;
  // The five atoms are added to the running count, 7 + 5 = 12, while the size estimate is
  // replaced, not added to. The returned change starts right after the stored one and depends on
  // its last atom.
  Change next = store_and_continue(c, [&](Change&& ch) { stored.push_back(std::move(ch)); }, atoms, estimate);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(atoms, 12);
  EXPECT_EQ(estimate, 4u);
  EXPECT_EQ(next.id, (ID{P, 15}));
  EXPECT_EQ(next.lamport, 105u);
  EXPECT_EQ(next.deps, Frontiers(ID{P, 14}));
  EXPECT_EQ(next.commit_msg, c.commit_msg);
  EXPECT_TRUE(next.ops.empty());
  // Nothing to store: returned unchanged.
  Change again = store_and_continue(next, [&](Change&& ch) { stored.push_back(std::move(ch)); }, atoms, estimate);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(again.id, next.id);
}

TEST(ChangeTest, CanMergeRight) {
  Change a = make_change(0, 0, {3});
  Change b = make_change(3, 3, {2});
  b.deps = Frontiers(ID{P, 2});
  b.timestamp = a.timestamp + 10;
  b.commit_msg = make_commit_message("msg");  // equal text, another allocation
  // The change b starts where a ends, depends on a's last atom alone and has the same message. It
  // is 10 later, so an interval of 10 admits it and 9 does not.
  EXPECT_TRUE(a.can_merge_right(b, 10));
  EXPECT_FALSE(a.can_merge_right(b, 9));
  Change other_msg = b;
  other_msg.commit_msg = nullptr;
  EXPECT_FALSE(a.can_merge_right(other_msg, 10));
  Change two_deps = b;
  two_deps.deps = Frontiers{{P, 2}, {2, 0}};
  EXPECT_FALSE(a.can_merge_right(two_deps, 10));
  // Starting at 4 leaves counter 3 uncovered, so the run is broken even though the timestamps are
  // equal and the dependency names the atom just before.
  Change gap = make_change(4, 4, {2});
  gap.deps = Frontiers(ID{P, 3});
  gap.timestamp = a.timestamp;
  EXPECT_FALSE(a.can_merge_right(gap, 10));
}

TEST(ChangeTest, CanMergeRightComparesTimestampsAtTheLimits) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t prev, next, interval;
    bool merges;
  };
  // From -1 to kMax is 2^63, one more than a signed 64-bit value can hold, so a plain subtraction
  // would overflow. From 0 the distance is kMax itself and still fits.
  const Case cases[] = {
      {kMin, kMax, 0, false},     // far later: the difference does not fit 64 bits
      {kMax, kMin, 0, true},      // far earlier passes
      {kMin, kMax, kMax, false},  // one past the largest interval
      {-1, kMax, kMax, false},   {0, kMax, kMax, true}, {kMax, kMax, 0, true},
  };
  for (const Case& c : cases) {
    Change a = make_change(0, 0, {3});
    a.timestamp = c.prev;
    Change b = make_change(3, 3, {2});
    b.deps = Frontiers(ID{P, 2});
    b.timestamp = c.next;
    EXPECT_EQ(a.can_merge_right(b, c.interval), c.merges) << c.prev << " " << c.next << " " << c.interval;
  }
}

TEST(OpViewTest, ByCounterRangeAndOffsets) {
  Change c = make_change(10, 100, {2, 3});
  const Op& second = c.ops[1];  // counters [12, 15)
  // The range 13..20 is clipped to the op's 12..15, and start and end are offsets within the op,
  // hence 1 and 3. The lamport checked below belongs to the op's first atom, 100 + 2, not to the
  // start of the view.
  auto v = OpView::by_counter_range(c, 13, 20, second);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->start(), 1u);
  EXPECT_EQ(v->end(), 3u);
  EXPECT_EQ(v->lamport(), 102u);
  EXPECT_EQ(v->peer(), P);
  EXPECT_EQ(v->timestamp(), 1000);
  EXPECT_EQ(v->op(), second.slice(1, 3));
  // The range ends where the op begins; with no shared counter there is no view.
  EXPECT_FALSE(OpView::by_counter_range(c, 10, 12, second).has_value());
  OpView whole = OpView::by_change_offsets(c, 0, 5, second);
  EXPECT_TRUE(whole.is_whole());
  EXPECT_EQ(whole.op(), second);
  // by_change_offsets has no such empty result: a range that misses the op gives a view of zero
  // length.
  OpView empty = OpView::by_change_offsets(c, 0, 1, second);
  EXPECT_EQ(empty.start(), empty.end());
}

}  // namespace
}  // namespace kelp
