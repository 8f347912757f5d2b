/*
 * Checks how a change store keeps changes in memory: when an insert merges, splits or opens a new
 * block, how lookups, spans and iterators find changes again, and which changes check_change
 * refuses. Expected results come from worked sizes, from a second store filled another way, or
 * from brute force over the changes inserted. Where merging may have moved the borders of changes,
 * the tests compare counters instead. The last test adds an arena and images, to see blocks
 * decoded only when they are walked.
 */
#include "kelp/internal/change_store/change_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelp/kv_store/kv_wrapper.h"

namespace kelp {
namespace {

// These containers are made from an index and a type alone and are registered in no arena. That is
// enough for the tests that never encode a store.
const ContainerIdx kList = ContainerIdx::from_index_and_type(1, ContainerType::List);
const ContainerIdx kMap = ContainerIdx::from_index_and_type(2, ContainerType::Map);

// `start` and `end` are bare arena positions with no values behind them. Their distance is the
// number of counters the op takes, so 0 to 2000 is one op of 2000 atoms.
Op list_insert(Counter counter, uint32_t start, uint32_t end, uint64_t pos) {
  return Op(counter, kList, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{start, end}, pos})));
}
Op map_set(Counter counter) { return Op(counter, kMap, OpContent(MapOpContent{"k", std::nullopt})); }

// Nothing is validated, which lets the check cases further down build changes with a negative
// counter or with no ops.
Change make_change(PeerID peer, Counter counter, Lamport lamport, std::vector<ID> deps, int64_t ts,
                   std::vector<Op> ops) {
  Change c;
  c.id = ID{peer, counter};
  c.lamport = lamport;
  c.deps = Frontiers::from_ids(std::move(deps));
  c.timestamp = ts;
  for (Op& op : ops) c.push_op(std::move(op));
  return c;
}

// n map sets from `counter`.
std::vector<Op> map_sets(Counter counter, int n) {
  std::vector<Op> ops;
  for (int i = 0; i < n; i++) ops.push_back(map_set(counter + i));
  return ops;
}

// One block as the tests see it: {1, 2} is a single change of two atoms, {2, 2} two changes of one
// atom each.
struct Shape {
  size_t changes;
  uint64_t atoms;
};
std::vector<Shape> shape(const ChangeStore& s) {
  std::vector<Shape> out;
  for (const auto& b : s.blocks()) out.push_back({b->len(), static_cast<uint64_t>(b->counter_end - b->counter_start)});
  return out;
}

// The merge interval includes its end: stamps 100 and 1100 still merge, 100 and 1101 do not. Among
// the imported changes, stamped 100, 101 and 101, only the last two merge, which leaves two
// changes with three atoms.
TEST(ChangeStore, MergeAndSplit) {
  struct Case {
    std::string name;
    std::vector<std::pair<Change, bool>> inserts;  // change, is_local
    // The sizes follow from an estimate of 4 per change, 4 per list element and 3 per map set
    // here. A list piece of 1023 makes 4 * 1023 + 4 = 4096. For map sets, 1363 make 3 * 1363 + 4 =
    // 4093 and one more would reach 4096. The two list pieces fold back into one change, while the
    // remaining 37 map sets get a block of their own.
    std::vector<Shape> want;
  } cases[] = {
      {"local changes within the interval merge",
       {{make_change(1, 0, 0, {}, 100, map_sets(0, 1)), true},
        {make_change(1, 1, 1, {ID{1, 0}}, 1100, map_sets(1, 1)), true}},
       {{1, 2}}},
      {"beyond the interval they stay apart",
       {{make_change(1, 0, 0, {}, 100, map_sets(0, 1)), true},
        {make_change(1, 1, 1, {ID{1, 0}}, 1101, map_sets(1, 1)), true}},
       {{2, 2}}},
      {"imported changes merge only at the same second",
       {{make_change(1, 0, 0, {}, 100, map_sets(0, 1)), false},
        {make_change(1, 1, 1, {ID{1, 0}}, 101, map_sets(1, 1)), false},
        {make_change(1, 2, 2, {ID{1, 1}}, 101, map_sets(2, 1)), false}},
       {{2, 3}}},
      {"a dependency on another peer never merges",
       {{make_change(1, 0, 0, {}, 100, map_sets(0, 1)), true},
        {make_change(1, 1, 5, {ID{2, 4}}, 100, map_sets(1, 1)), true}},
       {{2, 2}}},
      {"2000 list elements (estimate 8004) split 1023 + 977 and merge back",
       {{make_change(1, 0, 0, {}, 0, {list_insert(0, 0, 2000, 0)}), true}},
       {{1, 2000}}},
      {"1400 map sets split into 1363 + 37 in two blocks",
       {{make_change(1, 0, 0, {}, 0, map_sets(0, 1400)), true}},
       {{1, 1363}, {1, 37}}},
  };
  for (auto& c : cases) {
    ChangeStore s;
    for (auto& [change, local] : c.inserts) s.insert_change(change, true, local);
    auto got = shape(s);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].changes, c.want[i].changes) << c.name << " block " << i;
      EXPECT_EQ(got[i].atoms, c.want[i].atoms) << c.name << " block " << i;
    }
  }
  // The merged-back insert is one op again, and the block's estimate is the
  // first piece's.
  ChangeStore s;
  // The shape shows only changes and atoms, so this case is run again to look at its ops and at
  // the block's own fields.
  s.insert_change(make_change(1, 0, 0, {}, 0, {list_insert(0, 0, 2000, 0)}), true, true);
  auto b = s.blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ((*b[0]->changes)[0].ops.size(), 1u);
  // This is 4 * 1023 + 4; folding in the other 977 elements did not raise it. The estimate can
  // therefore be well below what the block holds.
  EXPECT_EQ(b[0]->estimated_size, 4096u);
  // The end is exclusive: 2000 atoms from Lamport 0 fill 0 to 1999.
  EXPECT_EQ(b[0]->lamport_end, 2000u);
}

TEST(ChangeStore, FullBlockRefusesNewChanges) {
  ChangeStore s;
  // Each change estimates 3 + 4 = 7; 585 fit under 4096 before a block is full.
  for (int i = 0; i < 600; i++) {
    std::vector<ID> deps;
    if (i) deps.push_back(ID{9, i - 1});
    // Stamps 2000 apart exceed the merge interval, so the 600 changes stay separate and the count
    // per block depends on size alone.
    s.insert_change(make_change(9, i, i, deps, i * 2000, map_sets(i, 1)), true, true);
  }
  auto got = shape(s);
  ASSERT_EQ(got.size(), 2u);
  // 585 changes of 7 make 4095, and one more would make 4102. The remaining 15 open the second
  // block.
  EXPECT_EQ(got[0].changes, 585u);
  EXPECT_EQ(got[1].changes, 15u);
  EXPECT_EQ(s.change_count(), 600u);
}

// Local one-op changes of three peers in random order: the short road of a
// join stores each exactly as the plain insert does (the same blocks, the
// same changes, the same timestamps), and leaves a change it refuses as it
// was. Covered: typing runs that fold, map sets that append, oversized ops,
// other peers' blocks between two of a peer's, dependencies on another
// peer, timestamps past the interval, messages, blocks filling up.
TEST(ChangeStore, JoiningALocalChangeStoresWhatInsertingItWould) {
  std::mt19937 gen(11);
  for (int round = 0; round < 12; ++round) {
    ChangeStore joined, inserted;
    // Where a peer's typing left off. An insert that starts at both `slice_end` and `pos_end`
    // continues the last one in the arena and in the list, which is what lets the two fold into
    // one op.
    struct Peer {
      Counter next = 0;
      uint32_t slice_end = 0;
      uint64_t pos_end = 0;
      int64_t ts = 0;
    };
    std::map<PeerID, Peer> peers;
    for (int step = 0; step < 1500; ++step) {
      // Peer 1 makes about three quarters of the changes; peers 2 and 3 share the rest and put
      // their blocks in between.
      const PeerID peer = gen() % 4 == 0 ? 2 + gen() % 2 : 1;
      Peer& p = peers[peer];
      const Counter counter = p.next;
      std::vector<ID> deps;
      const uint32_t dep_kind = gen() % 20;
      // Kinds 0 and 1 leave out the peer's own predecessor, so about one change in ten does not
      // name it.
      if (counter > 0 && dep_kind > 1) deps.push_back(ID{peer, counter - 1});
      if (dep_kind == 1 && peers.size() > 1) {
        // Looking up `other` may add an empty entry to the map, which then gives no dependency.
        // The reference `p` stays valid, since std::map does not move its elements.
        const PeerID other = peer == 1 ? 2 : 1;
        if (peers[other].next > 0) deps.push_back(ID{other, peers[other].next - 1});
      }
      // Steps of 0 to 2 stay within the merge interval; about one step in sixteen leaps 2000 and
      // goes past it.
      p.ts += gen() % 16 == 0 ? 2000 : static_cast<int64_t>(gen() % 3);
      const uint32_t op_kind = gen() % 10;
      Op op = map_set(counter);
      if (op_kind < 6) {
        // Typing: continues the peer's last insert, which it folds into.
        const uint32_t len = op_kind == 0 && gen() % 8 == 0 ? 1500 : 1 + gen() % 3;
        // Kind 5 goes back to position 0 while its slice still follows the last one, so the arena
        // ranges touch but the list positions usually do not. A length of 1500 is estimated at 4 *
        // 1500 + 4 = 6004 and must be split.
        op = list_insert(counter, p.slice_end, p.slice_end + len, op_kind == 5 ? 0 : p.pos_end);
        p.slice_end += len;
        p.pos_end = (op_kind == 5 ? 0 : p.pos_end) + len;
      }
      std::vector<Op> ops;
      ops.push_back(op);
      Change change = make_change(peer, counter, counter, deps, p.ts, std::move(ops));
      // With two possible texts, neighbouring changes may carry equal messages, different ones or
      // none.
      if (gen() % 25 == 0) change.commit_msg = make_commit_message(gen() % 2 ? "a" : "b");
      // This has to be read before the change is handed over, since a later insert moves it away.
      p.next = change.ctr_end();
      Change copy = change;
      // `copy` goes to the plain store, while `before` is kept to show that a refused join left
      // the op untouched.
      Change before = change;
      // A value is the timestamp the change was stored with; an empty result means the join
      // refused it and the plain insert must take over. That insert gets the same object, so
      // damage done by the refusal would also show in the blocks compared at the end.
      std::optional<int64_t> got = joined.join_last_change(change);
      if (!got) {
        ASSERT_EQ(change.ops.size(), 1u);
        ASSERT_TRUE(change.ops[0] == before.ops[0]) << "round " << round << " step " << step;
        got = joined.insert_change(std::move(change), true, true);
      }
      const int64_t want = inserted.insert_change(std::move(copy), true, true);
      ASSERT_EQ(*got, want) << "round " << round << " step " << step;
    }
    auto a = joined.blocks(), b = inserted.blocks();
    // The sizes are asserted before the loops, because both vectors are indexed with the same `i`.
    ASSERT_EQ(a.size(), b.size()) << "round " << round;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]->peer, b[i]->peer);
      EXPECT_EQ(a[i]->counter_start, b[i]->counter_start);
      EXPECT_EQ(a[i]->counter_end, b[i]->counter_end);
      EXPECT_EQ(a[i]->lamport_end, b[i]->lamport_end);
      EXPECT_EQ(a[i]->estimated_size, b[i]->estimated_size);
      ASSERT_EQ(a[i]->len(), b[i]->len()) << "round " << round << " block " << i;
      for (size_t k = 0; k < a[i]->len(); ++k) {
        const Change& x = (*a[i]->changes)[k];
        const Change& y = (*b[i]->changes)[k];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.timestamp, y.timestamp);
        EXPECT_TRUE(x.deps == y.deps);
        ASSERT_EQ(x.ops.size(), y.ops.size()) << "round " << round << " block " << i << " change " << k;
        for (size_t o = 0; o < x.ops.size(); ++o) EXPECT_TRUE(x.ops[o] == y.ops[o]);
      }
    }
  }
}

// Three peers; every change is looked up and walked against brute force.
TEST(ChangeStore, LookupsMatchBruteForce) {
  std::mt19937 rng(7);
  ChangeStore s;
  std::vector<Change> all;
  std::map<PeerID, Counter> next;
  Lamport clock = 0;
  const PeerID peers[] = {3, 1ull << 40, ~PeerID{0} - 1};
  for (int i = 0; i < 900; i++) {
    PeerID p = peers[rng() % 3];
    Counter c = next[p];
    int n = 1 + rng() % 4;
    std::vector<ID> deps;
    if (c) deps.push_back(ID{p, c - 1});
    // Stamps that are sometimes close and sometimes far apart, and the random local flag below,
    // leave some changes merged and others separate.
    Change ch = make_change(p, c, clock, deps, i * (rng() % 2 ? 1 : 3000), map_sets(c, n));
    all.push_back(ch);
    s.insert_change(ch, true, rng() % 2);
    next[p] = c + n;
    // The clock passes the whole change and skips up to two more values, so some Lamport times
    // belong to no atom.
    clock += n + rng() % 3;
  }
  // Finds the change as it was inserted, before any merging, or null when the counter lies past
  // the peer's end.
  auto holder = [&](ID id) -> const Change* {
    for (const Change& c : all) {
      if (c.id.peer == id.peer && c.id.counter <= id.counter && id.counter < c.ctr_end()) return &c;
    }
    return nullptr;
  };
  for (int q = 0; q < 300; q++) {
    PeerID p = peers[rng() % 3];
    // The draw reaches up to four past the last counter, so some ids must not be found.
    ID id{p, static_cast<Counter>(rng() % (next[p] + 5))};
    auto got = expect_parsed(s.get_change(id));
    const Change* want = holder(id);
    ASSERT_EQ(got.has_value(), want != nullptr);
    if (got) {
      ASSERT_LE(got->change().id.counter, id.counter);
      ASSERT_LT(id.counter, got->change().ctr_end());
      auto op = op_at_counter(*got, id.counter);
      ASSERT_TRUE(op);
      // A map set covers one counter, so the op found must begin exactly at the one asked for.
      EXPECT_EQ(op->op().counter, id.counter);
      // An op's Lamport time is offset from its change's as its counter is: counter 10 in a change
      // at counter 8 and Lamport 30 has 32.
      EXPECT_EQ(op->lamport(), got->change().lamport + (id.counter - got->change().id.counter));
    }
    Lamport lam = rng() % (clock + 10);
    auto at = expect_parsed(s.change_at_or_before_lamport(p, lam));
    // Brute force over atoms: the peer's last atom at or below lam.
    std::optional<Counter> want_ctr;
    for (const Change& c : all) {
      if (c.id.peer != p) continue;
      for (uint64_t k = 0; k < c.atom_len(); k++) {
        if (c.lamport + k <= lam) want_ctr = c.id.counter + static_cast<Counter>(k);
      }
    }
    ASSERT_EQ(at.has_value(), want_ctr.has_value()) << q;
    if (at) {
      const Change& c = at->change();
      ASSERT_LE(c.id.counter, *want_ctr);
      ASSERT_LT(*want_ctr, c.ctr_end());
    }
  }
  // Spans: every overlapping change, in order, once.
  for (int q = 0; q < 200; q++) {
    PeerID p = peers[rng() % 3];
    Counter a = rng() % (next[p] + 3), b = rng() % (next[p] + 3);
    // Two equal draws make an empty span, which must cover nothing.
    if (a > b) std::swap(a, b);
    std::vector<Counter> want;
    for (const Change& c : all) {
      // Both ranges are half-open, so a change that merely touches `a` or `b` does not count.
      if (c.id.peer == p && c.id.counter < b && c.ctr_end() > a) want.push_back(c.id.counter);
    }
    std::vector<Counter> got;
    for (const auto& cib : expect_parsed(s.iter_changes_in_span(IdSpan(p, a, b))))
      got.push_back(cib.change().id.counter);
    // Stored changes may be merged, so compare the counters covered.
    auto covered = [&](const std::vector<Counter>& starts, bool from_store) {
      std::vector<Counter> atoms;
      if (from_store) {
        for (const auto& cib : expect_parsed(s.iter_changes_in_span(IdSpan(p, a, b)))) {
          for (Counter k = cib.change().id.counter; k < cib.change().ctr_end(); k++) atoms.push_back(k);
        }
      } else {
        for (Counter st : starts) {
          const Change* c = holder(ID{p, st});
          for (Counter k = c->id.counter; k < c->ctr_end(); k++) atoms.push_back(k);
        }
      }
      // Changes at the edges stick out of the span, and merged ones stick out further than those
      // inserted, so both sides are clipped. A vector keeps order and repeats, so a change out of
      // place or given twice fails the comparison.
      std::vector<Counter> in;
      for (Counter k : atoms) {
        if (k >= a && k < b) in.push_back(k);
      }
      return in;
    };
    EXPECT_EQ(covered(got, true), covered(want, false)) << p << " " << a << ".." << b;
  }
}

TEST(ChangeStore, SpanBeforeTheFirstBlock) {
  // A history that starts at counter 10, as after trimming.
  ChangeStore s;
  // The two changes cover counters 10 to 13 and 14 to 15, and stamps 5000 apart keep them from
  // merging.
  s.insert_change(make_change(5, 10, 10, {}, 0, map_sets(10, 4)), true, true);
  s.insert_change(make_change(5, 14, 14, {ID{5, 13}}, 5000, map_sets(14, 2)), true, true);
  struct Case {
    std::string name;
    Counter from, to;
    // The number of changes returned. A span from 0 to 12 gives 1, since the second change begins
    // at 14.
    size_t want;
  } cases[] = {
      {"starts before the first block", 0, 12, 1},
      {"covers everything", 0, 100, 2},
      {"ends where the first block begins", 0, 10, 0},
      {"empty span", 12, 12, 0},
      {"inside one change", 11, 12, 1},
      {"begins where the last change ends", 16, 20, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expect_parsed(s.iter_changes_in_span(IdSpan(5, c.from, c.to))).size(), c.want) << c.name;
}

TEST(ChangeStore, ReverseIterationYieldsEveryChangeOnce) {
  ChangeStore s;
  // Peer 1 ends early with a small Lamport time: its run is used up first
  // and must not end the walk.
  s.insert_change(make_change(1, 0, 0, {}, 0, map_sets(0, 1)), true, false);
  Lamport lam = 1;
  for (int i = 0; i < 50; i++) {
    std::vector<ID> deps = {ID{2, i - 1}};
    // The first change of peer 2 has no predecessor of its own, so it depends on peer 1's only op
    // instead.
    if (i == 0) deps = {ID{1, 0}};
    // Stamps 5000 apart keep the fifty changes separate, which with peer 1's makes the 51
    // expected.
    s.insert_change(make_change(2, i, lam, deps, i * 5000, map_sets(i, 1)), true, false);
    lam++;
  }
  VersionVector to{{1, 1}, {2, 50}};
  auto it = s.iter_changes(VersionVector(), to);
  size_t n = 0;
  // Starting from the largest value lets the first change pass; after it Lamport times may not
  // rise.
  Lamport prev = ~Lamport{0};
  while (auto c = it.next()) {
    EXPECT_LE(c->change().lamport, prev);
    prev = c->change().lamport;
    n++;
  }
  EXPECT_EQ(n, 51u);
  auto none = s.iter_changes(to, to);
  EXPECT_FALSE(none.next());
  // Part of peer 2 only: counters [10, 20).
  auto part = s.iter_changes(VersionVector{{2, 10}}, VersionVector{{2, 20}});
  std::vector<Counter> got;
  while (auto c = part.next()) got.push_back(c->change().id.counter);
  std::vector<Counter> want;
  // The walk goes backwards, so counter 19 comes first and 10 last.
  for (Counter k = 19; k >= 10; k--) want.push_back(k);
  EXPECT_EQ(got, want);
}

TEST(ChangeStore, OpsIterAndChangeChecks) {
  ChangeStore s;
  // The insert takes counters 0 to 4, which puts the map set at 5 and the end of the change at 6.
  s.insert_change(make_change(1, 0, 0, {}, 0, {list_insert(0, 0, 5, 0), map_set(5)}), true, true);
  ChangeInBlock c = *expect_parsed(s.get_change(ID{1, 0}));
  struct Case {
    std::string name;
    Counter from, to;
    // Offsets within each op, not counters: the map set at counter 5 is expected as 0 to 1. The
    // range from 2 to 4 cuts the insert down to its third and fourth elements.
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {"whole change", 0, 6, {{0, 5}, {0, 1}}},
      {"inside the insert", 2, 4, {{2, 4}}},
      {"nothing", 6, 9, {}},
  };
  for (const auto& k : cases) {
    BlockChangeOpsIter it(c, k.from, k.to);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    while (auto op = it.next()) got.emplace_back(op->start, op->end);
    EXPECT_EQ(got, k.want) << k.name;
  }
  // Each unsound change breaks one rule. A dependency on the own peer must be the counter just
  // before, so 3 needs 2. Two atoms from 2147483646 end at 2^31, past a signed 32-bit counter, and
  // two atoms from Lamport 0xFFFFFFFF run past 32 bits in the same way.
  struct Check {
    std::string name;
    Change change;
    bool ok;
  } checks[] = {
      {"sound", make_change(1, 3, 0, {ID{1, 2}, ID{2, 9}}, 0, map_sets(3, 2)), true},
      {"own dependency not the predecessor", make_change(1, 3, 0, {ID{1, 1}}, 0, map_sets(3, 1)), false},
      {"negative counter", make_change(1, -2, 0, {}, 0, map_sets(-2, 1)), false},
      {"counter overflow", make_change(1, 2147483646, 0, {}, 0, map_sets(2147483646, 2)), false},
      {"lamport overflow", make_change(1, 0, 0xFFFFFFFF, {}, 0, map_sets(0, 2)), false},
      {"negative dependency counter", make_change(1, 0, 0, {ID{2, -1}}, 0, map_sets(0, 1)), false},
      {"no ops", make_change(1, 0, 0, {}, 0, {}), false},
  };
  for (const auto& k : checks) EXPECT_EQ(check_change(k.change).ok(), k.ok) << k.name;
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// The walk must show the changes of both blocks whether they are already decoded or not, and must
// return an error when one of them cannot be decoded.
TEST(ChangeStore, IterBlocksHandsOutEveryBlockAndReportsOneThatDoesNotDecode) {
  SharedArena arena;
  ContainerIdx m = arena.register_container(ContainerID::new_root(InternalString("m"), ContainerType::Map));
  // The ops are numbered from 0, so they fit only a change that starts at counter 0.
  auto sets = [&](int n) {
    std::vector<Op> ops;
    for (int i = 0; i < n; i++) ops.push_back(Op(i, m, OpContent(MapOpContent{"k", KelpValue::from_i64(i)})));
    return ops;
  };
  ChangeStore store(arena);
  store.insert_change(make_change(1, 0, 0, {}, 0, sets(3)), false, false);
  // Peer 1's three atoms take Lamport 0 to 2, so this change starts at 3. Different peers never
  // share a block, which gives two blocks of one change each.
  store.insert_change(make_change(2, 0, 3, {ID{1, 2}}, 0, sets(2)), false, false);
  VersionVector vv{{1, 3}, {2, 2}};
  // Peer 2's last op is the only frontier, because its change depends on peer 1's last op.
  Frontiers fr(ID{2, 1});
  size_t changes = 0;
  ASSERT_TRUE(store.iter_blocks([&](const std::vector<Change>& cs) { changes += cs.size(); }).ok());
  EXPECT_EQ(changes, 2u);

  // Loaded from an image, blocks stay encoded until the walk.
  Bytes image = store.encode_all(vv, fr);
  ChangeStore loaded(arena);
  ASSERT_TRUE(loaded.import_all(image).ok());
  changes = 0;
  // The import may have parsed the block of the frontiers already, so the count is compared with
  // this one and not with zero.
  size_t parsed = loaded.parsed_block_count();
  ASSERT_TRUE(loaded.iter_blocks([&](const std::vector<Change>& cs) { changes += cs.size(); }).ok());
  EXPECT_EQ(changes, 2u);
  EXPECT_EQ(loaded.parsed_block_count(), parsed);  // decoded for the walk, not kept

  // Peer 1's block damaged behind its header: the import reads only the
  // headers at the edges of each peer's range (and the block holding the
  // frontiers, peer 2's), the walk finds the rest.
  KvWrapper kv;
  ASSERT_TRUE(kv.import(image).ok());
  // A block is stored under the id of its first op, here counter 0 of peer 1.
  auto key = block_key(ID{1, 0});
  std::optional<Bytes> block = kv.get(ByteView(key.data(), key.size()));
  ASSERT_TRUE(block.has_value());
  std::vector<uint8_t> cut(block->view().begin(), block->view().end());
  // Only the last three bytes are spoiled, so the header at the front stays readable.
  for (size_t i = cut.size() - 3; i < cut.size(); ++i) cut[i] = 0xFF;
  kv.set(Bytes::copy_from(ByteView(key.data(), key.size())), Bytes(std::move(cut)));
  ChangeStore damaged(arena);
  // The store writes a new image around the spoiled block, so the import sees a sound file and
  // succeeds; the error appears only once the walk decodes that block.
  ASSERT_TRUE(damaged.import_all(kv.export_all()).ok());
  EXPECT_FALSE(damaged.iter_blocks([](const std::vector<Change>&) {}).ok());
}

}  // namespace
}  // namespace kelp
