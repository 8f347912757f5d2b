/*
 * Tests frontiers, sets of ids with one counter per peer, from building and editing through
 * encoding to the algorithms that read a causal graph. Frontiers may be empty, hold one id or hold
 * a map, and must compare and encode alike however they were reached. Copies stay apart from later
 * writes. For the graph algorithms, FakeGraph answers lookups from a short list of nodes written
 * out in each test.
 */
#include "kelp/version/frontiers.h"

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <vector>

namespace kelp {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// type. Inside the unnamed namespace below it would not be found.
inline void PrintTo(const Frontiers& f, std::ostream* os) { *os << f.debug_string(); }
inline void PrintTo(const VersionVector& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

constexpr PeerID A = 1, B = 2, C = 3;
using Bytes = std::vector<uint8_t>;

TEST(FrontiersTest, FromIds) {
  struct Case {
    std::vector<ID> ids;
    size_t size;
    bool single;
    Frontiers expected;
    const char* name;
  } cases[] = {
      {{}, 0, false, Frontiers(), "empty list"},
      {{{A, 3}, {A, 5}}, 1, true, Frontiers(ID{A, 5}), "one peer keeps the largest counter"},
      {{{A, 3}, {B, 2}}, 2, false, Frontiers{{A, 3}, {B, 2}}, "two peers"},
      {{{A, 7}, {B, 2}, {A, 1}}, 2, false, Frontiers{{A, 7}, {B, 2}}, "repeated peer"},
  };
  for (const Case& c : cases) {
    Frontiers f = Frontiers::from_ids(c.ids);
    EXPECT_EQ(f.size(), c.size) << c.name;
    EXPECT_EQ(f.as_single().has_value(), c.single) << c.name;
    EXPECT_EQ(f, c.expected) << c.name;
  }
}

TEST(FrontiersTest, PushAndRemove) {
  Frontiers f(ID{A, 5});
  // A smaller counter of a present peer changes nothing, since push keeps the larger one.
  f.push({A, 4});
  EXPECT_EQ(f, Frontiers(ID{A, 5}));
  f.push({B, 2});
  EXPECT_EQ(f, (Frontiers{{A, 5}, {B, 2}}));
  EXPECT_EQ(f.size(), 2u);

  struct Case {
    Frontiers before;
    ID removed;
    Frontiers after;
    const char* name;
  } cases[] = {
      {Frontiers(ID{A, 5}), {A, 4}, Frontiers(ID{A, 5}), "other counter of a present peer"},
      {Frontiers(ID{A, 5}), {A, 5}, Frontiers(), "the one id"},
      {Frontiers{{A, 5}, {B, 2}}, {B, 2}, Frontiers(ID{A, 5}), "map left with one id"},
      {Frontiers{{A, 5}, {B, 2}, {C, 1}}, {C, 1}, Frontiers{{A, 5}, {B, 2}}, "map stays a map"},
  };
  // Not const, because remove edits the case in place. as_single is checked besides equality: a
  // map reduced to one id has to answer like frontiers built from that id.
  for (Case& c : cases) {
    c.before.remove(c.removed);
    EXPECT_EQ(c.before, c.after) << c.name;
    EXPECT_EQ(c.before.as_single().has_value(), c.after.size() == 1) << c.name;
  }
}

TEST(FrontiersTest, CopiesDoNotSeeWrites) {
  Frontiers a{{A, 5}, {B, 2}};
  Frontiers b = a;
  b.push({C, 1});
  b.remove({A, 5});
  EXPECT_EQ(a, (Frontiers{{A, 5}, {B, 2}}));
  EXPECT_EQ(b, (Frontiers{{B, 2}, {C, 1}}));
  // A copy of written frontiers equals them until one side writes, and
  // again once both hold the same ids.
  Frontiers c = b;
  EXPECT_EQ(c, b);
  c.push({A, 7});
  EXPECT_NE(c, b);
  EXPECT_NE(b, c);
  // b held {B, 2} and {C, 1}, so this write brings it to the same three ids as c, though each side
  // was written on its own.
  b.push({A, 7});
  EXPECT_EQ(c, b);
  Frontiers empty;
  empty.merge_max(a);
  EXPECT_EQ(empty, a);
  Frontiers one(ID{A, 9});
  // A keeps its own 9 over the 5 merged in, and B joins from the other side.
  one.merge_max(a);
  EXPECT_EQ(one, (Frontiers{{A, 9}, {B, 2}}));
}

TEST(FrontiersTest, UpdateOnNewChange) {
  // The new id is {A, 6} in each case. Ids named in the deps leave the frontiers, then the new id
  // is pushed. With dep {A, 4} nothing matches, yet {A, 5} still goes, because the push keeps the
  // larger counter of a peer.
  struct Case {
    Frontiers before, deps, after;
    const char* name;
  } cases[] = {
      {Frontiers(ID{A, 5}), Frontiers(ID{A, 5}), Frontiers(ID{A, 6}), "continues the only id"},
      {Frontiers{{A, 5}, {B, 2}}, Frontiers(ID{A, 5}), Frontiers{{A, 6}, {B, 2}}, "replaces one of two"},
      {Frontiers{{A, 5}, {B, 2}}, Frontiers(ID{A, 4}), Frontiers{{A, 6}, {B, 2}}, "absent dep, push keeps max"},
      {Frontiers{{A, 5}, {B, 2}}, Frontiers{{A, 5}, {B, 2}}, Frontiers(ID{A, 6}), "merges everything"},
      {Frontiers(), Frontiers(), Frontiers(ID{A, 6}), "first change"},
      {Frontiers(ID{B, 2}), Frontiers(ID{A, 5}), Frontiers{{A, 6}, {B, 2}}, "one head, another dep"},
      {Frontiers(ID{B, 2}), Frontiers(), Frontiers{{A, 6}, {B, 2}}, "one head, no dep"},
      {Frontiers(ID{A, 5}), Frontiers{{A, 5}, {B, 2}}, Frontiers(ID{A, 6}), "one head among the deps"},
  };
  for (Case& c : cases) {
    c.before.update_on_new_change({A, 6}, c.deps);
    EXPECT_EQ(c.before, c.after) << c.name;
  }
  // More than 8 ids skip the equality shortcut and give the same result.
  std::vector<ID> many;
  for (PeerID p = 10; p < 20; ++p) many.push_back({p, 1});
  Frontiers f = Frontiers::from_ids(many);
  // All ten heads are among the deps, so the new id is left alone.
  f.update_on_new_change({A, 0}, Frontiers::from_ids(many));
  EXPECT_EQ(f, Frontiers(ID{A, 0}));
}

TEST(FrontiersTest, SetOneFromEveryForm) {
  Frontiers written{{A, 5}, {B, 2}, {C, 1}};
  written.push({A, 8});  // a pending write on the map form
  // Taken before the loop so that the last check can tell whether set_one on a copy in the table
  // reached the source.
  const Frontiers written_copy = written;
  struct Case {
    Frontiers before;
    const char* name;
  } cases[] = {
      {Frontiers(), "empty"},
      {Frontiers(ID{B, 3}), "one id"},
      {Frontiers{{A, 5}, {B, 2}}, "map"},
      {written, "map with pending writes"},
  };
  for (Case& c : cases) {
    const Frontiers kept = c.before;
    c.before.set_one({A, 9});
    EXPECT_EQ(c.before, Frontiers(ID{A, 9})) << c.name;
    EXPECT_EQ(c.before.size(), 1u) << c.name;
    EXPECT_EQ(c.before.as_single(), (ID{A, 9})) << c.name;
    // Writes still pending from the map form would show up as extra ids in the bytes.
    EXPECT_EQ(c.before.encode(), Frontiers(ID{A, 9}).encode()) << c.name;
    EXPECT_EQ(c.before.to_vec(), std::vector<ID>{(ID{A, 9})}) << c.name;
    // A copy taken before keeps what it had.
    EXPECT_NE(kept, c.before) << c.name;
    // A further push must start from the one id. For the case with pending writes, an old {C, 1}
    // coming back would break the comparison below.
    c.before.push({B, 4});
    EXPECT_EQ(c.before, (Frontiers{{A, 9}, {B, 4}})) << c.name;
  }
  EXPECT_EQ(written, written_copy);
}

TEST(FrontiersTest, RangeFor) {
  for (const Frontiers& f : {Frontiers(), Frontiers(ID{A, 5}), Frontiers{{A, 5}, {B, 2}, {C, 1}}}) {
    std::vector<ID> seen;
    for (ID id : f) seen.push_back(id);
    // Compared without regard to order, so the loop and to_vec need to agree on the ids alone.
    EXPECT_TRUE(same_ids(seen, f.to_vec())) << f.debug_string();
    EXPECT_EQ(seen.size(), f.size());
  }
}

TEST(FrontiersTest, SameIds) {
  // Both lists have three ids drawn from the same two, but {A, 1} is doubled on the left and {B,
  // 2} on the right. Comparing sizes and membership alone would call them equal.
  EXPECT_FALSE(same_ids({{A, 1}, {A, 1}, {B, 2}}, {{B, 2}, {A, 1}, {B, 2}}));
  EXPECT_TRUE(same_ids({{B, 2}, {A, 1}}, {{A, 1}, {B, 2}}));
  EXPECT_FALSE(same_ids({{A, 1}}, {{A, 1}, {B, 2}}));
}

TEST(FrontiersTest, EncodeVectors) {
  // The bytes are a count, then peer and counter for each id, the counter in zigzag form: 5
  // becomes 0x0A, 7 becomes 0x0E. Ids are written in peer order, so the last two cases give the
  // same bytes from opposite orders.
  struct Case {
    Frontiers f;
    Bytes bytes;
  } cases[] = {
      {Frontiers(), {0x00}},
      {Frontiers(ID{1, 5}), {0x01, 0x01, 0x0A}},
      {Frontiers{{2, 3}, {1, 7}}, {0x02, 0x01, 0x0E, 0x02, 0x06}},
      {Frontiers{{1, 7}, {2, 3}}, {0x02, 0x01, 0x0E, 0x02, 0x06}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.encode(), c.bytes) << c.f.debug_string();
    auto back = Frontiers::decode(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.f);
  }
  EXPECT_EQ(Frontiers(ID{1, 5}).debug_string(), "Frontiers([5@1])");
  EXPECT_EQ(Frontiers().debug_string(), "Frontiers([])");
}

TEST(FrontiersTest, DecodeFailures) {
  // In order: no count; a count of 1 with no id; a peer without its counter; a count of 2 with one
  // id; a counter whose fifth byte goes past 32 bits; and a count varint that is cut short.
  std::vector<Bytes> bad = {
      {}, {0x01}, {0x01, 0x01}, {0x02, 0x01, 0x0A}, {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, {0x80},
  };
  for (const Bytes& b : bad) {
    auto r = Frontiers::decode(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Decode error: (Decode Frontiers error)");
  }
}

TEST(FrontiersTest, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    std::vector<ID> ids;
    int n = static_cast<int>(rng() % 6);
    // Two in three peers fall in 0 to 3, so repeats are common and from_ids has to pick the larger
    // counter. The cast lets counters be negative.
    for (int k = 0; k < n; ++k) ids.push_back({rng() % 3 == 0 ? rng() : rng() % 4, static_cast<Counter>(rng())});
    Frontiers f = Frontiers::from_ids(ids);
    auto back = Frontiers::decode(f.encode());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, f);
    EXPECT_EQ(back->encode(), f.encode());
  }
}

// A causal graph of a few nodes, enough for the frontier algorithms.
struct Node {
  PeerID peer;
  Counter cnt;
  // Lamport time of the node's first id; later ids count on from it.
  Lamport lamport;
  // The node covers counters cnt to cnt + len - 1.
  Counter len;
  Frontiers deps;
};

// Answers the graph queries by scanning nodes. Pointers from find lead into that vector, so it
// must stay unchanged while a walk runs. latest and latest_vv are not derived from nodes; a test
// that needs them fills them to match.
struct FakeGraph {
  std::vector<Node> nodes;
  Frontiers latest;
  ImVersionVector latest_vv;

  // Finds the node whose counter range holds the id, or null: a node with cnt 0 and len 4 holds
  // counter 3 but not 4.
  const Node* find(ID id) const {
    for (const Node& n : nodes) {
      if (n.peer == id.peer && n.cnt <= id.counter && id.counter < n.cnt + n.len) return &n;
    }
    return nullptr;
  }
  // Adds the id's offset within its node to the node's lamport. In a node with cnt 0 and lamport
  // 4, counter 5 gives 9.
  std::optional<Lamport> lamport_of_id(ID id) const {
    const Node* n = find(id);
    if (!n) return std::nullopt;
    return n->lamport + static_cast<Lamport>(id.counter - n->cnt);
  }
  // Visits the node holding id, then its ancestors, with the highest lamport end first. As a
  // dependency ends earlier than the node built on it, nodes come before what they depend on.
  // visit ends the walk by returning false; an unknown id visits nothing.
  template <typename F>
  void walk_ancestors(ID id, F visit) const {
    auto later = [](const Node* a, const Node* b) { return a->lamport + a->len < b->lamport + b->len; };
    std::priority_queue<const Node*, std::vector<const Node*>, decltype(later)> q(later);
    std::vector<const Node*> seen;
    if (const Node* n = find(id)) q.push(n);
    while (!q.empty()) {
      const Node* n = q.top();
      q.pop();
      // A node reached along two paths is queued twice, and visiting it again would repeat its
      // whole past.
      if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
      seen.push_back(n);
      if (!visit(*n)) return;
      // Deps must name ids held by nodes, because the queued pointer is read later in the walk.
      n->deps.for_each([&](ID d) { q.push(find(d)); });
    }
  }
  const Frontiers& frontiers() const { return latest; }
  const ImVersionVector& vv() const { return latest_vv; }
  // Collects the ends of the ancestors but leaves out the node itself, so the result describes
  // what came before the node's first id, even when id lies further inside.
  std::optional<ImVersionVector> deps_vv_of(ID id) const {
    const Node* n = find(id);
    if (!n) return std::nullopt;
    ImVersionVector v;
    walk_ancestors(id, [&](const Node& a) {
      // include_id takes the last counter and stores the end after it: a node with cnt 0 and len 4
      // passes 3 and yields 4.
      if (&a != n) v.include_id({a.peer, a.cnt + a.len - 1});
      return true;
    });
    return v;
  }
};

TEST(FrontiersTest, ShrinkFrontiers) {
  // In the first graph A's node builds on {B, 3}, so that id is in the past of {A, 5} and can be
  // dropped. In the second the nodes have no deps, so neither id covers the other.
  FakeGraph dependent{{{B, 0, 0, 4, {}}, {A, 0, 4, 6, Frontiers(ID{B, 3})}}, {}, {}};
  FakeGraph concurrent{{{B, 0, 0, 4, {}}, {A, 0, 0, 6, {}}}, {}, {}};
  FakeGraph only_a{{{A, 0, 0, 6, {}}}, {}, {}};
  Frontiers both{{A, 5}, {B, 3}};

  auto r = shrink_frontiers(both, dependent);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Frontiers(ID{A, 5}));
  // An earlier id of the dependency is in the past as well.
  EXPECT_EQ(*shrink_frontiers(Frontiers{{A, 5}, {B, 1}}, dependent), Frontiers(ID{A, 5}));
  EXPECT_EQ(*shrink_frontiers(both, concurrent), both);
  auto missing = shrink_frontiers(both, only_a);
  ASSERT_FALSE(missing.ok());
  // The error carries the id that the graph could not find.
  EXPECT_EQ(missing.error(), (ID{B, 3}));
  // One id is returned as it is, without asking the graph.
  EXPECT_EQ(*shrink_frontiers(Frontiers(ID{C, 9}), only_a), Frontiers(ID{C, 9}));
}

TEST(FrontiersTest, FrontiersToVv) {
  FakeGraph g{{{A, 0, 0, 4, {}}, {B, 0, 4, 2, Frontiers(ID{A, 3})}, {C, 0, 0, 1, {}}}, Frontiers{{B, 1}, {C, 0}}, {}};
  // Matches latest by hand: {B, 1} brings in both ids of B and the four of A below them, and {C,
  // 0} adds one.
  g.latest_vv.insert(A, 4);
  g.latest_vv.insert(C, 1);
  g.latest_vv.insert(B, 2);
  // Peer C + 1 has no node, and one unknown id makes the whole result empty although {C, 0} is
  // known.
  EXPECT_EQ(frontiers_to_vv(Frontiers{{C, 0}, {C + 1, 0}}, g), std::nullopt);
  EXPECT_EQ(frontiers_to_vv(g.latest, g), (VersionVector{{A, 4}, {B, 2}, {C, 1}}));
  EXPECT_EQ(frontiers_to_vv(Frontiers(ID{A, 3}), g), (VersionVector{{A, 4}}));
  // One of B's two ids is counted, plus all four of A through the dependency on {A, 3}.
  EXPECT_EQ(frontiers_to_vv(Frontiers(ID{B, 0}), g), (VersionVector{{A, 4}, {B, 1}}));
  EXPECT_EQ(frontiers_to_vv(Frontiers{{B, 0}, {C, 0}}, g), (VersionVector{{A, 4}, {B, 1}, {C, 1}}));
  EXPECT_EQ(frontiers_to_vv(Frontiers(), g), VersionVector());
}

}  // namespace
}  // namespace kelp
