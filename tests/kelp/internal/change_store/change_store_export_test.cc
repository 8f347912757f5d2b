/*
 * Checks the ways a change store is written out and read back: updates since a version, whole
 * images, forked ranges, id spans and trimmed histories. make_history builds a seeded history, a
 * test inserts its changes into a store on the history's own arena, and the exported bytes are
 * decoded or imported again. Results are mostly compared as sets of (peer, counter) pairs, since
 * the store may merge or cut changes and their borders then differ from those inserted.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/internal/change_store/change_store.h"

namespace kelp {
namespace {

// `vv` and `frontiers` describe the state after the last change, so together they are what an
// export of the whole history needs. The list ops point into `arena`, which is why the stores and
// decoders of a test are given this same arena.
struct History {
  SharedArena arena;
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  std::vector<Change> changes;
  std::vector<VersionVector> prefixes;  // the version before each change, then the final one
  VersionVector vv;
  Frontiers frontiers;
};

// A random history of three peers: each change depends on its own
// predecessor and now and then on another peer's latest op.
// Now and then the clock leaps by `jump`, as after merging a far peer.
History make_history(uint32_t seed, int n, Lamport jump = 0) {
  History h;
  std::mt19937 rng(seed);
  // The ids reach from a small number through 2^50 to 2^64 - 4, so code that cuts a peer to 32
  // bits or orders it as signed gives wrong results here.
  const PeerID peers[] = {11, 1ull << 50, ~PeerID{0} - 3};
  Lamport clock = 0;
  for (int i = 0; i < n; i++) {
    PeerID p = peers[rng() % 3];
    // A peer's end in the version is its next free counter; a peer not seen yet starts at 0.
    Counter c = h.vv.get(p).value_or(0);
    Change ch;
    ch.id = ID{p, c};
    ch.lamport = clock;
    // The factor is drawn anew each time, so stamps are not in order: change 5 gets 1005 or 11000.
    // Some neighbours thus lie close in time and others far apart, which decides whether the store
    // may merge them.
    ch.timestamp = 1000 + i * (rng() % 2 ? 1 : 2000);
    std::vector<ID> deps;
    if (c > 0) deps.push_back(ID{p, c - 1});
    PeerID other = peers[rng() % 3];
    // The other peer must already have an op, otherwise its end minus one would name counter -1.
    if (other != p && h.vv.get(other).value_or(0) > 0 && rng() % 3 == 0)
      deps.push_back(ID{other, h.vv.end_of(other) - 1});
    ch.deps = Frontiers::from_ids(deps);
    int ops = 1 + rng() % 3;
    Counter at = c;
    for (int k = 0; k < ops; k++) {
      if (rng() % 2) {
        ch.push_op(Op(at, h.map, OpContent(MapOpContent{"k" + std::to_string(rng() % 5), KelpValue::from_i64(i)})));
        at++;
      } else {
        // A list insert takes one counter per value, a map set takes one in all. An insert of four
        // values at counter 7 is therefore followed by an op at 11.
        std::vector<KelpValue> vals(1 + rng() % 4, KelpValue::from_i64(k));
        auto [s, e] = h.arena.alloc_values(vals);
        ch.push_op(Op(at, h.list, OpContent(StoredListOp(StoredListOp::Insert{SliceRange{s, e}, 0}))));
        at += static_cast<Counter>(vals.size());
      }
    }
    // The prefix has to be taken before `vv` moves on, so that prefixes[i] leaves out changes[i].
    h.prefixes.push_back(h.vv);
    h.changes.push_back(ch);
    h.vv.insert(p, at);
    h.frontiers.update_on_new_change(ID{p, at - 1}, ch.deps);
    // The clock is shared by the three peers and moves past the whole change, so no two atoms have
    // the same Lamport time. A change of four atoms at 10 fills 10 to 13, and the next starts at
    // 14 or 15 unless a leap is added.
    clock += static_cast<Lamport>(at - c) + rng() % 2 + (rng() % 16 == 0 ? jump : 0);
  }
  h.prefixes.push_back(h.vv);
  return h;
}

using Atoms = std::set<std::pair<PeerID, Counter>>;

// One pair per counter, with the end left out: a change of three atoms at counter 5 gives 5, 6 and
// 7.
Atoms atoms_of(const Change& c) {
  Atoms a;
  for (Counter k = c.id.counter; k < c.ctr_end(); k++) a.insert({c.id.peer, k});
  return a;
}

// For each prefix as the starting version, the updates must hold exactly the atoms at or past that
// version, each sent once. The starts run from the empty version to the latest one.
TEST(ChangeStoreExport, UpdatesSinceEveryPrefix) {
  History h = make_history(3, 120);
  ChangeStore s(h.arena);
  // Insertion follows the order of creation, so the changes a new one depends on are already in
  // the store.
  for (const Change& c : h.changes) s.insert_change(c, true, true);
  Atoms all;
  for (const Change& c : h.changes) {
    Atoms a = atoms_of(c);
    all.insert(a.begin(), a.end());
  }
  for (const VersionVector& from : h.prefixes) {
    std::vector<uint8_t> body;
    expect_parsed(s.encode_updates_since(from, h.vv, body));
    // A start that shares the latest version's table (a prefix copied from
    // it) gives the bytes of one read afresh.
    auto fresh = VersionVector::decode(from.encode());
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->peers_apart(h.vv).has_value());
    std::vector<uint8_t> fresh_body;
    expect_parsed(s.encode_updates_since(*fresh, h.vv, fresh_body));
    EXPECT_EQ(body, fresh_body);
    Atoms got;
    PeerID last_peer = 0;
    CompactReader r(body);
    // The body is a plain run of length-prefixed blocks with no count in front, so reading goes on
    // until no bytes are left.
    while (!r.empty()) {
      auto block = r.read_len_bytes();
      ASSERT_TRUE(block.ok());
      auto changes = ChangeStore::decode_update_block(*block, h.arena, VersionVector());
      ASSERT_TRUE(changes.ok()) << changes.error().to_string();
      ASSERT_FALSE(changes->empty());
      // Equal peers are allowed, since one peer's changes may fill several blocks. Starting
      // `last_peer` at 0 lets the first block pass whatever its peer.
      EXPECT_GE(changes->front().id.peer, last_peer) << "blocks ascend by peer";
      last_peer = changes->front().id.peer;
      for (const Change& c : *changes) {
        for (auto a : atoms_of(c)) EXPECT_TRUE(got.insert(a).second) << "atom sent twice";
      }
    }
    Atoms want;
    for (auto a : all) {
      // A peer missing from `from` counts as 0, so all its atoms are wanted.
      if (a.second >= from.get(a.first).value_or(0)) want.insert(a);
    }
    ASSERT_EQ(got, want);
  }
  // Equal versions must give no bytes at all, not even an empty block.
  std::vector<uint8_t> none;
  expect_parsed(s.encode_updates_since(h.vv, h.vv, none));
  EXPECT_TRUE(none.empty());
}

// The second store is filled only from the image, so the lookups below have to work on blocks that
// are not parsed yet.
TEST(ChangeStoreExport, ImageRoundTripWithBlocksUnloaded) {
  History h = make_history(5, 300);
  ChangeStore s(h.arena);
  for (const Change& c : h.changes) s.insert_change(c, true, true);
  Bytes image = s.encode_all(h.vv, h.frontiers);
  // A second export without changes reuses the stored bytes.
  EXPECT_EQ(s.encode_all(h.vv, h.frontiers).view().size(), image.size());

  ChangeStore t(h.arena);
  auto info = t.import_all(image);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_TRUE(info->vv == h.vv);
  EXPECT_TRUE(info->frontiers == h.frontiers);
  EXPECT_FALSE(info->start_version);
  // Three peers can give at most three frontier ids, hence the bound. It is checked before the
  // lookups, which may parse further blocks.
  EXPECT_LE(t.parsed_block_count(), 3u) << "only the blocks of the frontiers are parsed";
  EXPECT_EQ(t.change_count(), s.change_count());

  std::mt19937 rng(9);
  for (int q = 0; q < 200; q++) {
    const Change& pick = h.changes[rng() % h.changes.size()];
    PeerID p = pick.id.peer;
    Lamport lam = rng() % (h.changes.back().lamport + 10);
    // Within a peer, Lamport times rise with the counters, so the last hit is the greatest one.
    // For a change at counter 5 and Lamport 20 with three atoms, a limit of 21 gives 6. It stays
    // empty when the peer has nothing that early.
    std::optional<Counter> want;
    for (const Change& c : h.changes) {
      if (c.id.peer != p) continue;
      for (uint64_t k = 0; k < c.atom_len(); k++) {
        if (c.lamport + k <= lam) want = c.id.counter + static_cast<Counter>(k);
      }
    }
    auto got = expect_parsed(t.change_at_or_before_lamport(p, lam));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      // The change found only has to contain the wanted counter, because a merged one may start
      // earlier than the change inserted.
      ASSERT_LE(got->change().id.counter, *want);
      ASSERT_LT(*want, got->change().ctr_end());
    }
    auto byid = expect_parsed(t.get_change(pick.id));
    ASSERT_TRUE(byid);
    EXPECT_LE(byid->change().id.counter, pick.id.counter);
  }
}

// Lookups by Lamport time against brute force, with leaps in the clock far
// larger than the bisecting threshold, both on a store built in memory and
// on one imported with only some of its blocks loaded.
TEST(ChangeStoreExport, LamportLookupWithLeapsAndHoles) {
  // One change in sixteen or so adds a leap of 50000, so neighbouring changes of a peer can be far
  // apart in Lamport time though their counters touch.
  History h = make_history(21, 2500, 50000);
  ChangeStore built(h.arena);
  for (const Change& c : h.changes) built.insert_change(c, true, true);
  ChangeStore imported(h.arena);
  ASSERT_TRUE(imported.import_all(built.encode_all(h.vv, h.frontiers)).ok());
  std::mt19937 rng(4);
  // Load a few scattered blocks so memory has holes between them.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(expect_parsed(imported.get_change(h.changes[rng() % h.changes.size()].id)));
  const Lamport top = h.changes.back().lamport + 10;
  for (ChangeStore* s : {&built, &imported}) {
    for (int q = 0; q < 300; q++) {
      PeerID p = h.changes[rng() % h.changes.size()].id.peer;
      // About 156 leaps of 50000 push `top` into the millions, where a plain draw would hardly
      // ever land near the start. Every third query therefore stays below 64, where a peer may
      // have no atom yet.
      Lamport lam = q % 3 == 0 ? rng() % 64 : rng() % top;
      std::optional<Counter> want;
      for (const Change& c : h.changes) {
        if (c.id.peer != p) continue;
        for (uint64_t k = 0; k < c.atom_len(); k++) {
          if (c.lamport + k <= lam) want = c.id.counter + static_cast<Counter>(k);
        }
      }
      auto got = expect_parsed(s->change_at_or_before_lamport(p, lam));
      ASSERT_EQ(got.has_value(), want.has_value()) << p << " " << lam;
      if (got) {
        ASSERT_LE(got->change().id.counter, *want) << p << " " << lam;
        ASSERT_LT(*want, got->change().ctr_end()) << p << " " << lam;
      }
    }
  }
  EXPECT_GT(imported.blocks().size(), 6u);
}

TEST(ChangeStoreExport, ForkRange) {
  History h = make_history(8, 150);
  ChangeStore s(h.arena);
  for (const Change& c : h.changes) s.insert_change(c, true, true);
  struct Case {
    const char* name;
    VersionVector start;
    // An image whose version names ops that it holds no block for is
    // refused: without a start version every peer's blocks start at 0.
    bool importable = true;
  };
  const Case cases[] = {
      {"whole history", VersionVector()},
      {"from a middle prefix", h.prefixes[h.prefixes.size() / 2], false},
      {"from the latest version", h.vv, false},
      {"a peer wholly before the start",
       [&] {
         // The start covers all ops of the first peer in the version and none of the others. The
         // image then lacks that peer's blocks while its version still counts them, so the import
         // must refuse it.
         VersionVector v;
         auto it = h.vv.begin();
         v.insert(it->first, it->second);
         return v;
       }(),
       false},
  };
  for (const Case& tc : cases) {
    // Forking succeeds in each case; a refusal is expected only when the image is imported.
    auto image = s.fork_range(tc.start, h.frontiers, h.vv);
    ASSERT_TRUE(image.ok()) << tc.name;
    ChangeStore t(h.arena);
    auto info = t.import_all(*image);
    if (!tc.importable) {
      EXPECT_FALSE(info.ok()) << tc.name;
      continue;
    }
    ASSERT_TRUE(info.ok()) << tc.name << ": " << info.error().to_string();
    EXPECT_TRUE(info->vv == h.vv) << tc.name;
    EXPECT_FALSE(info->start_version) << tc.name;
    Atoms got, want;
    expect_parsed(t.visit_all_changes([&](const Change& c) {
      for (auto a : atoms_of(c)) EXPECT_TRUE(got.insert(a).second) << tc.name;
    }));
    for (const Change& c : h.changes) {
      for (auto a : atoms_of(c)) {
        if (a.second >= tc.start.get(a.first).value_or(0)) want.insert(a);
      }
    }
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST(ChangeStoreExport, ImportRefusals) {
  History h = make_history(8, 40);
  ChangeStore s(h.arena);
  for (const Change& c : h.changes) s.insert_change(c, true, true);
  Bytes image = s.encode_all(h.vv, h.frontiers);
  ChangeStore t(h.arena);
  auto bad = t.import_all(Bytes::from_str("KELX123456789"));
  ASSERT_FALSE(bad.ok());
  // The whole text is compared, doubled prefix included, so a change in how errors are wrapped
  // shows up here.
  EXPECT_EQ(bad.error().to_string(), "Decode error: (Decode error: (Invalid magic number))");
  // Flipping any byte of the image is refused; the store stays usable.
  std::vector<uint8_t> img(image.data(), image.data() + image.size());
  // Every third byte is tried, each on a fresh copy and a fresh store, so one flip cannot hide or
  // add to another. The xor always alters the byte.
  for (size_t i = 0; i < img.size(); i += 3) {
    std::vector<uint8_t> b = img;
    b[i] ^= 0x40;
    ChangeStore u(h.arena);
    EXPECT_FALSE(u.import_all(Bytes(std::move(b))).ok()) << i;
  }
  // An image whose version claims more than its blocks hold.
  ChangeStore w(h.arena);
  for (const Change& c : h.changes) w.insert_change(c, true, true);
  // Peer 999 is none of the history's peers, so no block can back the four ops claimed for it.
  VersionVector more = h.vv;
  more.insert(999, 4);
  SharedKvStore kv = MemKvStore::new_default();
  ASSERT_TRUE(kv->store->import_all(image).ok());
  // Only the version keys are overwritten and the store then exports itself again. The image is
  // well formed as a key-value file, and the refusal has to come from comparing its version with
  // its blocks.
  write_version_keys(*kv->store, more, h.frontiers);
  ChangeStore x(h.arena);
  EXPECT_FALSE(x.import_all(kv->store->export_all()).ok());
}

// The ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and
// the loop is left by hand, giving the atoms read so far. The set swallows repeats, so this does
// not notice an atom sent twice.
Atoms atoms_of_body(const std::vector<uint8_t>& body, const SharedArena& arena) {
  Atoms got;
  CompactReader r(body);
  while (!r.empty()) {
    auto block = r.read_len_bytes();
    EXPECT_TRUE(block.ok());
    if (!block.ok()) break;
    auto changes = ChangeStore::decode_update_block(*block, arena, VersionVector());
    EXPECT_TRUE(changes.ok());
    if (!changes.ok()) break;
    for (const Change& c : *changes) {
      Atoms a = atoms_of(c);
      got.insert(a.begin(), a.end());
    }
  }
  return got;
}

TEST(ChangeStoreExport, SpansAndSnapshotChanges) {
  History h = make_history(13, 80);
  ChangeStore s(h.arena);
  for (const Change& c : h.changes) s.insert_change(c, true, true);
  const PeerID p = h.changes[0].id.peer;
  // The spans below reach up to counter 9, so the peer must own at least ten atoms.
  ASSERT_GE(h.vv.end_of(p), 10);
  struct Case {
    std::string name;
    IdSpan span;
    // The counters expected, as a half-open range. The reversed span runs 9, 8, 7, 6, 5 and leaves
    // out 4, which is the range from 5 to 10.
    Counter from, to;
  } cases[] = {
      {"forward", IdSpan(p, 5, 10), 5, 10},
      {"backwards (9..4) is 5..9", IdSpan(p, 9, 4), 5, 10},
      {"empty", IdSpan(p, 3, 3), 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> body;
    expect_parsed(s.export_blocks_in_spans(std::span<const IdSpan>(&c.span, 1), body));
    Atoms want;
    for (Counter k = c.from; k < c.to; k++) want.insert({p, k});
    EXPECT_EQ(atoms_of_body(body, h.arena), want) << c.name;
  }
  Bytes image = s.encode_all(h.vv, h.frontiers);
  VersionVector half;
  // Halving rounds down, so a peer that ends at 7 is cut at 3 and keeps 3 to 6. The cut takes no
  // heed of where changes begin, so a change may have to be sliced.
  for (const auto& [peer, end] : h.vv) half.insert(peer, end / 2);
  auto rest = ChangeStore::decode_snapshot_changes(image, h.arena, half);
  ASSERT_TRUE(rest.ok());
  Atoms got, want;
  for (const Change& c : *rest) {
    Atoms a = atoms_of(c);
    got.insert(a.begin(), a.end());
  }
  for (const auto& [peer, end] : h.vv) {
    for (Counter k = end / 2; k < end; k++) want.insert({peer, k});
  }
  EXPECT_EQ(got, want);

  // A trimmed history starts at `half`; its updates never reach below it.
  auto shallow = s.export_from(half, Frontiers(), h.vv, h.frontiers);
  ASSERT_TRUE(shallow.ok());
  ChangeStore t(h.arena);
  auto info = t.import_all(*shallow);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  // Unlike the whole image above, a trimmed one must bring a start version, which explains why its
  // blocks do not begin at 0.
  ASSERT_TRUE(info->start_version);
  EXPECT_TRUE(info->start_version->first == half);
  std::vector<uint8_t> body;
  // The request starts from nothing, yet only the atoms from `half` on can come back, so the same
  // expected set serves again.
  expect_parsed(t.encode_updates_since(VersionVector(), h.vv, body));
  EXPECT_EQ(atoms_of_body(body, h.arena), want);
}

}  // namespace
}  // namespace kelp
