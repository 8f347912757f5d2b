/*
 * Checks the version graph of an op log: versions, Lamport times, ordering, frontiers and ancestor
 * walks. Random histories are compared with closures computed op by op, first on the graph built
 * by inserts, then on one decoded from bytes that parses its nodes when queries need them. The
 * other tests use small hand-made graphs to pin down when a change extends its peer's last node,
 * starts a new one or splits one, how uncommitted local ops appear, and what a trimmed history
 * answers. Version vectors hold exclusive end counters, so an op with counter 4 gives an end of 5.
 */
#include "kelp/internal/dag/app_dag.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/oplog/map_change.h"

#include <random>
#include <set>

#include "kelp/internal/oplog/op_log.h"
#include "tests/kelp/internal/oplog/history_fixture.h"

namespace kelp {
namespace {

using testing::History;

// Turns frontiers into a set, so that comparisons ignore the order in which the ids are held.
std::set<ID> to_set(const Frontiers& f) {
  std::vector<ID> v = f.to_vec();
  return std::set<ID>(v.begin(), v.end());
}

// Every query answer against the brute-force closures, asked in random order.
void check_against_brute_force(const OpLog& log, const History& h, std::mt19937& rng) {
  // The shuffled order matters for a reloaded log: nodes get parsed from arbitrary starting
  // points, not from the oldest op onwards.
  std::vector<ID> atoms = h.atoms();
  std::shuffle(atoms.begin(), atoms.end(), rng);
  for (ID a : atoms) {
    auto vv = log.dag.get_vv(a);
    ASSERT_TRUE(vv.has_value()) << a.to_string();
    // The version of an op includes the op itself, as its closure does.
    EXPECT_EQ(vv->to_vv(), History::vv_of(h.closure(a))) << a.to_string();
    EXPECT_EQ(log.dag.get_lamport(a), h.lamport_of.at(a)) << a.to_string();
  }
  // Past each peer's last atom there is no node and no Lamport time.
  for (const auto& [peer, end] : History::vv_of(std::set<ID>(atoms.begin(), atoms.end()))) {
    // The end is exclusive, so this id is the first one the peer has not used.
    EXPECT_FALSE(log.dag.get_lamport(ID{peer, end}).has_value()) << peer;
    EXPECT_FALSE(log.dag.get_node(ID{peer, end}).has_value()) << peer;
  }
  for (int i = 0; i < 40; ++i) {
    ID a = atoms[rng() % atoms.size()], b = atoms[rng() % atoms.size()];
    auto ca = h.closure(a), cb = h.closure(b);
    // An op is less than another when it lies in the other's closure. If neither closure holds the
    // other op, the two are concurrent and the order is unordered, which is why a partial ordering
    // is needed.
    std::partial_ordering want = a == b             ? std::partial_ordering::equivalent
                                 : cb.count(a) != 0 ? std::partial_ordering::less
                                 : ca.count(b) != 0 ? std::partial_ordering::greater
                                                    : std::partial_ordering::unordered;
    EXPECT_EQ(log.dag.cmp_ids(a, b), want) << a.to_string() << " vs " << b.to_string();

    std::vector<ID> ids{a, b, atoms[rng() % atoms.size()]};
    // Keeps one to three of the drawn ids. They may repeat or be ancestors of one another, so the
    // frontiers are not always minimal.
    ids.resize(1 + rng() % 3);
    std::set<ID> closure = h.closure(ids);
    Frontiers f = Frontiers::from_ids(ids);
    auto fvv = log.dag.frontiers_to_vv(f);
    ASSERT_TRUE(fvv.has_value());
    VersionVector want_vv = History::vv_of(h.closure(f.to_vec()));
    EXPECT_EQ(*fvv, want_vv);
    // Converting back cannot return the ids that went in when some were ancestors of others; the
    // result must be just the maximal ops of the closure.
    EXPECT_EQ(to_set(log.dag.vv_to_frontiers(want_vv)), h.maximal(h.closure(f.to_vec())));

    // Ancestor travel: descending (last Lamport, peer); exactly the nodes
    // whose first op lies in the closure, plus the start's own node.
    std::set<ID> anc = h.closure(a);
    std::set<ID> visited;
    std::optional<std::pair<Lamport, PeerID>> prev;
    // Returning false from the callback lets the walk go on, so it runs until the ancestors are
    // exhausted.
    log.dag.travel_ancestors(a, [&](const AppDagNode& n) {
      std::pair<Lamport, PeerID> key{n->last_lamport(), n->peer};
      if (prev) {
        EXPECT_LE(key, *prev);
      }
      prev = key;
      visited.insert(n->id_start());
      return false;
    });
    std::set<ID> want_nodes;
    // The loop over the atoms has already asked about each op, so even a reloaded graph has its
    // nodes parsed here and the list is complete.
    for (const AppDagNode& n : log.dag.parsed_nodes()) {
      if (anc.count(n->id_start()) || n->contains_id(a)) want_nodes.insert(n->id_start());
    }
    EXPECT_EQ(visited, want_nodes) << a.to_string();
  }
}

TEST(AppDagTest, RandomGraphsMatchBruteForceEagerAndReloaded) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    OpLog log;
    History h = testing::random_history(log.arena, rng, 4, 40);
    for (const Change& c : h.changes) log.insert_new_change(c, false);
    std::set<ID> all;
    for (ID a : h.atoms()) all.insert(a);
    // The latest frontiers are the ops that no other op in the whole history depends on.
    EXPECT_EQ(to_set(log.dag.frontiers()), h.maximal(all));
    check_against_brute_force(log, h, rng);
    log.check_dag_correctness();

    // Shares the arena of the first log, so container indices mean the same in both.
    OpLog lazy(log.arena);
    ASSERT_TRUE(lazy.decode_change_store(log.encode_change_store()).ok());
    // Must come before any query that parses nodes. Decoding alone builds none, yet the overall
    // version on the next line is already known.
    EXPECT_EQ(lazy.dag.parsed_node_count(), 0u);
    EXPECT_EQ(lazy.dag.vv(), log.dag.vv());
    // The generator carries on from the first check, so the reloaded graph is asked in a different
    // random order.
    check_against_brute_force(lazy, h, rng);
    lazy.check_dag_correctness();
    // The queries above touched each op, so no peer may have a range left to parse.
    EXPECT_TRUE(lazy.dag.unparsed_vv().empty());
  }
}

TEST(AppDagTest, ReloadedGraphPassesTheCheckUnasked) {
  std::mt19937 rng(9);
  OpLog log;
  History h = testing::random_history(log.arena, rng, 3, 30);
  for (const Change& c : h.changes) log.insert_new_change(c, false);
  OpLog lazy(log.arena);
  ASSERT_TRUE(lazy.decode_change_store(log.encode_change_store()).ok());
  // No query comes before this call, so the check has to cope with a graph in which nothing has
  // been parsed by a caller.
  lazy.check_dag_correctness();
  EXPECT_EQ(lazy.dag.frontiers(), log.dag.frontiers());
}

TEST(AppDagTest, ReloadedGraphReadsBlockHeadersOnly) {
  // Changes of 100 ops fill a block every few changes; two peers take
  // turns, so the graph has a node per change and walks every block.
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  Frontiers deps;
  for (int i = 0; i < 40; ++i) {
    // Change i belongs to peer 1 when i is even and to peer 2 when odd. For example, i = 3 gives
    // peer 2, counters 100 to 199, Lamport times from 300.
    ID id{static_cast<PeerID>(1 + i % 2), (i / 2) * 100};
    log.insert_new_change(map_change(m, id, static_cast<Lamport>(i * 100), deps, 100), false);
    // The next change depends on the last op of this one, which belongs to the other peer. No
    // change therefore extends its own peer's node.
    deps = Frontiers(ID{id.peer, id.counter + 99});
  }
  OpLog lazy(log.arena);
  ASSERT_TRUE(lazy.decode_change_store(log.encode_change_store()).ok());
  // Taken before the queries, to show afterwards that building the graph parsed no further block.
  size_t decoded = lazy.change_store->parsed_block_count();
  EXPECT_EQ(lazy.dag.frontiers_to_vv(lazy.dag.frontiers()), log.dag.vv());  // no walk
  EXPECT_EQ(lazy.dag.parsed_node_count(), 0u);
  // Op (1, 1999) ends change 38, which depends on change 37, peer 2's counters 1800 to 1899.
  // Change 39 is not an ancestor, so peer 2 ends at 1900 and not 2000.
  EXPECT_EQ(lazy.dag.frontiers_to_vv(Frontiers(ID{1, 1999})), (VersionVector{{1, 2000}, {2, 1900}}));
  // Peer 2's first change starts at Lamport time 100, and the op with counter 5 is five further
  // on.
  EXPECT_EQ(lazy.dag.get_lamport(ID{2, 5}), 105u);
  EXPECT_EQ(lazy.dag.parsed_node_count(), 40u);
  EXPECT_EQ(lazy.change_store->parsed_block_count(), decoded);
  // Guards the line above against passing for nothing: at least three blocks were still unparsed,
  // so walking the graph could have raised the count.
  EXPECT_GE(log.change_store->blocks().size(), decoded + 3);
  lazy.check_dag_correctness();
}

TEST(AppDagTest, NodesAfterNewChanges) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // 1: [0, 3); 1: [3, 5) extends it.
  log.insert_new_change(map_change(m, {1, 0}, 0, {}, 3), false);
  log.insert_new_change(map_change(m, {1, 3}, 3, Frontiers(ID{1, 2}), 2), false);
  // The second change depends on just the peer's own last op, so it lengthens the node from 3 to 5
  // ops.
  ASSERT_EQ(log.dag.parsed_node_count(), 1u);
  EXPECT_EQ(log.dag.get_node({1, 4}).value()->len, 5u);
  EXPECT_TRUE(log.dag.get_node({1, 0}).value()->deps.empty());
  // 2 depends on the middle of 1's node: split after (1, 1).
  log.insert_new_change(map_change(m, {2, 0}, 2, Frontiers(ID{1, 1}), 1), false);
  // The node [0, 5) became [0, 2) and [2, 5), and peer 2's change adds the third. A node can only
  // be depended on at its end, hence the split.
  EXPECT_EQ(log.dag.parsed_node_count(), 3u);
  AppDagNode head = log.dag.get_node({1, 0}).value();
  AppDagNode tail = log.dag.get_node({1, 2}).value();
  EXPECT_EQ(head->len, 2u);
  EXPECT_EQ(tail->cnt, 2);
  // The split gives the right part a dependency on the last op of the left part, which keeps the
  // chain whole.
  EXPECT_EQ(tail->deps, Frontiers(ID{1, 1}));
  // 3 depends on 1's end: has_succ, so 1's next change starts a new node.
  log.insert_new_change(map_change(m, {3, 0}, 5, Frontiers(ID{1, 4}), 1), false);
  EXPECT_TRUE(log.dag.get_node({1, 4}).value()->has_succ);
  log.insert_new_change(map_change(m, {1, 5}, 5, Frontiers(ID{1, 4}), 1), false);
  // The dependency is again the peer's own last op, as in the extension at the start, but the
  // successor mark prevents the merge.
  EXPECT_EQ(log.dag.get_node({1, 5}).value()->cnt, 5);
  // One more than the highest Lamport time in the frontiers: op (1, 4) has 4. Empty frontiers give
  // 0.
  EXPECT_EQ(log.dag.frontiers_to_next_lamport(Frontiers(ID{1, 4})), 5u);
  EXPECT_EQ(log.dag.frontiers_to_next_lamport(Frontiers()), 0u);
  // A peer the graph has never seen starts at counter 0.
  EXPECT_EQ(log.dag.get_vv_counter(9), (ID{9, 0}));
  EXPECT_FALSE(log.dag.get_node({1, 6}).has_value());
  EXPECT_FALSE(log.dag.frontiers_to_vv(Frontiers(ID{7, 0})).has_value());
  // Op (1, 2) opens the right part of the split node, so its dependencies are those of that node.
  EXPECT_EQ(log.dag.find_deps_of({1, 2}), Frontiers(ID{1, 1}));
  EXPECT_EQ(log.dag.cmp_with_frontiers(log.dag.frontiers()), std::strong_ordering::equal);
  // The result places the graph relative to the argument: less when the frontiers name an unknown
  // op, greater when they are an older version the graph has moved past.
  EXPECT_EQ(log.dag.cmp_with_frontiers(Frontiers(ID{8, 0})), std::strong_ordering::less);
  EXPECT_EQ(log.dag.cmp_with_frontiers(Frontiers(ID{1, 0})), std::strong_ordering::greater);
  log.check_dag_correctness();
}

TEST(AppDagTest, DependencyIntoAnUnparsedPeerSplitsItsNodeOnParse) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  log.insert_new_change(map_change(m, {1, 0}, 0, {}, 10), false);
  OpLog lazy(log.arena);
  ASSERT_TRUE(lazy.decode_change_store(log.encode_change_store()).ok());
  // The dependency points into the middle of a node that does not exist yet, so the cut after (1,
  // 4) must be remembered until peer 1 is parsed.
  lazy.insert_new_change(map_change(m, {2, 0}, 5, Frontiers(ID{1, 4}), 1), false);
  EXPECT_EQ(lazy.dag.parsed_node_count(), 1u);  // peer 1 still unparsed
  AppDagNode head = lazy.dag.get_node({1, 2}).value();
  EXPECT_EQ(head->len, 5u);
  EXPECT_TRUE(head->has_succ);
  AppDagNode tail = lazy.dag.get_node({1, 5}).value();
  EXPECT_EQ(tail->deps, Frontiers(ID{1, 4}));
  EXPECT_TRUE(lazy.dag.unparsed_vv().empty());
  // The peer's next change after a reload continues its last node.
  lazy.insert_new_change(map_change(m, {1, 10}, 10, Frontiers(ID{1, 9}), 2), false);
  // The new ops join the right part, now [5, 12), so its start stays at 5.
  EXPECT_EQ(lazy.dag.get_node({1, 11}).value()->cnt, 5);
  lazy.check_dag_correctness();
}

// Local changes, recorded op by op as a transaction does, give the nodes
// the same changes imported from a peer give: a local op extends the
// peer's last node only where the commit would have merged into it (not
// after another peer depended on its end, and the right part after a
// split in its middle).
TEST(AppDagTest, LocalOpsMakeTheNodesARemoteImportMakes) {
  struct Step {
    bool local;
    ID id;
    Lamport lamport;
    Frontiers deps;
    int len;
  };
  // Lamport times follow the dependencies: the step with two of them has (1, 10) at 10 and (3, 0)
  // at 7, so it gets 11.
  const std::vector<Step> steps = {
      {true, {1, 0}, 0, {}, 3},
      {true, {1, 3}, 3, Frontiers(ID{1, 2}), 2},                 // continues the node
      {false, {2, 0}, 5, Frontiers(ID{1, 4}), 1},                // depends on its end
      {true, {1, 5}, 5, Frontiers(ID{1, 4}), 3},                 // a new node
      {true, {1, 8}, 8, Frontiers(ID{1, 7}), 1},                 // continues it
      {false, {3, 0}, 7, Frontiers(ID{1, 6}), 1},                // splits it
      {true, {1, 9}, 9, Frontiers(ID{1, 8}), 2},                 // continues the right part
      {true, {1, 11}, 11, Frontiers({ID{1, 10}, ID{3, 0}}), 1},  // two deps: a new node
      {true, {1, 12}, 12, Frontiers(ID{1, 11}), 2},
  };
  OpLog local;
  OpLog remote;
  ContainerIdx m = local.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Each log has its own arena, so the container is registered in both and each log's changes use
  // its own index.
  ContainerIdx rm = remote.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Reduces a graph to one string per node, holding its start, length, successor mark and
  // dependencies, so that two logs can be compared without comparing container indices.
  auto shape = [](const OpLog& log) {
    std::vector<std::string> out;
    for (const AppDagNode& n : log.dag.parsed_nodes()) {
      out.push_back(n->id_start().to_string() + "+" + std::to_string(n->len) + (n->has_succ ? "s" : "") + " " +
                    n->deps.debug_string());
    }
    return out;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    if (st.local) {
      // The first op with the change's deps, the rest one by one after it.
      local.dag.update_version_on_new_local_op(st.deps, st.id, st.lamport, 1);
      // Each further op depends on the one before it. The step at (1, 5) with 3 ops thus records
      // (1, 6) at Lamport 6 and (1, 7) at Lamport 7.
      for (int k = 1; k < st.len; ++k) {
        local.dag.update_version_on_new_local_op(Frontiers(ID{1, st.id.counter + k - 1}), ID{1, st.id.counter + k},
                                                 st.lamport + static_cast<Lamport>(k), 1);
      }
      // Works out the last op's Lamport time from its node while the ops are still uncommitted.
      // For the step at (1, 9), the node starts at counter 7 and Lamport 7, so op (1, 10) gives 7
      // + 3 = 10.
      EXPECT_EQ(local.dag.get_node(ID{1, st.id.counter + st.len - 1}).value()->lamport +
                    static_cast<Lamport>(st.id.counter + st.len - 1 -
                                         local.dag.get_node(ID{1, st.id.counter + st.len - 1}).value()->cnt),
                st.lamport + static_cast<Lamport>(st.len - 1))
          << i;
      // The commit comes after its ops were recorded in the graph, and must not count them a
      // second time.
      ASSERT_TRUE(local.import_local_change(map_change(m, st.id, st.lamport, st.deps, st.len)).ok());
    } else {
      local.insert_new_change(map_change(m, st.id, st.lamport, st.deps, st.len), false);
    }
    remote.insert_new_change(map_change(rm, st.id, st.lamport, st.deps, st.len), false);
    EXPECT_EQ(shape(local), shape(remote)) << i;
    EXPECT_EQ(local.dag.vv(), remote.dag.vv()) << i;
    EXPECT_EQ(local.dag.frontiers(), remote.dag.frontiers()) << i;
    local.check_dag_correctness();
  }
}

TEST(AppDagTest, LocalTransactionNode) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  log.dag.update_version_on_new_local_op(Frontiers(), {1, 0}, 0, 1);
  log.dag.update_version_on_new_local_op(Frontiers(ID{1, 0}), {1, 1}, 1, 2);
  // The overall version moves on with each recorded op, before any commit.
  EXPECT_EQ(log.dag.vv().end_of(1), 3);
  ASSERT_TRUE(log.dag.pending_txn_node().has_value());
  EXPECT_EQ((*log.dag.pending_txn_node())->len, 3u);
  // Lookups by id find the uncommitted node as well.
  EXPECT_EQ(log.dag.get_node({1, 2}).value()->len, 3u);
  ASSERT_TRUE(log.import_local_change(map_change(m, {1, 0}, 0, {}, 3)).ok());
  EXPECT_FALSE(log.dag.pending_txn_node().has_value());
  EXPECT_EQ(log.dag.parsed_node_count(), 1u);
  EXPECT_EQ(log.dag.frontiers(), Frontiers(ID{1, 2}));
  log.check_dag_correctness();
}

// Each transaction's node is its own: the one before it, committed, leaves
// it neither its start, its dependencies nor the version asked of it.
TEST(AppDagTest, NextTransactionNodeStartsAfresh) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  log.dag.update_version_on_new_local_op(Frontiers(), {1, 0}, 0, 1);
  ASSERT_TRUE(log.dag.get_vv({1, 0}).has_value());
  // Asks for the version on purpose, so that a result kept from this transaction would show up in
  // the next one.
  EXPECT_EQ(log.dag.get_vv({1, 0})->to_vv().end_of(1), 1);
  ASSERT_TRUE(log.import_local_change(map_change(m, {1, 0}, 0, {}, 1)).ok());
  log.insert_new_change(map_change(m, {2, 0}, 0, {}, 2), false);
  // The dependencies have Lamport times 0 and 1, so this op gets 2. With two dependencies it
  // cannot extend the node of (1, 0).
  log.dag.update_version_on_new_local_op(Frontiers{ID{1, 0}, ID{2, 1}}, {1, 1}, 2, 1);
  std::optional<AppDagNode> n = log.dag.get_node({1, 1});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)->cnt, 1);
  EXPECT_EQ((*n)->lamport, 2u);
  EXPECT_EQ((*n)->len, 1u);
  EXPECT_EQ((*n)->deps, (Frontiers{ID{1, 0}, ID{2, 1}}));
  n.reset();
  std::optional<ImVersionVector> vv = log.dag.get_vv({1, 1});
  ASSERT_TRUE(vv.has_value());
  EXPECT_EQ(vv->to_vv().end_of(1), 2);
  EXPECT_EQ(vv->to_vv().end_of(2), 2);
  ASSERT_TRUE(log.import_local_change(map_change(m, {1, 1}, 2, Frontiers{ID{1, 0}, ID{2, 1}}, 1)).ok());
  EXPECT_EQ(log.dag.frontiers(), Frontiers(ID{1, 1}));
  log.check_dag_correctness();
}

TEST(AppDagTest, EnsureVvOnALongChainDoesNotRecurse) {
  // 100,000 single-op nodes alternating between two peers, each depending
  // on the previous one.
  auto store = std::make_shared<ChangeStore>();
  AppDag dag(store);
  const int n = 100000;
  // One change object is reused for the whole loop, which is why its ops are cleared before each
  // push.
  Change c;
  for (int i = 0; i < n; ++i) {
    PeerID p = 1 + (i % 2);
    c.id = ID{p, i / 2};
    c.lamport = static_cast<Lamport>(i);
    c.deps = i == 0 ? Frontiers() : Frontiers(ID{PeerID{1} + static_cast<PeerID>((i - 1) % 2), (i - 1) / 2});
    c.ops.clear();
    c.push_op(Op(c.id.counter, ContainerIdx{}, MapOpContent{"k", std::nullopt}));
    dag.handle_new_change(c, false);
  }
  // Op (2, 49999) is the end of the chain, so its version covers all 100,000 nodes. Recursing once
  // per dependency would go as deep and could exhaust the stack.
  auto vv = dag.get_vv(ID{2, n / 2 - 1});
  ASSERT_TRUE(vv.has_value());
  EXPECT_EQ(vv->end_of(1), n / 2);
  EXPECT_EQ(vv->end_of(2), n / 2);
  // The first node of the chain holds its own version by now, not just the node that was asked
  // about.
  EXPECT_TRUE(dag.get_node(ID{1, 0}).value()->vv.has_value());
}

TEST(AppDagTest, ShallowHistoryQueries) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  log.insert_new_change(map_change(m, {1, 0}, 0, {}, 5), false);
  // With nothing trimmed, the empty version is still reachable; after trimming it is not, as the
  // next test shows.
  EXPECT_FALSE(log.dag.is_on_trimmed_history(Frontiers()));
  EXPECT_TRUE(log.dag.has_version(log.dag.frontiers()));
  EXPECT_FALSE(log.dag.has_version(Frontiers(ID{1, 5})));
  EXPECT_FALSE(log.dag.has_version(Frontiers(ID{2, 0})));
}

TEST(AppDagTest, TrimmedHistoryStartsAtTheShallowRoot) {
  OpLog log;
  ContainerIdx m = log.arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Only 1:[5, 10) is kept; it depends on the trimmed (1, 4).
  log.change_store->insert_change(map_change(m, {1, 5}, 5, Frontiers(ID{1, 4}), 5), false, false);
  StoreImportInfo info;
  info.vv = VersionVector{{1, 10}};
  info.frontiers = Frontiers(ID{1, 9});
  // The two halves meet at the cut but do not name the same version: the vector counts the trimmed
  // ops [0, 5), while the frontiers name the first op that is kept.
  info.start_version = std::make_pair(VersionVector{{1, 5}}, Frontiers(ID{1, 5}));
  ASSERT_TRUE(log.dag.init_from_shallow_root(info).ok());
  EXPECT_EQ(log.dag.shallow_root_frontiers_deps(), Frontiers(ID{1, 4}));
  struct Case {
    const char* name;
    Frontiers f;
    bool trimmed;
  };
  std::vector<Case> cases = {
      {"root", Frontiers(ID{1, 5}), false},
      {"after the root", Frontiers(ID{1, 8}), false},
      {"empty", Frontiers(), true},
      {"below the start", Frontiers(ID{1, 3}), true},
      {"root and a concurrent id", Frontiers{ID{1, 5}, ID{2, 0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(log.dag.is_on_trimmed_history(c.f), c.trimmed) << c.name;
  EXPECT_FALSE(log.dag.get_node({1, 2}).has_value());
  // Trimmed ops still count in a version, so (1, 7) gives 8 and not 3.
  EXPECT_EQ(log.dag.get_vv({1, 7})->to_vv(), (VersionVector{{1, 8}}));
  // The version just before the root can still be converted, although its op was trimmed.
  EXPECT_EQ(log.dag.frontiers_to_vv(Frontiers(ID{1, 4})), (VersionVector{{1, 5}}));
  // A vector that ends below the cut has no op left to name, so the answer is the shallow root.
  EXPECT_EQ(log.dag.vv_to_frontiers(VersionVector{{1, 3}}), Frontiers(ID{1, 5}));
  EXPECT_TRUE(log.dag.has_version(Frontiers(ID{1, 9})));
  log.check_dag_correctness();
}

// A node's run ends and its order by last Lamport time.
TEST(AppDagNodeTest, RunEndsAndLastLamportOrder) {
  auto node = [](PeerID peer, Counter cnt, Lamport lamport, size_t len) {
    AppDagNodeInner n;
    n.peer = peer;
    n.cnt = cnt;
    n.lamport = lamport;
    n.len = len;
    return n;
  };
  AppDagNodeInner a = node(2, 10, 20, 5);
  // The last op's time, not the end: 20 + 5 - 1.
  EXPECT_EQ(a.last_lamport(), 24u);
  EXPECT_EQ(a.end_id(), (ID{2, 15}));
  EXPECT_EQ(a.last_id(), (ID{2, 14}));
  EXPECT_EQ(a.id_span(), IdSpan(2, 10, 15));
  EXPECT_TRUE(a.contains_id(ID{2, 10}));
  EXPECT_TRUE(a.contains_id(ID{2, 14}));
  EXPECT_FALSE(a.contains_id(ID{2, 15}));
  EXPECT_FALSE(a.contains_id(ID{3, 12}));
  // The sum 0x7FFFFFFE + 3 does not fit the counter, so the end stops at the largest value instead
  // of wrapping to a negative one.
  EXPECT_EQ(node(1, 0x7FFFFFFE, 0, 3).end_id(), (ID{1, 0x7FFFFFFF}));  // saturates

  struct Case {
    AppDagNodeInner x, y;
    std::strong_ordering want;
  };
  // In the first row both nodes end at Lamport 24, so peer 1 sorts before peer 2. The third row
  // compares 11 with 12 and the peers do not matter. The last row is equal although start and
  // length differ, since the order looks at neither.
  const Case cases[] = {
      {node(1, 0, 20, 5), node(2, 0, 22, 3), std::strong_ordering::less},     // same last Lamport: by peer
      {node(3, 0, 24, 1), node(2, 7, 20, 5), std::strong_ordering::greater},  // same last Lamport: by peer
      {node(9, 0, 10, 2), node(1, 0, 10, 3), std::strong_ordering::less},     // by last Lamport first
      {node(4, 0, 10, 2), node(4, 5, 11, 1), std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppDagNodeInner::cmp_by_last_lamport(c.x, c.y), c.want);
    EXPECT_EQ(AppDagNodeInner::eq_by_last_lamport(c.x, c.y), c.want == std::strong_ordering::equal);
  }
}

}  // namespace
}  // namespace kelp
