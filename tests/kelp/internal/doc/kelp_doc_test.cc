/*
 * Drives KelpDocImpl through its commit cycle: edits gather in an open transaction, a commit turns
 * them into a change in the oplog, and the tests read the outcome back through versions, stored
 * changes or subscriber callbacks. Documents from doc_with_peer have a fixed peer and take edits
 * straight away, while one from create() starts with auto-commit off. Op counters start at 0 for
 * each peer, which is what makes the expected ids exact. Tests that inspect stored changes take
 * the oplog guard last, after the commits they examine.
 */
#include "kelp/internal/doc/kelp_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;

TEST(KelpDocTest, TwoInsertsAndACommitMakeOneChange) {
  KelpDocImpl doc = doc_with_peer(7);
  ASSERT_TRUE(map_set(doc, "tasks", "a", KelpValue::from_i64(1)).ok());
  ASSERT_TRUE(map_set(doc, "tasks", "b", KelpValue::from_text("x")).ok());
  EXPECT_EQ(doc.get_pending_txn_len(), 2u);
  doc.commit_then_renew();
  // A version vector holds the count of ops per peer, so one past the last counter, while
  // frontiers name the last op itself: counters 0 and 1 give 2 here and ID{7, 1} below.
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{7, 2}}));
  EXPECT_EQ(doc.oplog_frontiers(), Frontiers(ID{7, 1}));
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{7, 1}));
  EXPECT_EQ(doc.len_changes(), 1u);
  // The guard holds the oplog until the test ends, so the calls on doc come first. Being declared
  // after doc, it is released before doc's destructor, which may itself commit.
  OpLogGuard og = doc.inner()->oplog.lock();
  auto c = expect_parsed((*og)->get_change_at(ID{7, 0}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->change().id, (ID{7, 0}));
  EXPECT_EQ(c->change().lamport, 0u);
  EXPECT_TRUE(c->change().deps.empty());
  EXPECT_EQ(c->change().atom_len(), 2u);
}

TEST(KelpDocTest, FreshDocument) {
  KelpDocImpl doc = KelpDocImpl::create();
  EXPECT_FALSE(doc.is_auto_commit());
  EXPECT_TRUE(doc.oplog_vv().empty());
  EXPECT_EQ(doc.get_deep_value(), KelpValue::from_map(KelpValueMap{}));
  EXPECT_EQ(doc.state_timestamp(), 0);
  // Auto-commit off: a commit hands the slot back and begins nothing.
  doc.commit();
  EXPECT_EQ(doc.get_pending_txn_len(), 0u);
  // A root id counts as present even if nothing was ever written to it. A normal id names the op
  // that created the container, and this document has no op {1, 0}.
  EXPECT_TRUE(doc.has_container(ContainerID::new_root(InternalString("never"), ContainerType::Map)));
  EXPECT_FALSE(doc.has_container(ContainerID::new_normal(ID{1, 0}, ContainerType::Map)));
  doc.start_auto_commit();
  doc.start_auto_commit();  // the second finds the slot filled
  EXPECT_TRUE(doc.is_auto_commit());
}

TEST(KelpDocTest, SetPeerId) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<ID> told;
  Subscription sub = doc.subscribe_peer_id_change([&](const ID& id) {
    told.push_back(id);
    return true;
  });
  // The refusal must come before any effect: the peer stays 1, and the list of notices checked at
  // the end has no entry for this call.
  EXPECT_EQ(doc.set_peer_id(kMaxPeer).error().kind(), KelpError::Kind::InvalidPeerID);
  EXPECT_EQ(doc.peer_id(), 1u);
  ASSERT_TRUE(map_set(doc, "m", "k", KelpValue::from_bool(true)).ok());
  // Pending ops are committed under the old peer; the next edit is p's.
  ASSERT_TRUE(doc.set_peer_id(5).ok());
  ASSERT_TRUE(map_set(doc, "m", "k", KelpValue::from_bool(false)).ok());
  doc.commit();
  // One op each: the first edit was committed as {1, 0} by set_peer_id, the second as {5, 0} by
  // the explicit commit.
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{1, 1}, {5, 1}}));
  ASSERT_TRUE(doc.set_peer_id(1).ok());
  // Each notice carries the counter the new peer will write next: 0 for peer 5, which had no ops
  // yet, and 1 for peer 1, which already owns op 0.
  EXPECT_EQ(told, (std::vector<ID>{ID{5, 0}, ID{1, 1}}));

  KelpDocImpl manual = KelpDocImpl::create();
  // With auto-commit off, the caller owns this transaction through t. It is still open when
  // set_peer_id runs, which then fails rather than committing it.
  auto t = manual.begin_transaction("");
  ASSERT_TRUE(t.ok());
  auto r = manual.set_peer_id(3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::TransactionError);
  // The test never chose this document's peer, so it can only check that the refused one was not
  // taken.
  EXPECT_NE(manual.peer_id(), 3u);
}

TEST(KelpDocTest, FirstCommitNoticeNamesTheTransactionsPeer) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<PeerID> told;
  Subscription sub = doc.subscribe_first_commit_from_peer([&](const NewPeerNotice& n) {
    told.push_back(n.peer);
    return true;
  });
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  // The peer changes before the transaction of peer 1 commits.
  ASSERT_TRUE(doc.set_peer_id(2).ok());
  ASSERT_TRUE(map_set(doc, "m", "b", KelpValue::from_i64(2)).ok());
  doc.commit();
  ASSERT_TRUE(map_set(doc, "m", "c", KelpValue::from_i64(3)).ok());
  doc.commit();  // peer 2 is known by now
  // Three commits with ops give two notices, since the last one comes from a peer that already has
  // a change.
  EXPECT_EQ(told, (std::vector<PeerID>{1, 2}));
}

TEST(KelpDocTest, CommitCarriesAnEmptyTransactionsSettings) {
  KelpDocImpl doc = doc_with_peer(1);
  doc.set_next_commit_message("carried");
  doc.commit();  // no op: the message passes to the next transaction
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  doc.commit();
  doc.set_next_commit_message("dropped");
  // Unlike commit above, commit_then_renew on an empty transaction discards its settings, so the
  // edit that follows is committed without a message.
  doc.commit_then_renew();  // no op, and nothing carried
  ASSERT_TRUE(map_set(doc, "m", "b", KelpValue::from_i64(1)).ok());
  doc.commit();
  OpLogGuard og = doc.inner()->oplog.lock();
  auto first = expect_parsed((*og)->get_change_at(ID{1, 0}));
  auto second = expect_parsed((*og)->get_change_at(ID{1, 1}));
  ASSERT_TRUE(first && second);
  // Checked before the dereference below, as a change may have no message.
  ASSERT_TRUE(first->change().commit_msg);
  EXPECT_EQ(*first->change().commit_msg, "carried");
  EXPECT_FALSE(second->change().commit_msg);
}

// A commit with ops opens the next transaction at the new version, with
// none of the settings of the one it committed.
TEST(KelpDocTest, ACommitRenewsItsTransactionAsAFreshOne) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  doc.set_next_commit_message("first");
  doc.commit();
  EXPECT_EQ(doc.get_pending_txn_len(), 0u);
  ASSERT_TRUE(map_set(doc, "m", "b", KelpValue::from_i64(2)).ok());
  ASSERT_TRUE(map_set(doc, "m", "c", KelpValue::from_i64(3)).ok());
  doc.commit();
  // One op in the first commit and two in the second use counters 0, 1 and 2, so the last op is
  // {1, 2}.
  EXPECT_EQ(doc.oplog_frontiers(), Frontiers(ID{1, 2}));
  EXPECT_EQ(doc.state_frontiers(), Frontiers(ID{1, 2}));
  OpLogGuard og = doc.inner()->oplog.lock();
  auto first = expect_parsed((*og)->get_change_at(ID{1, 0}));
  auto second = expect_parsed((*og)->get_change_at(ID{1, 1}));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->change().commit_msg);
  EXPECT_EQ(*first->change().commit_msg, "first");
  // Starting at {1, 1} rather than {1, 0} shows that the second commit made its own change. Its
  // lamport is 1 because the change before it had lamport 0 and one op, and it depends on that op.
  EXPECT_EQ(second->change().id, (ID{1, 1}));
  EXPECT_EQ(second->change().lamport, 1u);
  EXPECT_EQ(second->change().deps, Frontiers(ID{1, 0}));
  EXPECT_EQ(second->change().atom_len(), 2u);
  EXPECT_FALSE(second->change().commit_msg);
}

TEST(KelpDocTest, UpdatesExportKeepsTheOpenTransactionsSettings) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  doc.commit();
  doc.set_next_commit_message("kept");
  doc.set_next_commit_origin("here");
  // The open transaction has settings but no ops at this point. Two exports in a row must give
  // equal bytes and leave both settings in place for the edit made afterwards.
  std::vector<uint8_t> before = testing::export_ok(doc, ExportMode::updates(VersionVector()));
  EXPECT_EQ(testing::export_ok(doc, ExportMode::updates(VersionVector())), before);
  std::string origin;
  Subscription sub = doc.subscribe_pre_commit([&](const PreCommitPayload& p) {
    origin = p.origin;
    return true;
  });
  ASSERT_TRUE(map_set(doc, "m", "b", KelpValue::from_i64(2)).ok());
  doc.commit();
  // The origin is observed through the pre-commit payload, the message through the stored change.
  EXPECT_EQ(origin, "here");
  OpLogGuard og = doc.inner()->oplog.lock();
  auto c = expect_parsed((*og)->get_change_at(ID{1, 1}));
  ASSERT_TRUE(c && c->change().commit_msg);
  EXPECT_EQ(*c->change().commit_msg, "kept");
}

TEST(KelpDocTest, PreCommitHookSetsTheMessage) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<std::string> origins;
  // The hook runs during commit, before the change is stored, so what it sets through the modifier
  // ends up in the change. No message is set elsewhere in this test, so the one found below can
  // only come from here.
  Subscription sub = doc.subscribe_pre_commit([&](const PreCommitPayload& p) {
    origins.push_back(p.origin);
    EXPECT_EQ(p.change_meta.len, 1u);
    p.modifier->set_message("from hook");
    p.modifier->set_timestamp(0);
    return true;
  });
  doc.set_next_commit_origin("tool");
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  doc.commit();
  EXPECT_EQ(origins, (std::vector<std::string>{"tool"}));
  OpLogGuard og = doc.inner()->oplog.lock();
  auto c = expect_parsed((*og)->get_change_at(ID{1, 0}));
  ASSERT_TRUE(c && c->change().commit_msg);
  EXPECT_EQ(*c->change().commit_msg, "from hook");
}

TEST(KelpDocTest, LocalUpdateCarriesTheCommit) {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<std::vector<uint8_t>> blobs;
  Subscription sub = doc.subscribe_local_update([&](const std::vector<uint8_t>& b) {
    blobs.push_back(b);
    return true;
  });
  doc.commit();  // nothing recorded: nothing emitted
  ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
  doc.commit();
  // Fatal on mismatch because the lines below index blobs[0]. The count of one also confirms that
  // the empty commit emitted nothing.
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(std::string(blobs[0].begin(), blobs[0].begin() + 4), "kelp");
  EXPECT_EQ(blobs[0][20], 0);
  EXPECT_EQ(blobs[0][21], 4);
  KelpDocImpl other = KelpDocImpl::new_public();
  // The blob has to be complete in itself: a document with no history imports it and reaches the
  // same value.
  ASSERT_TRUE(other.import(blobs[0]).ok());
  EXPECT_EQ(other.get_deep_value(), doc.get_deep_value());
}

TEST(KelpDocTest, DroppingTheLastHandleCommits) {
  std::vector<std::vector<uint8_t>> blobs;
  // Declared outside the block, so the subscription is still active when the last handle goes and
  // its commit emits the update. The blobs come before it and outlive it as well.
  Subscription sub;
  {
    KelpDocImpl doc = doc_with_peer(1);
    sub = doc.subscribe_local_update([&](const std::vector<uint8_t>& b) {
      blobs.push_back(b);
      return true;
    });
    ASSERT_TRUE(map_set(doc, "m", "a", KelpValue::from_i64(1)).ok());
    { KelpDocImpl copy = doc; }  // one of two handles: nothing committed
    EXPECT_TRUE(blobs.empty());
  }
  EXPECT_EQ(blobs.size(), 1u);
}

TEST(KelpDocTest, SlotProbeSeesTheCallersOwnLock) {
  KelpDocImpl doc = doc_with_peer(1);
  EXPECT_FALSE(doc.inner()->txn.is_locked());
  {
    TxnSlotGuard g = doc.inner()->txn.lock();
    // The probe has to report the lock rather than wait for it, since this thread would be waiting
    // for its own guard.
    EXPECT_TRUE(doc.inner()->txn.is_locked());  // held by this very thread
  }
  EXPECT_FALSE(doc.inner()->txn.is_locked());
}

TEST(KelpDocTest, EditOfAnotherDocumentIsRefused) {
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  // The container is registered with a, so the index suits a's transaction. The mismatch under
  // test is the last argument of apply_local_op, which passes b as the document.
  ContainerIdx idx = a.arena().register_container(ContainerID::new_root(InternalString("m"), ContainerType::Map));
  auto r = a.with_txn([&](Transaction& t) {
    return t.apply_local_op(idx, MapOpContent{InternalString("k"), KelpValue::from_bool(true)},
                            EventHint{EventHint::Map{InternalString("k"), KelpValue::from_bool(true)}}, b);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::UnmatchedContext);
  // The refused op leaves no trace in the transaction of a, so a later commit has nothing of it to
  // write.
  EXPECT_EQ(a.get_pending_txn_len(), 0u);
}

}  // namespace
}  // namespace kelp
