// Concurrent edits merged by the tracker: every replay order gives one
// sequence, concurrent runs stay whole, and checkouts and differences agree
// with what each peer saw.
//
// KELP_TRACKER_ROUNDS (default 12) sets the number of random sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "tests/kelp/internal/container/tracker/test_tracker.h"

namespace kelp {
namespace {

size_t rounds() {
  const char* v = std::getenv("KELP_TRACKER_ROUNDS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 12;
}

SimOp insert_op(PeerID peer, Counter counter, Lamport lamport, VersionVector deps, uint64_t pos, uint32_t first,
                uint32_t n) {
  SimOp op;
  op.id = IdFull{peer, lamport, counter};
  op.deps = std::move(deps);
  op.pos = pos;
  op.values = RichtextChunk::new_text(first, first + n);
  return op;
}

std::vector<uint32_t> replay(const std::vector<SimOp>& ops) {
  Tracker t;
  for (const SimOp& op : ops) feed(t, op);
  t.checkout(version_of(ops), false);
  t.check();
  return visible(t);
}

TEST(TrackerConvergenceTest, ThreeConcurrentInsertsAtOnePlace) {
  SimOp base = insert_op(9, 0, 0, {}, 0, 0, 4);
  VersionVector after_base{{9, 4}};
  // Peers 3, 1 and 2 insert two values each between the same neighbours.
  std::vector<SimOp> concurrent = {insert_op(3, 0, 4, after_base, 2, 10, 2), insert_op(1, 0, 4, after_base, 2, 20, 2),
                                   insert_op(2, 0, 4, after_base, 2, 30, 2)};
  const std::vector<uint32_t> want = {0, 1, 20, 21, 30, 31, 10, 11, 2, 3};
  std::vector<size_t> order = {0, 1, 2};
  do {
    std::vector<SimOp> ops = {base};
    for (size_t i : order) ops.push_back(concurrent[i]);
    EXPECT_EQ(replay(ops), want) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

// Two peers type a run each, one value per op, at the same place: after
// merging, each run is whole, in every order of arrival.
TEST(TrackerConvergenceTest, ConcurrentRunsNeverInterleave) {
  constexpr Counter kTyped = 6;
  SimOp base = insert_op(9, 0, 0, {}, 0, 0, 4);
  std::vector<SimOp> a, b;
  for (Counter k = 0; k < kTyped; ++k) {
    a.push_back(insert_op(1, k, 4 + k, VersionVector{{9, 4}, {1, k}}, 2 + k, 100 + k, 1));
    b.push_back(insert_op(2, k, 4 + k, VersionVector{{9, 4}, {2, k}}, 2 + k, 200 + k, 1));
  }
  std::vector<uint32_t> want = {0, 1};
  for (Counter k = 0; k < kTyped; ++k) want.push_back(100 + k);
  for (Counter k = 0; k < kTyped; ++k) want.push_back(200 + k);
  want.push_back(2);
  want.push_back(3);

  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 40; ++trial) {
    // A random merge of the two typing sequences (each stays in its order).
    std::vector<SimOp> ops = {base};
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      bool take_a = j == b.size() || (i < a.size() && rng() % 2 == 0);
      ops.push_back(take_a ? a[i++] : b[j++]);
    }
    ASSERT_EQ(replay(ops), want) << "trial " << trial;
  }
}

// A random causal order of `ops`: each op after every op its version holds.
std::vector<SimOp> causal_shuffle(std::vector<SimOp> ops, std::mt19937_64& rng) {
  std::vector<SimOp> out;
  VersionVector have;
  while (!ops.empty()) {
    std::vector<size_t> ready;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (have.includes_vv(ops[i].deps) && have.end_of(ops[i].id.peer) == ops[i].id.counter) ready.push_back(i);
    }
    size_t pick = ready[rng() % ready.size()];
    have.insert_max(ops[pick].id.peer, ops[pick].id.counter + static_cast<Counter>(ops[pick].atoms()));
    out.push_back(ops[pick]);
    ops.erase(ops.begin() + static_cast<ptrdiff_t>(pick));
  }
  return out;
}

// Three peers insert, delete and exchange ops at random. They end with one
// sequence; a tracker fed every op in another causal order agrees; its
// checkouts give what each peer saw at each version, and the difference
// between any two of those versions turns the one sequence into the other.
TEST(TrackerConvergenceTest, RandomSessions) {
  for (size_t round = 0; round < rounds(); ++round) {
    std::mt19937_64 rng(100 + round);
    Peers peers(3);
    for (int step = 0; step < 80; ++step) {
      size_t p = rng() % peers.size();
      size_t len = peers.visible_count(p);
      switch (rng() % 5) {
        case 0:
        case 1: peers.insert(p, rng() % (len + 1), 1 + static_cast<uint32_t>(rng() % 3)); break;
        case 2:
        case 3:
          if (len > 0) {
            uint64_t pos = rng() % len;
            peers.erase(p, pos, 1 + rng() % std::min<uint64_t>(3, len - pos));
          }
          break;
        default: peers.sync(p, (p + 1 + rng() % (peers.size() - 1)) % peers.size());
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t p = 0; p < peers.size(); ++p) peers.sync(p, (p + 1) % peers.size());
    }
    std::vector<uint32_t> end = peers.view(0);
    for (size_t p = 1; p < peers.size(); ++p) ASSERT_EQ(peers.view(p), end) << "round " << round << " peer " << p;

    std::vector<SimOp> ops = causal_shuffle(peers.ops(), rng);
    Tracker t;
    for (const SimOp& op : ops) feed(t, op);
    t.checkout(version_of(ops), false);
    t.check();
    ASSERT_EQ(visible(t), end) << "round " << round;

    const auto& history = peers.history();
    for (const auto& [version, seq] : history) {
      t.checkout(version, false);
      ASSERT_EQ(visible(t), seq) << "round " << round << " at " << version.debug_string();
    }
    for (int k = 0; k < 30; ++k) {
      const auto& [from_vv, from_seq] = history[rng() % history.size()];
      const auto& [to_vv, to_seq] = history[rng() % history.size()];
      ASSERT_EQ(apply_steps(t.diff(from_vv, to_vv), from_seq), to_seq)
          << "round " << round << " from " << from_vv.debug_string() << " to " << to_vv.debug_string();
      ASSERT_EQ(visible(t), from_seq);
    }
    t.check();
  }
}

}  // namespace
}  // namespace kelp
