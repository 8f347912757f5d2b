// The container store's two-image import and its shallow-root store.
#include "kelp/internal/state/container_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "kelp/version/frontiers.h"
#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::image_of;
using test::map_record;
using test::normal_map;
using test::root_map;

KelpValue text(std::string_view s) { return KelpValue::from_text(s); }

// An image as the snapshot writers leave it: with the key "fr".
Bytes with_frontiers(std::vector<std::pair<ContainerID, Bytes>> records, const Frontiers& fr) {
  KvWrapper kv;
  for (const auto& [id, rec] : records) kv.set(Bytes(id.to_bytes()), rec);
  kv.set(Bytes::from_str("fr"), Bytes(fr.encode()));
  return kv.export_all();
}

TEST(ContainerStoreTest, DecodeImagesTakesTheSecondImagesRecordAndLinksEveryContainer) {
  SharedArena arena;
  ContainerStore store(arena, StateConfig(), std::make_shared<std::atomic<PeerID>>(7));
  ContainerID task = normal_map(7, 0), old_only = normal_map(7, 5);
  // The root's state at a shallow root, then the latest state over it.
  Bytes root =
      with_frontiers({{root_map("tasks"), map_record(1, std::nullopt, {{"t", KelpValue::from_container(task)}})},
                      {task, map_record(2, root_map("tasks"), {{"title", text("old")}})},
                      {old_only, map_record(2, root_map("tasks"), {{"k", text("kept")}})}},
                     Frontiers(ID{7, 3}));
  Bytes latest = image_of({{task, map_record(2, root_map("tasks"), {{"title", text("new")}})}});
  ASSERT_TRUE(store.decode_images(root, latest).ok());
  EXPECT_TRUE(store.inner().all_loaded());
  // Every record has its wrapper, its parent link and its depth.
  EXPECT_EQ(store.inner().states().size(), 3u);
  ContainerIdx t = *arena.id_to_idx(task);
  EXPECT_EQ(arena.get_parent(t), arena.id_to_idx(root_map("tasks")));
  EXPECT_EQ(arena.get_depth(t), std::optional<uint16_t>(2));
  auto v = store.get_value(t);
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, KelpValue::from_map({{"title", text("new")}}));
  auto kept = store.get_value(*arena.id_to_idx(old_only));
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(**kept, KelpValue::from_map({{"k", text("kept")}}));
  // "fr" does not stay among the container keys.
  EXPECT_FALSE(store.inner().kv().get(Bytes::from_str("fr").view()).has_value());
  // An empty second image is no state at all.
  ContainerStore only_root(SharedArena(), StateConfig(), std::make_shared<std::atomic<PeerID>>(7));
  ASSERT_TRUE(only_root.decode_images(root, Bytes()).ok());
  EXPECT_EQ(only_root.inner().states().size(), 3u);
}

TEST(ContainerStoreTest, TheShallowRootStoreReadsItsFrontiersAndIsSetOnce) {
  SharedArena arena;
  auto root = std::make_shared<ShallowRootStore>(ShallowRootStore{InnerStore(arena, StateConfig()), Frontiers()});
  Bytes image = with_frontiers({{root_map("m"), map_record(1, std::nullopt, {{"k", text("v")}})}}, Frontiers(ID{7, 3}));
  auto fr = root->store.decode(image);
  ASSERT_TRUE(fr.ok());
  ASSERT_TRUE(fr->has_value());
  EXPECT_EQ(**fr, Frontiers(ID{7, 3}));
  ContainerStore store(arena, StateConfig(), std::make_shared<std::atomic<PeerID>>(7));
  EXPECT_TRUE(store.is_empty());
  store.set_shallow_root_store(root);
  EXPECT_FALSE(store.is_empty());  // a shallow root is content
  EXPECT_EQ(store.shallow_root_store(), root);
  EXPECT_DEATH(store.set_shallow_root_store(root), "assertion failed: self.shallow_root_store.is_none\\(\\)");
  // Bad frontiers under "fr" are refused.
  KvWrapper bad;
  bad.set(Bytes::from_str("fr"), Bytes(std::vector<uint8_t>{2, 7, 6}));
  InnerStore other{SharedArena(), StateConfig()};
  auto refused = other.decode(bad.export_all());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Decode error: (Decode Frontiers error)");
}

// load_many looks every key up in one walk in key order: over enough keys
// for its radix sort, of every shape (peers that differ in one byte of
// eight, counters across byte boundaries, root names that share their
// first 16 bytes or end where another goes on), shuffled, some named twice
// and some without a record, it loads just what get_mut finds one by one.
TEST(ContainerStoreTest, LoadManyLoadsWhatGetMutFindsOneByOne) {
  std::vector<ContainerID> ids;
  for (PeerID peer : {PeerID{1}, PeerID{256}, (PeerID{1} << 40) + 3, PeerID{1} << 56, UINT64_MAX - 5}) {
    for (Counter c : {0, 1, 127, 128, 255, 256, 65535, 65536, 1 << 24, INT32_MAX}) ids.push_back(normal_map(peer, c));
    for (Counter c = 1000; c < 1100; ++c) ids.push_back(normal_map(peer, c));
  }
  for (int i = 0; i < 40; ++i) ids.push_back(root_map("a long shared root name " + std::to_string(i)));
  for (std::string name : {std::string("ab"), std::string("ab\0", 3), std::string("abc"), std::string()}) {
    ids.push_back(root_map(name));
  }
  std::vector<std::pair<ContainerID, Bytes>> records;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 7 == 3) continue;  // no record
    records.push_back(
        {ids[i], map_record(2, root_map("tasks"), {{"n", KelpValue::from_i64(static_cast<int64_t>(i))}})});
  }
  const Bytes image = image_of(records);
  auto loaded = [&](bool batch) {
    SharedArena arena;
    InnerStore store(arena, StateConfig());
    EXPECT_TRUE(store.decode(image).ok());
    std::vector<ContainerIdx> idxs;
    for (const ContainerID& id : ids) idxs.push_back(arena.register_container(id));
    std::shuffle(idxs.begin(), idxs.end(), std::mt19937(5));
    idxs.push_back(idxs[0]);
    idxs.push_back(idxs[idxs.size() / 2]);
    if (batch) {
      store.load_many(idxs);
    } else {
      for (ContainerIdx idx : idxs) EXPECT_TRUE(store.get_mut(idx).ok());
    }
    std::map<std::string, Bytes> out;  // each wrapper's record, by its id
    for (auto& [idx, w] : store.states()) out[arena.idx_to_id(idx)->to_string()] = w.encode();
    return out;
  };
  const std::map<std::string, Bytes> by_batch = loaded(true);
  EXPECT_EQ(by_batch.size(), records.size());
  for (const auto& [id, rec] : records) {
    auto it = by_batch.find(id.to_string());
    ASSERT_NE(it, by_batch.end()) << id.to_string();
    EXPECT_EQ(it->second, rec) << id.to_string();
  }
  EXPECT_EQ(by_batch, loaded(false));
}

// A lookup for change as the document state makes it: the decoded state
// when it is at hand, else through the wrapper. A change after a flush (which
// keeps the written record) is in the next image; so is one through the
// quick lookup.
TEST(ContainerStoreTest, AChangeAfterAFlushIsInTheNextImage) {
  SharedArena arena;
  InnerStore store(arena, StateConfig());
  ContainerIdx m = arena.register_container(root_map("m"));
  auto for_change = [&]() -> ContainerState* {
    if (ContainerState* s = store.decoded_state_mut(m)) return s;
    auto w = store.get_or_create_mut(m, 7);
    EXPECT_TRUE(w.ok());
    auto s = (*w)->get_state_mut(m);
    EXPECT_TRUE(s.ok());
    return *s;
  };
  auto set = [&](int64_t v) {
    (void)(*for_change()->as_map())->apply_local_op(InternalString("k"), KelpValue::from_i64(v), IdFull{7, 0, 0});
  };
  auto value_in = [&](Bytes image) {
    SharedArena other;
    InnerStore read(other, StateConfig());
    EXPECT_TRUE(read.decode(std::move(image)).ok());
    ContainerIdx idx = other.register_container(root_map("m"));
    auto w = read.get_mut(idx);
    EXPECT_TRUE(w.ok() && *w != nullptr);
    auto v = (*w)->get_value(idx);
    return v.ok() ? *v : KelpValue::null();
  };
  auto k = [](int64_t v) { return KelpValue::from_map({{"k", KelpValue::from_i64(v)}}); };
  EXPECT_EQ(store.decoded_state_mut(m), nullptr);  // nothing made yet
  set(1);
  EXPECT_EQ(value_in(store.encode()), k(1));
  set(2);
  EXPECT_NE(store.decoded_state_mut(m), nullptr);
  set(3);
  EXPECT_EQ(value_in(store.encode()), k(3));
}

}  // namespace
}  // namespace kelp
