// Fork and the settings a fork takes along.
#include <gtest/gtest.h>

#include <string>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/two_peer_history.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::map_set;
using testing::TwoPeerHistory;

// The copy of a fork that must succeed; an empty document (after a
// failure) otherwise.
KelpDocImpl forked(Result<KelpDocImpl, KelpEncodeError> r) {
  if (r.ok()) return std::move(r).value();
  // ADD_FAILURE is used because the ASSERT_ macros return void and cannot stand in a function that
  // returns a document; the test goes on and its later checks run against the empty one.
  ADD_FAILURE() << "fork failed: " << r.error().to_string();
  return KelpDocImpl::new_public();
}

// Edits made on either side after the fork stay there.
void expect_independent(KelpDocImpl& a, KelpDocImpl& b) {
  // The counter gives each call a value of its own. The first test passes the same source again
  // and again, and writing an unchanged "only_a" would leave its value equal to a_before, failing
  // the last check.
  static int64_t n = 0;
  ++n;
  KelpValue a_before = a.get_deep_value(), b_before = b.get_deep_value();
  ASSERT_TRUE(a.get_map("tasks").insert("only_a", KelpValue::from_i64(n)).ok());
  a.commit();
  // Compared before b gets its own edit, so a difference here can only come from a's commit.
  EXPECT_EQ(b.get_deep_value(), b_before);
  ASSERT_TRUE(b.get_map("tasks").insert("only_b", KelpValue::from_i64(n)).ok());
  b.commit();
  EXPECT_FALSE(a.get_map("tasks").get("only_b").has_value());
  EXPECT_NE(a.get_deep_value(), a_before);
}

TEST(ForkTest, ForkAtTheLatestAndAtAVersionEqualsTheSourceThere) {
  TwoPeerHistory h(5);
  h.run(60);
  KelpDocImpl& src = h.peer(0);
  // Uncommitted edits are committed first and belong to the copy.
  ASSERT_TRUE(src.get_map("tasks").insert("pending", KelpValue::from_bool(true)).ok());
  KelpDocImpl copy = forked(src.fork());
  EXPECT_EQ(src.get_pending_txn_len(), 0u);
  EXPECT_EQ(copy.get_deep_value(), src.get_deep_value());
  EXPECT_EQ(copy.oplog_vv(), src.oplog_vv());
  EXPECT_NE(copy.peer_id(), src.peer_id());
  EXPECT_FALSE(copy.is_detached());
  EXPECT_TRUE(copy.is_auto_commit());
  expect_independent(src, copy);
  copy.check_state_diff_calc_consistency_slow();

  // Index 17 needs at least 18 recorded versions. The source has by now committed "pending" and
  // "only_a" itself, so even the last recorded version may lie behind its latest.
  for (size_t i : {size_t{0}, size_t{17}, h.versions().size() - 1}) {
    const testing::RecordedVersion& v = h.versions()[i];
    SCOPED_TRACE(v.frontiers.debug_string());
    KelpDocImpl at = forked(src.fork_at(v.frontiers));
    EXPECT_EQ(at.oplog_frontiers(), v.frontiers);
    EXPECT_EQ(at.oplog_vv(), v.vv);
    // The source itself, moved to the same version, supplies the expected value.
    ASSERT_TRUE(src.checkout(v.frontiers).ok());
    EXPECT_EQ(at.get_deep_value(), src.get_deep_value());
    // Has to come before expect_independent, which edits the source and expects it at its latest
    // version.
    ASSERT_TRUE(src.checkout_to_latest().ok());
    EXPECT_FALSE(at.is_detached());
    expect_independent(src, at);
  }
}

TEST(ForkTest, ADetachedSourceForksAtItsStateVersion) {
  KelpDocImpl src = doc_with_peer(4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(map_set(src, "tasks", "k", KelpValue::from_i64(i)).ok());
    src.commit();
  }
  // The three commits hold one op each, counters 0 to 2 of peer 4, so this version shows k = 1
  // while the op log still holds the write of 2.
  ASSERT_TRUE(src.checkout(Frontiers(ID{4, 1})).ok());
  KelpDocImpl copy = forked(src.fork());
  // The copy's history ends where the source's state stood: the third write is left out.
  EXPECT_EQ(copy.oplog_frontiers(), Frontiers(ID{4, 1}));
  EXPECT_EQ(copy.get_deep_value(), src.get_deep_value());
  EXPECT_FALSE(copy.is_detached());
  EXPECT_TRUE(src.is_detached());
  EXPECT_EQ(src.state_frontiers(), Frontiers(ID{4, 1}));
  EXPECT_TRUE(copy.get_map("tasks").insert("k", KelpValue::from_i64(9)).ok());
}

TEST(ForkTest, TheCopyTakesTheSettingsButNotTheDeletedRootsOrHiding) {
  KelpDocImpl src = doc_with_peer(4);
  Configure settings = src.config();  // shares the document's cells
  settings.set_record_timestamp(true);
  settings.set_merge_interval(7);
  src.set_detached_editing(true);
  src.set_hide_empty_root_containers(true);
  ASSERT_TRUE(map_set(src, "gone", "k", KelpValue::from_i64(1)).ok());
  src.delete_root_container(ContainerID::new_root(InternalString("gone"), ContainerType::Map));
  // Braced lists are evaluated left to right, so fork() has committed pending edits before
  // oplog_frontiers() is read for the other two.
  for (KelpDocImpl copy : {forked(src.fork()), forked(src.fork_at(src.oplog_frontiers())),
                           forked(src.fork_at_public(src.oplog_frontiers()))}) {
    EXPECT_TRUE(copy.config().record_timestamp());
    EXPECT_EQ(copy.config().merge_interval(), 7);
    EXPECT_TRUE(copy.is_detached_editing_enabled());
    EXPECT_FALSE(copy.config().hide_empty_root_containers());
    EXPECT_FALSE(copy.config().is_deleted_root(ContainerID::new_root(InternalString("gone"), ContainerType::Map)));
    EXPECT_TRUE(copy.is_auto_commit());
  }
  // set_config alone: the target keeps its own deleted roots and hiding.
  KelpDocImpl target = KelpDocImpl::new_public();
  target.set_hide_empty_root_containers(true);
  target.set_config(KelpDocImpl::new_public().config());
  EXPECT_FALSE(target.config().record_timestamp());
  EXPECT_FALSE(target.is_detached_editing_enabled());
  EXPECT_TRUE(target.config().hide_empty_root_containers());
  // The false at the first set_config would also hold if nothing were copied; a source with the
  // setting on shows that it is carried over.
  KelpDocImpl editing = KelpDocImpl::new_public();
  editing.set_detached_editing(true);
  target.set_config(editing.config());
  EXPECT_TRUE(target.is_detached_editing_enabled());
  EXPECT_TRUE(target.config().hide_empty_root_containers());
}

}  // namespace
}  // namespace kelp
