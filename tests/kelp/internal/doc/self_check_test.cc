// The document's slow self-check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/map_state.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/two_peer_history.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;
using testing::TwoPeerHistory;

TEST(SelfCheckTest, PassesThroughTwoHundredEditAndExchangeRounds) {
  TwoPeerHistory h(200);
  for (int round = 0; round < 200; ++round) {
    h.step();
    // True at rounds 19, 39 and so on up to 199: ten slow checks on each peer, spread over a
    // growing history.
    if (round % 20 == 19) {
      for (int p = 0; p < 2; ++p) h.peer(p).check_state_diff_calc_consistency_slow();
    }
  }
  // Both peers need the same history from here on, or the comparison of their values after the
  // loop could not hold.
  h.exchange();
  for (int p = 0; p < 2; ++p) {
    KelpDocImpl& doc = h.peer(p);
    Frontiers before = doc.state_frontiers();
    doc.check_state_diff_calc_consistency_slow();
    // The state, version and mode stay; the transaction is renewed.
    EXPECT_EQ(doc.state_frontiers(), before);
    EXPECT_FALSE(doc.is_detached());
    EXPECT_TRUE(doc.get_map("tasks").insert("after", KelpValue::from_bool(true)).ok());
  }
  EXPECT_EQ(h.peer(0).get_deep_value(), h.peer(1).get_deep_value());
  // Detached at an older version, the check compares that version.
  KelpDocImpl& doc = h.peer(0);
  ASSERT_TRUE(doc.checkout(h.versions()[50].frontiers).ok());
  doc.check_state_diff_calc_consistency_slow();
  EXPECT_TRUE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), h.versions()[50].frontiers);
}

// Four commits of one op each: k0 to k3 are written by ops (3, 0) to (3, 3), ids the tests below
// name directly.
KelpDocImpl small_doc() {
  KelpDocImpl doc = doc_with_peer(3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(map_set(doc, "m", "k" + std::to_string(i), KelpValue::from_i64(i)).ok());
    doc.commit();
  }
  return doc;
}

TEST(SelfCheckTest, AShallowDocumentEndsAttachedAtTheLatestVersion) {
  KelpDocImpl src = small_doc();
  KelpDocImpl shallow = KelpDocImpl::new_public();
  ASSERT_TRUE(shallow.import(export_ok(src, ExportMode::shallow_snapshot(Frontiers(ID{3, 1})))).ok());
  ASSERT_TRUE(shallow.is_shallow());
  EXPECT_FALSE(src.is_shallow());
  // Between the start (3, 1) and the latest op (3, 3), so the check begins detached and its end at
  // the latest version is a real move.
  ASSERT_TRUE(shallow.checkout(Frontiers(ID{3, 2})).ok());
  // A check started from inside a running check returns at once (here:
  // from the events of the check's own checkout).
  int nested = 0;
  Subscription sub =
      shallow.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent&) {
        // Counted before the nested call; without the early return, a nested check could raise
        // further events and recurse.
        ++nested;
        shallow.check_state_diff_calc_consistency_slow();
      }));
  shallow.check_state_diff_calc_consistency_slow();
  EXPECT_GT(nested, 0);
  EXPECT_FALSE(shallow.is_detached());
  EXPECT_EQ(shallow.state_frontiers(), src.oplog_frontiers());
  EXPECT_EQ(shallow.get_deep_value(), src.get_deep_value());
}

TEST(SelfCheckDeathTest, AStateChangedBehindItsBackStopsLoudly) {
  KelpDocImpl doc = small_doc();
  ContainerIdx m = doc.arena().register_container(ContainerID::new_root(InternalString("m"), ContainerType::Map));
  // Writes to the map state without recording an op: the history still gives k1 the value 1 while
  // the state shows 99. The 1 and 3 are the lamport and peer of op (3, 1), which wrote k1.
  doc.with_state([&](DocState& state) {
    auto s = state.store().get_or_create_mut(m);
    ASSERT_TRUE(s.ok());
    auto map = (*s)->as_map();
    ASSERT_TRUE(map.ok());
    (*map)->insert(InternalString("k1"), MapValue{KelpValue::from_i64(99), 1, 3});
  });
  // The statement runs in a child process, and the pattern is a regular expression, hence the
  // escaped brackets.
  EXPECT_DEATH(doc.check_state_diff_calc_consistency_slow(), "\\[self!=other\\] id: cid:root-m:Map");
}

}  // namespace
}  // namespace kelp
