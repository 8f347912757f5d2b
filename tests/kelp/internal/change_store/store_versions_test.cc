#include "kelp/internal/change_store/store_versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/change_store/block_encode.h"
#include "kelp/kv_store/mem_store.h"

namespace kelp {
namespace {

TEST(StoreVersions, EmptyFlushedStoreImage) {
  SharedKvStore s = MemKvStore::new_default();
  write_version_keys(*s->store, VersionVector(), Frontiers());
  Bytes image = s->store->export_all();
  // One raw block {"fr": 0, "vv": 0} and its meta entry.
  std::vector<uint8_t> golden = {0x4B, 0x45, 0x4C, 0x50, 0x00, 0x00, 0x00, 0x02, 0x00, 0x76, 0x76, 0x00,
                                 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x29, 0xA3, 0x96, 0xBE, 0x01, 0x00,
                                 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x66, 0x72, 0x00, 0x02,
                                 0x00, 0x76, 0x76, 0x80, 0x8D, 0x72, 0x82, 0x16, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(image.data(), image.data() + image.size()), golden);
  SharedKvStore t = MemKvStore::new_default();
  ASSERT_TRUE(t->store->import_all(image).ok());
  auto info = read_and_check_versions(*t->store);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->vv.empty());
  EXPECT_TRUE(info->frontiers.empty());
  EXPECT_FALSE(info->start_version);
}

TEST(StoreVersions, BlockKeys) {
  auto k = block_key(ID{0x0102030405060708ull, -2});
  std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(k.begin(), k.end()), want);
  EXPECT_TRUE(*id_of_block_key(k) == (ID{0x0102030405060708ull, -2}));
  EXPECT_FALSE(id_of_block_key(ByteView(k.data(), 11)));
  // Byte order of keys is peer order, then counter order.
  EXPECT_LT(compare_bytes(block_key(ID{1, 5}), block_key(ID{1, 6})), 0);
  EXPECT_LT(compare_bytes(block_key(ID{1, 2147483647}), block_key(ID{2, 0})), 0);
}

// A stored block only needs its leading numbers and its header for these
// checks: one change of `peer` covering [start, end), at Lamport time
// `lamport` (by default the one a single writer's history gives it).
Bytes block_value(PeerID peer, Counter start, Counter end, std::optional<Lamport> lamport = std::nullopt,
                  Frontiers deps = {}) {
  const Lamport lam = lamport.value_or(static_cast<Lamport>(start));
  EncodedBlock b;
  b.ranges = {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), lam, static_cast<uint32_t>(end - start),
              1};
  BlockChangeMeta meta{start, end - start, lam, &deps, 0, std::nullopt};
  std::vector<PeerID> peers{peer};
  BlockMetaBytes sections = encode_block_meta(std::span<const BlockChangeMeta>(&meta, 1), peers);
  b.header = sections.header;
  b.change_meta = sections.change_meta;
  std::vector<uint8_t> out;
  write_encoded_block(b, out);
  return Bytes(std::move(out));
}

TEST(StoreVersions, ImportChecks) {
  struct Block {
    PeerID peer;
    Counter start, end;
  };
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    VersionVector vv;
    std::vector<ID> frontiers;
    bool ok;
  } cases[] = {
      {"consistent", {{1, 0, 10}, {1, 10, 15}, {2, 0, 3}}, {{1, 15}, {2, 3}}, {ID{1, 14}, ID{2, 2}}, true},
      {"version claims ops of a peer without blocks", {{1, 0, 10}}, {{1, 10}, {2, 3}}, {ID{1, 9}}, false},
      {"version beyond the last block", {{1, 0, 10}}, {{1, 12}}, {ID{1, 11}}, false},
      {"block beyond the version", {{1, 0, 10}, {1, 10, 15}}, {{1, 10}}, {ID{1, 9}}, false},
      {"block of a peer the version lacks", {{1, 0, 10}, {3, 0, 1}}, {{1, 10}}, {ID{1, 9}}, false},
      {"frontier outside the stored ops", {{1, 0, 10}}, {{1, 10}}, {ID{1, 10}}, false},
      {"block of a peer between two of the version",
       {{1, 0, 10}, {2, 0, 1}, {3, 0, 5}},
       {{1, 10}, {3, 5}},
       {ID{3, 4}},
       false},
      {"block below every peer of the version", {{0, 0, 1}, {1, 0, 10}}, {{1, 10}}, {ID{1, 9}}, false},
      {"block with a negative counter", {{1, 0, 10}, {1, -5, -4}}, {{1, 10}}, {ID{1, 9}}, false},
      {"block of a peer whose version entry is zero", {{1, 0, 10}, {2, 0, 1}}, {{1, 10}, {2, 0}}, {ID{1, 9}}, false},
      {"gap between two blocks", {{1, 0, 10}, {1, 12, 15}}, {{1, 15}}, {ID{1, 14}}, false},
      {"overlapping blocks", {{1, 0, 10}, {1, 8, 15}}, {{1, 15}}, {ID{1, 14}}, false},
      {"first block after counter 0", {{1, 2, 10}}, {{1, 10}}, {ID{1, 9}}, false},
  };
  for (const auto& c : cases) {
    SharedKvStore s = MemKvStore::new_default();
    for (const Block& b : c.blocks)
      s->store->set(Bytes::copy_from(block_key(ID{b.peer, b.start})), block_value(b.peer, b.start, b.end));
    write_version_keys(*s->store, c.vv, Frontiers::from_ids(c.frontiers));
    auto r = read_and_check_versions(*s->store);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
  }
  SharedKvStore s = MemKvStore::new_default();
  s->store->set(Bytes::from_str("vv"), Bytes(VersionVector().encode()));
  auto missing = read_and_check_versions(*s->store);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Decode error: (Decode Frontiers error)");
  write_start_keys(*s->store, VersionVector{{4, 2}}, Frontiers(ID{4, 1}));
  s->store->set(Bytes::from_str("fr"), Bytes(Frontiers().encode()));
  auto shallow = read_and_check_versions(*s->store);
  ASSERT_TRUE(shallow.ok());
  ASSERT_TRUE(shallow->start_version);
  EXPECT_EQ(shallow->start_version->first.get(4), 2);
}

// Blocks are decoded lazily, and the causal graph is read from their
// headers: a header that does not decode, or that disagrees with its key,
// refuses the image at once.
TEST(StoreVersions, BlockHeadersAreChecked) {
  EncodedBlock numbers_only;
  numbers_only.ranges = {0, 10, 0, 10, 1};
  std::vector<uint8_t> bare;
  write_encoded_block(numbers_only, bare);
  struct Case {
    std::string name;
    Bytes value;
    bool ok;
  } cases[] = {
      {"header of the key's peer", block_value(1, 0, 10), true},
      {"no header section", Bytes(bare), false},
      {"header of another peer", block_value(2, 0, 10), false},
      {"header starting at another counter", block_value(1, 1, 10), false},
  };
  for (const auto& c : cases) {
    SharedKvStore s = MemKvStore::new_default();
    s->store->set(Bytes::copy_from(block_key(ID{1, 0})), c.value);
    write_version_keys(*s->store, VersionVector{{1, 10}}, Frontiers(ID{1, 9}));
    auto r = read_and_check_versions(*s->store);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
  }
}

// Every change's Lamport time must be the one its dependencies and its own
// previous op give it, as an update's import requires: then the graph has
// no cycle and the history exports to updates that import.
TEST(StoreVersions, LamportTimesFollowDependencies) {
  struct Case {
    std::string name;
    Lamport peer1_time;  // of peer 1's change [0, 10), which depends on 2@3
    Lamport peer2_time;  // of peer 2's change [0, 5)
    Frontiers peer2_deps;
    bool ok;
  } cases[] = {
      {"one after its dependency", 4, 0, {}, true},
      {"at its dependency's time", 3, 0, {}, false},
      {"far after it", 40, 0, {}, false},
      {"a first change after time 0", 6, 2, {}, false},
      {"each depending on the other", 4, 0, Frontiers(ID{1, 9}), false},
  };
  for (const auto& c : cases) {
    SharedKvStore s = MemKvStore::new_default();
    s->store->set(Bytes::copy_from(block_key(ID{1, 0})), block_value(1, 0, 10, c.peer1_time, Frontiers(ID{2, 3})));
    s->store->set(Bytes::copy_from(block_key(ID{2, 0})), block_value(2, 0, 5, c.peer2_time, c.peer2_deps));
    write_version_keys(*s->store, VersionVector{{1, 10}, {2, 5}}, Frontiers::from_ids({ID{1, 9}, ID{2, 4}}));
    auto r = read_and_check_versions(*s->store, true);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
    EXPECT_TRUE(read_and_check_versions(*s->store).ok()) << c.name << ": the store alone does not ask";
  }
}

// A transaction takes its deps and its Lamport time from the frontiers, so
// in a document's history they must be the peers' last ops that no change
// depends on.
TEST(StoreVersions, FrontiersAreTheLatestOps) {
  struct Case {
    std::string name;
    ID dep;  // peer 1's change depends on this op of peer 2
    std::vector<ID> frontiers;
    bool ok;
  } cases[] = {
      {"both peers' last ops", ID{2, 3}, {ID{1, 9}, ID{2, 4}}, true},
      {"one peer's last op missing", ID{2, 3}, {ID{1, 9}}, false},
      {"an op before a peer's last", ID{2, 3}, {ID{1, 9}, ID{2, 3}}, false},
      {"a last op another change depends on", ID{2, 4}, {ID{1, 9}, ID{2, 4}}, false},
      {"only the op no change depends on", ID{2, 4}, {ID{1, 9}}, true},
  };
  for (const auto& c : cases) {
    SharedKvStore s = MemKvStore::new_default();
    const Lamport lamport = static_cast<Lamport>(c.dep.counter) + 1;
    s->store->set(Bytes::copy_from(block_key(ID{1, 0})), block_value(1, 0, 10, lamport, Frontiers(c.dep)));
    s->store->set(Bytes::copy_from(block_key(ID{2, 0})), block_value(2, 0, 5, 0));
    write_version_keys(*s->store, VersionVector{{1, 10}, {2, 5}}, Frontiers::from_ids(c.frontiers));
    auto r = read_and_check_versions(*s->store, true);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
  }
}

// The same checks on an imported image of many table blocks, where a stray
// block sits far from the blocks the version check reads anyway.
TEST(StoreVersions, StrayBlockInsideManyTableBlocks) {
  struct Case {
    std::string name;
    std::optional<ID> stray;
    bool ok;
  } cases[] = {
      {"no stray block", std::nullopt, true},
      {"peer the version lacks", ID{3, 0}, false},
      {"beyond a peer's version", ID{1, 5000}, false},
      {"negative counter", ID{5, -7}, false},
  };
  for (const auto& c : cases) {
    SharedKvStore s = MemKvStore::new_default();
    for (PeerID peer : {PeerID{1}, PeerID{5}}) {
      for (Counter i = 0; i < 40; i++) {
        Bytes v = block_value(peer, i * 10, i * 10 + 10);
        // Values of about half a table block: each table block holds one or two.
        std::vector<uint8_t> padded(v.data(), v.data() + v.size());
        if (i + 1 < 40) padded.resize(2000, 0xAB);
        s->store->set(Bytes::copy_from(block_key(ID{peer, i * 10})), Bytes(std::move(padded)));
      }
    }
    if (c.stray) s->store->set(Bytes::copy_from(block_key(*c.stray)), block_value(c.stray->peer, 0, 1));
    write_version_keys(*s->store, VersionVector{{1, 400}, {5, 400}}, Frontiers::from_ids({ID{1, 399}, ID{5, 399}}));
    Bytes image = s->store->export_all();
    SharedKvStore t = MemKvStore::new_default();
    ASSERT_TRUE(t->store->import_all(image).ok()) << c.name;
    auto r = read_and_check_versions(*t->store);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().to_string(), "Decode error: (Decode change store error (block beyond the version))");
    }
  }
}

}  // namespace
}  // namespace kelp
