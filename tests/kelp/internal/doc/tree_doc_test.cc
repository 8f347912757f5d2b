// Trees in documents: peers that move, create and delete concurrently and
// exchange changes in any order, checkouts to past versions, snapshots, and
// the refusals of imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelp/common/error.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/undo/undo_manager.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/tree_test_util.h"

namespace kelp {
namespace {

using testing::check_doc_tree;
using testing::doc_with_peer;
using testing::export_ok;
using testing::TreeMirror;

const TreeParentId kRoot = TreeParentId::root();
const TreeParentId kDeleted = TreeParentId::deleted();
TreeParentId under(TreeID t) { return TreeParentId::node_of(t); }

KelpValue tree_value(KelpDocImpl& doc) {
  Result<KelpValue> v = doc.get_tree("t").get_deep_value();
  EXPECT_TRUE(v.ok());
  return v.ok() ? std::move(v).value() : KelpValue();
}

// Brings `to` up to what `from` has.
void sync(KelpDocImpl& from, KelpDocImpl& to) {
  Result<ImportStatus> r = to.import(export_ok(from, ExportMode::updates(to.oplog_vv())));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// One random edit of the tree "t" and its node metas; refusals (a cycle, an
// index past the end) are part of the game.
void random_edit(KelpDocImpl& doc, std::mt19937& gen) {
  TreeHandler t = doc.get_tree("t");
  std::vector<TreeNodeRecord> live = *t.get_nodes_under(kRoot);
  auto any_live = [&]() { return live[gen() % live.size()].id; };
  auto any_parent = [&]() { return live.empty() || gen() % 4 == 0 ? kRoot : under(any_live()); };
  auto index_under = [&](const TreeParentId& p) { return gen() % (t.children_num(p).value_or(0) + 2); };
  int what = live.empty() ? 0 : static_cast<int>(gen() % 10);
  switch (what) {
    case 0:
    case 1: {
      TreeParentId p = any_parent();
      (void)t.create_at(p, index_under(p));
      break;
    }
    case 2:
    case 3:
    case 4: {
      TreeParentId p = any_parent();
      (void)t.move_to(any_live(), p, index_under(p));
      break;
    }
    case 5: (void)t.move_after(any_live(), any_live()); break;
    case 6: (void)t.delete_(any_live()); break;
    case 7: (void)t.move_to_end(any_live(), any_parent()); break;
    case 8: {
      Result<MapHandler> meta = t.get_meta(any_live());
      if (meta.ok()) (void)meta->insert("k" + std::to_string(gen() % 3), KelpValue::from_i64(gen() % 100));
      break;
    }
    default: {
      Result<MapHandler> meta = t.get_meta(any_live());
      if (meta.ok()) (void)meta->delete_("k" + std::to_string(gen() % 3));
      break;
    }
  }
  if (gen() % 3 == 0) doc.commit_then_renew();
}

// Three peers edit at random, exchange their changes now and then (so moves
// that would make cycles and deletes of moved subtrees meet), and end with
// equal trees: each, a document importing their updates in any order, the
// snapshot of each, and what each one's events describe.
TEST(TreeDocTest, ThreePeersConverge) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::vector<KelpDocImpl> peers;
    for (PeerID p = 1; p <= 3; ++p) peers.push_back(doc_with_peer(p));
    if (seed % 2 == 0) {
      for (KelpDocImpl& d : peers) ASSERT_TRUE(d.get_tree("t").enable_fractional_index(seed % 4 == 0 ? 2 : 0).ok());
    }
    std::vector<std::unique_ptr<TreeMirror>> mirrors;
    for (KelpDocImpl& d : peers) mirrors.push_back(std::make_unique<TreeMirror>(d));
    for (int step = 0; step < 150; ++step) {
      KelpDocImpl& d = peers[gen() % 3];
      if (gen() % 8 == 0) {
        KelpDocImpl& other = peers[gen() % 3];
        if (&other != &d) sync(other, d);
        d.commit_then_renew();
        check_doc_tree(d);
        ASSERT_EQ(mirrors[&d - &peers[0]]->deep_value().to_json_value().dump(), tree_value(d).to_json_value().dump())
            << "step " << step;
      } else {
        random_edit(d, gen);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int round = 0; round < 2; ++round) {
      for (KelpDocImpl& a : peers) {
        for (KelpDocImpl& b : peers) {
          if (&a != &b) sync(a, b);
        }
      }
    }
    KelpValue want = tree_value(peers[0]);
    for (size_t i = 0; i < peers.size(); ++i) {
      check_doc_tree(peers[i]);
      EXPECT_EQ(tree_value(peers[i]), want) << "peer " << i;
      EXPECT_EQ(mirrors[i]->deep_value(), want) << "mirror " << i;
      Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot(export_ok(peers[i], ExportMode::snapshot()));
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(tree_value(*loaded), want) << "snapshot of " << i;
      check_doc_tree(*loaded);
    }
    std::vector<std::vector<uint8_t>> blobs;
    for (KelpDocImpl& d : peers) blobs.push_back(export_ok(d, ExportMode::updates(VersionVector())));
    std::vector<int> order = {0, 1, 2};
    do {
      KelpDocImpl fresh = doc_with_peer(9);
      for (int i : order) ASSERT_TRUE(fresh.import(blobs[i]).ok());
      EXPECT_EQ(tree_value(fresh), want);
      check_doc_tree(fresh);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Every version the history passed through, checked out, equals a document
// built from the changes up to it; the events of each checkout keep a
// mirror in step.
TEST(TreeDocTest, CheckoutToEveryVersion) {
  std::mt19937 gen(7);
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  std::vector<Frontiers> versions;
  for (int step = 0; step < 120; ++step) {
    KelpDocImpl& d = gen() % 2 ? a : b;
    if (step % 10 == 9) {
      sync(a, b);
      sync(b, a);
    }
    random_edit(d, gen);
    d.commit_then_renew();
    versions.push_back(d.oplog_frontiers());
  }
  sync(a, b);
  sync(b, a);
  TreeMirror mirror(a);
  std::shuffle(versions.begin(), versions.end(), gen);
  for (const Frontiers& v : versions) {
    ASSERT_TRUE(a.checkout(v).ok());
    KelpDocImpl fresh = doc_with_peer(9);
    std::optional<VersionVector> vv;
    {
      OpLogGuard og = a.inner()->oplog.lock();
      vv = (*og)->dag.frontiers_to_vv(v);
    }
    ASSERT_TRUE(vv.has_value());
    ASSERT_TRUE(fresh.import(export_ok(b, ExportMode::updates_up_to(*vv))).ok());
    KelpValue want = tree_value(fresh);
    EXPECT_EQ(tree_value(a), want) << v.debug_string();
    EXPECT_EQ(mirror.deep_value(), want) << v.debug_string();
    check_doc_tree(a);
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_TRUE(a.checkout_to_latest().ok());
  EXPECT_EQ(tree_value(a), tree_value(b));
  EXPECT_EQ(mirror.deep_value(), tree_value(b));
}

// A tree value with the node ids left out: a replayed diff recreates nodes
// it brings back under new ids, with the same places, positions and metas.
KelpValue without_ids(const KelpValue& nodes) {
  std::vector<KelpValue> out;
  for (const KelpValue& n : nodes.as_list()) {
    KelpValueMap m = n.as_map();
    m.erase("id");
    m.erase("parent");
    KelpValue children = without_ids(m.at("children"));
    m.insert_or_assign("children", std::move(children));
    out.push_back(KelpValue::from_map(std::move(m)));
  }
  return KelpValue::from_list(std::move(out));
}

// The difference between two versions, applied as edits at the first one,
// gives the second one's tree, and a revert gives a version's tree.
TEST(TreeDocTest, DiffsBetweenVersionsReplay) {
  std::mt19937 gen(11);
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  std::vector<Frontiers> versions = {a.oplog_frontiers()};
  for (int step = 0; step < 80; ++step) {
    KelpDocImpl& d = gen() % 2 ? a : b;
    if (step % 10 == 9) {
      sync(a, b);
      sync(b, a);
    }
    random_edit(d, gen);
    d.commit_then_renew();
    versions.push_back(d.oplog_frontiers());
  }
  sync(b, a);
  auto tree_at = [&](const Frontiers& v) {
    auto fork = a.fork_at(v);
    EXPECT_TRUE(fork.ok());
    return fork.ok() ? tree_value(*fork) : KelpValue();
  };
  for (int round = 0; round < 24; ++round) {
    const Frontiers& from = versions[gen() % versions.size()];
    const Frontiers& to = versions[gen() % versions.size()];
    auto batch = a.diff(from, to);
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    auto at = a.fork_at(from);
    ASSERT_TRUE(at.ok());
    KelpDocImpl fork = std::move(at).value();
    fork.start_auto_commit();
    ContainerRemap remap;
    auto applied = fork.apply_diff(std::move(batch).value(), remap, false);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    fork.commit();
    EXPECT_EQ(without_ids(tree_value(fork)), without_ids(tree_at(to))) << "round " << round;
    check_doc_tree(fork);
    if (::testing::Test::HasFailure()) return;
  }
  TreeMirror mirror(a);
  const Frontiers& target = versions[30];
  ASSERT_TRUE(a.revert_to(target).ok());
  a.commit();
  EXPECT_EQ(without_ids(tree_value(a)), without_ids(tree_at(target)));
  EXPECT_EQ(mirror.deep_value(), tree_value(a));
  sync(a, b);
  EXPECT_EQ(tree_value(b), tree_value(a));
}

// An import whose op sorts before a local one undoes the local op and makes
// it again: the event names only what changed. A node brought back to life
// and brought back again is not reported, nor its meta map sent anew
// (whoever sums events, like the undo manager, would count it twice).
TEST(TreeDocTest, AMoveUndoneAndMadeAgainIsNoChange) {
  KelpDocImpl a = doc_with_peer(2), b = doc_with_peer(1);
  TreeHandler t = a.get_tree("t");
  TreeID p = *t.create(kRoot);
  TreeID x = *t.create(under(p));
  ASSERT_TRUE(t.get_meta(x)->insert("k", KelpValue::from_i64(1)).ok());
  a.commit_then_renew();
  sync(a, b);
  // The same Lamport time on both: the lower peer's delete comes first, and
  // the move of x out of p is made again after it.
  ASSERT_TRUE(t.move_to(x, kRoot, 1).ok());
  a.commit_then_renew();
  ASSERT_TRUE(b.get_tree("t").delete_(p).ok());
  b.commit_then_renew();
  std::vector<std::string> seen;
  Subscription sub =
      a.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
        for (const TargetDiff* d : e.diffs) seen.push_back(d->id.to_string() + " " + diff_debug_string(d->diff));
      }));
  TreeMirror mirror(a);
  sync(b, a);
  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  TreeDiff want{{{p, TreeDiffItem::Delete{kRoot, 0}}}};
  EXPECT_EQ(seen[0], "cid:root-t:Tree " + diff_debug_string(Diff(want)));
  EXPECT_EQ(mirror.deep_value(), tree_value(a));
  EXPECT_EQ(*t.children(kRoot), std::vector<TreeID>{x});
}

// Undo walks back through every tree a peer's edits made, recreated nodes
// included, and redo walks forward again.
TEST(TreeDocTest, UndoAndRedoOfTreeEdits) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    KelpDocImpl d = doc_with_peer(1);
    UndoManager undo(d);
    undo.set_merge_interval(0);
    // The shapes the edits went through. An edit that changes no shape (the
    // delete of an absent meta key) is an undo step that changes nothing.
    std::vector<KelpValue> shapes = {without_ids(tree_value(d))};
    while (shapes.size() < 40) {
      random_edit(d, gen);
      d.commit();
      KelpValue now = without_ids(tree_value(d));
      if (now != shapes.back()) shapes.push_back(std::move(now));
    }
    auto step = [&](bool back, const KelpValue& from) {
      KelpValue now = from;
      for (int tries = 0; now == from && tries < 8; ++tries) {
        Result<bool> r = back ? undo.undo() : undo.redo();
        EXPECT_TRUE(r.ok() && *r);
        now = without_ids(tree_value(d));
      }
      return now;
    };
    for (size_t i = shapes.size() - 1; i > 0; --i) {
      ASSERT_EQ(step(true, shapes[i]), shapes[i - 1]) << "undo to " << i - 1;
      check_doc_tree(d);
    }
    for (size_t i = 1; i < shapes.size(); ++i) {
      ASSERT_EQ(step(false, shapes[i - 1]), shapes[i]) << "redo to " << i;
    }
  }
}

// A thousand random moves, creates and deletes keep the tree whole.
TEST(TreeDocTest, RandomEditsKeepTheTreeConsistent) {
  std::mt19937 gen(3);
  KelpDocImpl d = doc_with_peer(1);
  TreeMirror mirror(d);
  for (int step = 0; step < 1000; ++step) {
    random_edit(d, gen);
    if (step % 50 == 0) {
      check_doc_tree(d);
      d.commit_then_renew();
      ASSERT_EQ(mirror.deep_value(), tree_value(d)) << step;
    }
  }
  check_doc_tree(d);
}

// Two peers move two nodes under each other at once: the move later in
// (lamport, peer) order has no effect, on both.
TEST(TreeDocTest, ConcurrentMovesThatWouldMakeACycle) {
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  TreeHandler ta = a.get_tree("t");
  TreeID x = *ta.create(kRoot);
  TreeID y = *ta.create(kRoot);
  sync(a, b);
  ASSERT_TRUE(ta.move_to(x, under(y), 0).ok());
  ASSERT_TRUE(b.get_tree("t").move_to(y, under(x), 0).ok());
  sync(a, b);
  sync(b, a);
  // Equal Lamport times: peer 2's move is the later one.
  EXPECT_EQ(ta.get_node_parent(y), kRoot);
  EXPECT_EQ(ta.get_node_parent(x), under(y));
  EXPECT_EQ(tree_value(a), tree_value(b));
  check_doc_tree(a);
  check_doc_tree(b);
}

// Deleting a subtree that a peer concurrently moved into: the moved node
// goes with it, and a concurrent move out of it brings only that part back.
TEST(TreeDocTest, DeleteOfAMovedSubtree) {
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  TreeHandler ta = a.get_tree("t");
  TreeID p = *ta.create(kRoot);
  TreeID c = *ta.create(under(p));
  TreeID z = *ta.create(kRoot);
  sync(a, b);
  TreeMirror ma(a), mb(b);
  ASSERT_TRUE(ta.delete_(p).ok());
  TreeHandler tb = b.get_tree("t");
  ASSERT_TRUE(tb.move_to(z, under(c), 0).ok());
  sync(a, b);
  sync(b, a);
  EXPECT_TRUE(*ta.is_node_deleted(z));
  EXPECT_EQ(tree_value(a), tree_value(b));
  EXPECT_EQ(ma.deep_value(), tree_value(a));
  EXPECT_EQ(mb.deep_value(), tree_value(b));
  ASSERT_TRUE(tb.move_to(z, kRoot, 0).ok());
  sync(b, a);
  EXPECT_FALSE(*ta.is_node_deleted(z));
  EXPECT_TRUE(*ta.is_node_deleted(c));
  EXPECT_EQ(ma.deep_value(), tree_value(a));
  EXPECT_EQ(mb.deep_value(), tree_value(b));
}

// The calculation from where every branch meets: one new op of a peer that
// knew nothing, into a long history of another.
TEST(TreeDocTest, ImportOfAFirstOpIntoALongHistory) {
  KelpDocImpl a = doc_with_peer(1);
  TreeHandler ta = a.get_tree("t");
  TreeID x = *ta.create(kRoot);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ta.create(i % 2 ? under(x) : kRoot).ok());
    a.commit_then_renew();
  }
  KelpDocImpl b = doc_with_peer(2);
  TreeID y = *b.get_tree("t").create(kRoot);
  b.commit_then_renew();
  TreeMirror ma(a);
  sync(b, a);
  EXPECT_TRUE(ta.contains(y));
  EXPECT_EQ(ta.get_node_parent(y), kRoot);
  sync(a, b);
  EXPECT_EQ(tree_value(a), tree_value(b));
  EXPECT_EQ(ma.deep_value(), tree_value(a));
  // Back before the other peer's op and forward again.
  Frontiers latest = a.oplog_frontiers();
  ASSERT_TRUE(a.checkout(Frontiers(ID{1, 100})).ok());
  EXPECT_FALSE(ta.contains(y));
  ASSERT_TRUE(a.checkout(latest).ok());
  EXPECT_TRUE(ta.contains(y));
  EXPECT_EQ(ma.deep_value(), tree_value(a));
}

// A peer's op on a node it had not seen created is refused whole.
TEST(TreeDocTest, OpsOnNodesNotSeenCreatedAreRefused) {
  KelpDocImpl a = doc_with_peer(1);
  TreeID x = *a.get_tree("t").create(kRoot);
  a.commit_then_renew();
  struct Case {
    const char* name;
    TreeOp op;
  };
  TreeOp move{TreeOp::Move, x, std::nullopt, FractionalIndex::default_()};
  TreeOp del{TreeOp::Delete, x, std::nullopt, {}};
  for (const Case& c : {Case{"move", move}, Case{"delete", del}}) {
    KelpDocImpl b = doc_with_peer(2);
    TreeHandler tb = b.get_tree("t");
    // Recorded straight through the transaction: no handle would make it.
    ASSERT_TRUE(b.with_txn([&](Transaction& txn) {
                   return txn.apply_local_op(tb.idx(),
                                             RawOpContent(TreeOpContent{std::make_shared<const TreeOp>(c.op)}),
                                             EventHint{EventHint::Tree{}}, b);
                 }).ok())
        << c.name;
    b.commit_then_renew();
    KelpValue before = tree_value(a);
    Result<ImportStatus> r = a.import(export_ok(b, ExportMode::updates(VersionVector())));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
    EXPECT_EQ(tree_value(a), before) << c.name;
    EXPECT_FALSE(a.oplog_vv().get(2).has_value()) << c.name;
  }
}

// A node born among the deleted ones reaches a peer deleted; a snapshot
// keeps deleted subtrees and their order, and starts with fractional
// indexes on.
TEST(TreeDocTest, DeletedNodesThroughImportsAndSnapshots) {
  KelpDocImpl a = doc_with_peer(1);
  TreeHandler ta = a.get_tree("t");
  TreeID born = *ta.create_at(kDeleted, 0);
  TreeID r = *ta.create(kRoot);
  TreeID c1 = *ta.create(under(r));
  TreeID c2 = *ta.create(under(r));
  TreeID g = *ta.create(under(c2));
  ASSERT_TRUE(ta.delete_(r).ok());
  ASSERT_TRUE(ta.disable_fractional_index().ok());
  KelpDocImpl b = doc_with_peer(2);
  sync(a, b);
  TreeHandler tb = b.get_tree("t");
  EXPECT_TRUE(*tb.is_node_deleted(born));
  EXPECT_EQ(tb.children(under(r)), (std::vector<TreeID>{c1, c2}));
  Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot(export_ok(a, ExportMode::snapshot()));
  ASSERT_TRUE(loaded.ok());
  TreeHandler tl = loaded->get_tree("t");
  EXPECT_EQ(tl.children(under(r)), (std::vector<TreeID>{c1, c2}));
  EXPECT_TRUE(*tl.is_node_deleted(c2));
  EXPECT_TRUE(*tl.is_fractional_index_enabled());
  EXPECT_TRUE(tl.get_value().as_list().empty());
  // A node directly among the deleted has no index to move from; one below
  // it comes back with its subtree, on the loaded document.
  loaded->start_auto_commit();
  ASSERT_TRUE(loaded->set_peer_id(3).ok());
  EXPECT_EQ(tl.move_to(r, kRoot, 0).error().source()->kind(), KelpTreeError::Kind::TreeNodeDeletedOrNotExist);
  ASSERT_TRUE(tl.move_to(c2, kRoot, 0).ok());
  EXPECT_FALSE(*tl.is_node_deleted(g));
  EXPECT_EQ(tl.get_value().as_list()[0].as_map().at("children").as_list().size(), 1u);
  sync(*loaded, b);
  EXPECT_EQ(tree_value(b), tree_value(*loaded));
}

// Nodes loaded from a snapshot keep their meta maps placed under the tree
// through local moves, before and after a commit: each map (and what it
// holds) stays editable and its path follows the node.
TEST(TreeDocTest, MovesOfLoadedNodesKeepTheirMetaMapsPlaced) {
  KelpDocImpl a = doc_with_peer(1);
  TreeHandler ta = a.get_tree("t");
  TreeID r = *ta.create(kRoot);
  TreeID c = *ta.create(under(r));
  TreeID s = *ta.create(kRoot);
  Result<MapHandler> inner = ta.get_meta(c)->insert_container("m", MapHandler::new_detached());
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(inner->insert("k", KelpValue::from_i64(0)).ok());
  a.commit_then_renew();
  Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot(export_ok(a, ExportMode::snapshot()));
  ASSERT_TRUE(loaded.ok());
  loaded->start_auto_commit();
  ASSERT_TRUE(loaded->set_peer_id(2).ok());
  TreeHandler t = loaded->get_tree("t");
  const TreeParentId parents[] = {under(s), kRoot, under(r), under(s)};
  for (size_t i = 0; i < std::size(parents); ++i) {
    ASSERT_TRUE(t.move_to(c, parents[i], 0).ok()) << i;
    const KelpValue v = KelpValue::from_i64(static_cast<int64_t>(i) + 1);
    ASSERT_TRUE(t.get_meta(c)->insert("n", v).ok()) << i;
    Result<Handler> m = t.get_meta(c)->get_child_handler("m");
    ASSERT_TRUE(m.ok()) << i;
    std::optional<MapHandler> mm = std::move(*m).into_map();
    ASSERT_TRUE(mm) << i;
    ASSERT_TRUE(mm->insert("k", v).ok()) << i;
    Result<std::optional<ContainerPath>> path = loaded->with_state(
        [&](DocState& st) { return st.get_path(loaded->arena().register_container(TreeState::meta_of(c))); });
    ASSERT_TRUE(path.ok() && path->has_value()) << i;
    EXPECT_EQ((**path).back().second, Index::node(c)) << i;
    if (i % 2 == 1) loaded->commit_then_renew();
  }
  loaded->commit_then_renew();
  sync(*loaded, a);
  EXPECT_EQ(tree_value(a), tree_value(*loaded));
}

// The containers alive in a document, from a tree held as a state (edited
// here) and as a stored record (loaded, not yet read): every live node's
// meta map at any depth and what the maps hold; nothing under a deleted node.
TEST(TreeDocTest, AliveContainersAreTheLiveNodesMetaMaps) {
  KelpDocImpl a = doc_with_peer(1);
  TreeHandler t = a.get_tree("t");
  TreeID r = *t.create(kRoot);
  TreeID c = *t.create(under(r));
  TreeID g = *t.create(under(c));
  TreeID gone = *t.create(kRoot);
  TreeID below_gone = *t.create(under(gone));
  Result<MapHandler> inner = t.get_meta(g)->insert_container("m", MapHandler::new_detached());
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(t.get_meta(below_gone)->insert_container("m", MapHandler::new_detached()).ok());
  ASSERT_TRUE(t.delete_(gone).ok());
  a.commit_then_renew();
  const std::vector<ContainerID> want_ids = {ContainerID::new_root("t", ContainerType::Tree), TreeState::meta_of(r),
                                             TreeState::meta_of(c), TreeState::meta_of(g), inner->id()};
  const ContainerIdSet want(want_ids.begin(), want_ids.end());
  auto alive = [](KelpDocImpl& d) { return *d.with_state([](DocState& s) { return s.collect_alive_containers(); }); };
  EXPECT_EQ(alive(a), want);
  Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot(export_ok(a, ExportMode::snapshot()));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(alive(*loaded), want);
  EXPECT_EQ(export_ok(*loaded, ExportMode::snapshot()), export_ok(a, ExportMode::snapshot()));
}

// Paths step through tree nodes: by index among siblings, by id, and into
// a node's meta map.
TEST(TreeDocTest, PathsThroughNodes) {
  KelpDocImpl d = doc_with_peer(1);
  TreeHandler t = d.get_tree("t");
  TreeID r = *t.create(kRoot);
  TreeID c = *t.create(under(r));
  ASSERT_TRUE(t.get_meta(c)->insert("name", KelpValue::from_text("leaf")).ok());
  struct Case {
    std::string path;
    std::optional<KelpValue> want;
  };
  const std::string rid = r.to_string(), cid = c.to_string();
  const Case cases[] = {
      {"t/" + rid, KelpValue::from_container(TreeState::meta_of(r))},
      {"t/0", std::nullopt},
      {"t/0/0", KelpValue::from_container(TreeState::meta_of(c))},
      {"t/0/" + cid, KelpValue::from_container(TreeState::meta_of(c))},
      {"t/0/0/name", KelpValue::from_text("leaf")},
      {"t/" + rid + "/0/name", KelpValue::from_text("leaf")},
      {"t/0/1", std::nullopt},
      {"t/9@9/0", std::nullopt},
  };
  for (const Case& k : cases) {
    std::optional<ValueOrHandler> got = d.value_at_text_path(k.path);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.path;
    if (got) EXPECT_EQ(got->to_value(), *k.want) << k.path;
  }
  Result<std::optional<ContainerPath>> path =
      d.with_state([&](DocState& s) { return s.get_path(d.arena().register_container(TreeState::meta_of(c))); });
  ASSERT_TRUE(path.ok() && path->has_value());
  EXPECT_EQ((**path).back().second, Index::node(c));
}

// A deep chain built, exported, reloaded and read, and moved to another
// peer by its updates, with checkouts to empty and back, all without
// recursion on its depth. 20,000 levels here (the sanitizers' frames are
// large); the tree benchmark runs 100,000 in the release build, and the
// state's own test 100,000 here.
TEST(TreeDocTest, DeepChain) {
  constexpr int kDepth = 20000;
  KelpDocImpl d = doc_with_peer(1);
  TreeHandler t = d.get_tree("t");
  TreeID last = *t.create(kRoot);
  for (int i = 1; i < kDepth; ++i) last = *t.create(under(last));
  d.commit_then_renew();
  ASSERT_TRUE(t.get_meta(last)->insert("deep", KelpValue::from_bool(true)).ok());
  d.commit_then_renew();
  EXPECT_EQ(*t.is_node_deleted(last), false);
  Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot(export_ok(d, ExportMode::snapshot()));
  ASSERT_TRUE(loaded.ok());
  KelpValue want = tree_value(d);
  EXPECT_EQ(tree_value(*loaded), want);
  EXPECT_TRUE(loaded->get_deep_value().is_map());
  KelpDocImpl other = doc_with_peer(2);
  sync(d, other);
  EXPECT_EQ(tree_value(other), want);
  ASSERT_TRUE(other.checkout(Frontiers()).ok());
  EXPECT_TRUE(other.get_tree("t").get_value().as_list().empty());
  ASSERT_TRUE(other.checkout_to_latest().ok());
  EXPECT_EQ(tree_value(other), want);
}

}  // namespace
}  // namespace kelp
