#include "kelp/common/tagged_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelp/common/id.h"
#include "tests/kelp/common/test_hashes.h"

namespace kelp {
namespace tagged_hash_map_test {

using test_hashes::ConstantHash;
using test_hashes::IntHash;
using test_hashes::LastSlotHash;

// Random inserts, replacements and erases against std::map, with values
// that own memory (so that a lost, doubled or stale entry shows under the
// sanitizers): every key present is found with its value, every key erased
// is gone, and copies and moved-to maps hold the same.
template <typename Hash>
void against_model(int steps, uint64_t keys) {
  using Map = TaggedHashMap<uint64_t, std::string, Hash>;
  Map m;
  std::map<uint64_t, std::string> model;
  uint64_t x = 88172645463325252ull;
  auto check = [&](const Map& got) {
    ASSERT_EQ(got.size(), model.size());
    for (uint64_t k = 0; k < keys; ++k) {
      auto it = model.find(k);
      const std::string* v = got.find(k);
      if (it == model.end()) {
        EXPECT_EQ(v, nullptr) << k;
      } else {
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(*v, it->second) << k;
      }
    }
    std::map<uint64_t, std::string> visited;
    got.for_each([&](uint64_t k, const std::string& v) { EXPECT_TRUE(visited.emplace(k, v).second) << k; });
    EXPECT_EQ(visited, model);
  };
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint64_t k = x % keys;
    std::string v = "value number " + std::to_string(i) + " long enough to live on the heap";
    switch (x % 3) {
      case 0: EXPECT_EQ(m.erase(k), model.erase(k) == 1) << k; break;
      case 1: m.insert_or_assign(k, v), model[k] = v; break;
      default:
        if (m.try_emplace(k, v).second) EXPECT_TRUE(model.emplace(k, v).second) << k;
        break;
    }
    ASSERT_EQ(m.size(), model.size());
    if (i % 997 == 0) {
      Map copy = m;
      check(copy);
      copy.try_emplace(keys + 1, "only in the copy");  // the original does not see it
    }
  }
  check(m);
  Map moved = std::move(m);
  check(moved);
  EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_TRUE(m.try_emplace(1, "again").second);
}

TEST(TaggedHashMap, AgreesWithAnOrderedMap) {
  against_model<IntHash>(30000, 97);
  against_model<IntHash>(30000, 5000);  // grows through several sizes
  against_model<ConstantHash>(4000, 61);
  against_model<LastSlotHash>(30000, 97);
}

TEST(TaggedHashMap, TryEmplaceKeepsTheFirstValue) {
  TaggedHashMap<uint64_t, std::string, ConstantHash> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(1), nullptr);  // no table yet
  EXPECT_FALSE(m.erase(1));
  m.prefetch(1);
  auto [a, first] = m.try_emplace(1, "one");
  EXPECT_TRUE(first);
  auto [b, second] = m.try_emplace(1, "uno");
  EXPECT_FALSE(second);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*b, "one");
}

TEST(TaggedHashMap, ReservedRoomKeepsValuesInPlace) {
  TaggedHashMap<IdLp, int, IdLpHash> m;
  m.reserve(1000);
  std::vector<int*> at;
  for (uint32_t i = 0; i < 1000; ++i) at.push_back(m.try_emplace(IdLp{i % 3, i}, static_cast<int>(i)).first);
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(m.find(IdLp{i % 3, i}), at[i]) << i;
    EXPECT_EQ(*at[i], static_cast<int>(i));
    EXPECT_EQ(m.find(IdLp{i % 3 + 1, i}), nullptr) << i;
  }
  m.reserve(10);  // less than is held: changes nothing
  EXPECT_EQ(m.find(IdLp{0, 999}), at[999]);
}

}  // namespace tagged_hash_map_test
}  // namespace kelp
