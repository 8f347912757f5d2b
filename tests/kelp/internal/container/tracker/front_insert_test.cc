// The shortcuts a kept tracker takes: an insert at the front recorded
// without checking the tracker out to its version (insert_at_front), and a
// checkout that moves a few peers alone (checkout_peers). Each must leave
// the tracker as the plain insert after a checkout, and the whole checkout,
// do.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "kelp/internal/container/tracker/tracker.h"
#include "tests/kelp/internal/container/tracker/test_tracker.h"

namespace kelp::front_insert_test {
namespace {

// Peers that edit one list, most often at its front, now and then taking in
// what another one has; `fresh` of them insert at the front before they
// know anything.
struct Session {
  std::vector<SimOp> ops;
  std::vector<VersionVector> versions;  // each version a peer made
};

Session front_heavy(uint64_t seed, size_t n, size_t fresh, int steps) {
  std::mt19937_64 rng(seed);
  Peers peers(n);
  for (size_t p = 0; p < fresh && p < n; ++p) peers.insert(p, 0, 1);
  for (int step = 0; step < steps; ++step) {
    size_t p = rng() % peers.size();
    size_t len = peers.visible_count(p);
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: peers.insert(p, 0, 1 + static_cast<uint32_t>(rng() % 2)); break;
      case 3: peers.insert(p, rng() % (len + 1), 1); break;
      case 4:
        if (len > 0) peers.erase(p, rng() % len, 1);
        break;
      default: peers.sync(p, (p + 1 + rng() % (peers.size() - 1)) % peers.size());
    }
  }
  Session s{peers.ops(), {}};
  for (const auto& [version, seq] : peers.history()) s.versions.push_back(version);
  return s;
}

// A front insert the tracker can take without a checkout goes in so, the
// view first moved to a random version now and then; any other op as
// feed() records it.
void feed_lazily(Tracker& t, const SimOp& op, const std::vector<VersionVector>& versions, std::mt19937_64& rng) {
  if (rng() % 3 == 0) t.checkout(versions[rng() % versions.size()], false);
  Counter recorded = t.all_vv().end_of(op.id.peer);
  if (op.is_insert && op.pos == 0 && recorded <= op.id.counter && t.current_vv().end_of(op.id.peer) == recorded) {
    ASSERT_TRUE(t.insert_at_front(op.id, op.values, op.deps).ok());
  } else {
    feed(t, op);
  }
}

TEST(FrontInsertTest, InsertsJudgedByTheirVersionGiveTheSequenceOfCheckouts) {
  struct Case {
    const char* name;
    size_t peers;
    size_t fresh;  // peers whose first insert knows nothing
    int steps;
  };
  const Case cases[] = {
      {"fresh clients only", 12, 12, 0},
      {"fresh clients, then edits and syncs", 6, 6, 60},
      {"two peers", 2, 0, 60},
      {"five peers", 5, 2, 120},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Session s = front_heavy(seed, c.peers, c.fresh, c.steps);
      std::mt19937_64 rng(seed);
      Tracker plain;
      Tracker lazy;
      for (const SimOp& op : s.ops) {
        feed(plain, op);
        feed_lazily(lazy, op, s.versions, rng);
        if (::testing::Test::HasFatalFailure()) return;
      }
      lazy.check();
      VersionVector all = version_of(s.ops);
      plain.checkout(all, false);
      lazy.checkout(all, false);
      ASSERT_EQ(visible(lazy), visible(plain));
      for (const VersionVector& v : s.versions) {
        plain.checkout(v, false);
        lazy.checkout(v, false);
        ASSERT_EQ(visible(lazy), visible(plain)) << v.debug_string();
      }
    }
  }
}

// The front insert requires a view that holds its peer's recorded ops: the
// view then takes the new run on top of them.
TEST(FrontInsertDeathTest, AViewLackingThePeersEarlierOpsIsRefused) {
  Tracker t;
  ASSERT_TRUE(t.insert_at_front(IdFull{1, 0, 0}, RichtextChunk::new_text(0, 1), VersionVector()).ok());
  t.checkout(VersionVector(), false);
  EXPECT_DEATH((void)t.insert_at_front(IdFull{1, 1, 1}, RichtextChunk::new_text(1, 2), VersionVector{{1, 1}}),
               "the view holds its peer's recorded ops");
}

TEST(FrontInsertTest, CheckoutOfAFewPeersEqualsTheWholeCheckout) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Session s = front_heavy(seed, 4, 2, 80);
    Tracker t;
    for (const SimOp& op : s.ops) feed(t, op);
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 20; ++k) {
      const VersionVector& from = s.versions[rng() % s.versions.size()];
      const VersionVector& other = s.versions[rng() % s.versions.size()];
      // `to`: `from` with the ends of a few peers taken from `other`, one
      // of them listed twice (the last end counts).
      VersionVector to = from;
      std::vector<std::pair<PeerID, Counter>> ends;
      for (const auto& [peer, end] : other) {
        if (rng() % 2 == 0) continue;
        ends.emplace_back(peer, 0);
        ends.emplace_back(peer, end);
        to.insert(peer, end);
      }
      t.checkout(to, false);
      std::vector<uint32_t> want = visible(t);

      t.checkout(from, false);
      std::vector<uint32_t> base = visible(t);
      t.checkout_peers(ends, false);
      ASSERT_EQ(visible(t), want);
      // As the target of a difference: the view stays at `from`.
      t.checkout(from, false);
      t.checkout_peers(ends, true);
      ASSERT_EQ(apply_steps(t.rope().get_diff(), base), want);
      ASSERT_EQ(visible(t), base);
      t.check();
    }
  }
}

}  // namespace
}  // namespace kelp::front_insert_test
