/*
 * Runs FlatHashMap beside a std::map and compares sizes, lookups and full iteration, then pins
 * single rules in small tests: which value wins on a repeated key, when value addresses hold, what
 * a clear or a copy leaves behind. The two model helpers are templates over the hash, so one
 * sequence of operations is repeated with hashes that force collisions. The last test moves to
 * ContainerID keys and a much larger table.
 */
#include "kelp/common/flat_hash_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelp/common/container_id.h"
#include "tests/kelp/common/test_hashes.h"

namespace kelp {
namespace {

using test_hashes::ConstantHash;
using test_hashes::HighBitsHash;
using test_hashes::IntHash;
using test_hashes::LastSlotHash;

// Inserts the n distinct keys 0, 3, 6 and so on, then checks them by lookup and by iteration. A
// failed ASSERT returns from this helper, not from the test that called it, so the next hash still
// runs.
template <typename Hash>
void check_against_model(int n) {
  FlatHashMap<uint64_t, std::string, Hash> m;
  std::map<uint64_t, std::string> model;
  for (int i = 0; i < n; ++i) {
    uint64_t k = static_cast<uint64_t>(i) * 3;  // gaps leave absent keys between
    auto [v, inserted] = m.try_emplace(k, "v" + std::to_string(i));
    ASSERT_TRUE(inserted) << i;
    // The pointer is read before the next insertion; the test on reserved room is the one that
    // relies on pointers across insertions.
    EXPECT_EQ(*v, "v" + std::to_string(i));
    model.emplace(k, *v);
  }
  EXPECT_EQ(m.size(), model.size());
  for (const auto& [k, v] : model) {
    const std::string* got = m.find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
    // With keys that are multiples of 3, k + 1 is absent: after 6 comes 9, so 7 must not be found.
    EXPECT_FALSE(m.contains(k + 1)) << k + 1;
  }
  std::map<uint64_t, std::string> visited;
  // A key visited twice makes emplace return false, and the comparison below catches a key that
  // was skipped.
  m.for_each([&](uint64_t k, const std::string& v) { EXPECT_TRUE(visited.emplace(k, v).second) << k; });
  EXPECT_EQ(visited, model);
}

// Random inserts, replacements and erases against std::map: every key
// present is found with its value, every key erased is gone.
template <typename Hash>
void erase_against_model(int steps) {
  FlatHashMap<uint64_t, int, Hash> m;
  std::map<uint64_t, int> model;
  // The xorshift state needs a non-zero start, since zero would stay zero. A fixed start repeats
  // the same operations on every run.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Key and operation come from the same x, yet 97 and 3 share no factor, so a key can meet all
    // three operations: x = 97, 194 and 291 all give key 0, with cases 1, 2 and 0.
    uint64_t k = x % 97;
    switch (x % 3) {
      case 0: EXPECT_EQ(m.erase(k), model.erase(k) == 1) << k; break;
      case 1: m.insert_or_assign(k, i), model[k] = i; break;
      default:
        // The model is touched just when the map reports an insertion, and it must accept the key
        // too, so a second insertion of a held key fails here.
        if (m.try_emplace(k, i).second) EXPECT_TRUE(model.emplace(k, i).second) << k;
        break;
    }
    // Checked after each step, so a wrong count stops the run close to the operation that caused
    // it.
    ASSERT_EQ(m.size(), model.size());
  }
  for (uint64_t k = 0; k < 97; ++k) {
    auto it = model.find(k);
    const int* got = m.find(k);
    if (it == model.end()) {
      EXPECT_EQ(got, nullptr) << k;
    } else {
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, it->second) << k;
    }
  }
}

TEST(FlatHashMap, ErasedKeysGoAndTheRestStay) {
  erase_against_model<IntHash>(20000);
  // Fewer steps, because equal hashes leave key comparison to do all the work, against up to 97
  // held keys.
  erase_against_model<ConstantHash>(5000);
  erase_against_model<LastSlotHash>(20000);
  erase_against_model<HighBitsHash>(20000);
}

TEST(FlatHashMap, CollidingHashesStillFindEveryKey) {
  check_against_model<IntHash>(5000);
  // Kept small because the cost grows with the square of n: comparing each new key with those
  // before it takes 300 * 299 / 2 = 44,850 comparisons.
  check_against_model<ConstantHash>(300);
  check_against_model<LastSlotHash>(3000);
  check_against_model<HighBitsHash>(3000);
}

TEST(FlatHashMap, TryEmplaceKeepsTheFirstValue) {
  FlatHashMap<uint64_t, std::string, ConstantHash> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(1), nullptr);  // no table yet
  auto [a, first] = m.try_emplace(1, "one");
  EXPECT_TRUE(first);
  auto [b, second] = m.try_emplace(1, "uno");
  EXPECT_FALSE(second);
  // Both are pointers, so this checks that the refused insertion hands back the address of the
  // value already held.
  EXPECT_EQ(a, b);
  EXPECT_EQ(*b, "one");
  *b = "changed";
  EXPECT_EQ(*m.find(1), "changed");
  EXPECT_EQ(m.size(), 1u);
}

TEST(FlatHashMap, InsertOrAssignReplacesWithTheNewValue) {
  FlatHashMap<uint64_t, std::string, IntHash> m;
  EXPECT_EQ(m.insert_or_assign(1, "one"), "one");
  EXPECT_EQ(m.insert_or_assign(1, "a value long enough to live on the heap"),
            "a value long enough to live on the heap");
  EXPECT_EQ(*m.find(1), "a value long enough to live on the heap");
  EXPECT_EQ(m.size(), 1u);
}

// Room for 1000 must mean 1000 entries without growth, not merely 1000 slots; growing would move
// the values and break the pointers collected in `at`.
TEST(FlatHashMap, ReservedRoomKeepsValuesInPlace) {
  FlatHashMap<uint64_t, int, IntHash> m;
  m.reserve(1000);
  std::vector<int*> at;
  for (int i = 0; i < 1000; ++i) at.push_back(m.try_emplace(i, i).first);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(m.find(i), at[i]) << i;
    EXPECT_EQ(*at[i], i);
  }
  // Reserving less than is held changes nothing.
  m.reserve(10);
  EXPECT_EQ(m.find(999), at[999]);
}

TEST(FlatHashMap, ClearThenReuse) {
  FlatHashMap<uint64_t, int, IntHash> m;
  for (int i = 0; i < 100; ++i) m.try_emplace(i, i);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains(5));
  int visits = 0;
  m.for_each([&](uint64_t, int) { ++visits; });
  EXPECT_EQ(visits, 0);
  // Key 5 was held with value 5 before the clear, so a leftover entry would make this insertion
  // report false.
  EXPECT_TRUE(m.try_emplace(5, 50).second);
  EXPECT_EQ(*m.find(5), 50);
  EXPECT_EQ(m.size(), 1u);
}

TEST(FlatHashMap, CopyIsIndependent) {
  FlatHashMap<uint64_t, std::string, IntHash> a;
  for (int i = 0; i < 20; ++i) a.try_emplace(i, std::to_string(i));
  FlatHashMap<uint64_t, std::string, IntHash> b = a;
  *b.find(3) = "three";
  for (int i = 20; i < 200; ++i) b.try_emplace(i, std::to_string(i));  // grows the copy only
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(*a.find(3), "3");
  EXPECT_FALSE(a.contains(100));
  EXPECT_EQ(b.size(), 200u);
  EXPECT_EQ(*b.find(3), "three");
  EXPECT_EQ(*b.find(19), "19");
}

TEST(FlatHashMap, ManyContainerIds) {
  FlatHashMap<ContainerID, uint32_t, ContainerIDHash> m;
  // The counter alone keeps these ids distinct; i = 7 gives peer 1001 and counter 7.
  auto normal = [](uint32_t i) {
    // Peers and counters that differ in few bits, as one peer's containers do.
    return ContainerID::new_normal(ID{1000 + i % 3, static_cast<Counter>(i)}, ContainerType::Map);
  };
  const uint32_t n = 100000;
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(m.try_emplace(normal(i), i).second) << i;
  for (uint32_t i = 0; i < 100; ++i) {
    // Root values continue from n, so r7 holds 100007 and the values 0 to n + 99 can index `seen`
    // below.
    m.try_emplace(ContainerID::new_root(InternalString("r" + std::to_string(i)), ContainerType::Map), n + i);
  }
  EXPECT_EQ(m.size(), n + 100);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t* v = m.find(normal(i));
    ASSERT_NE(v, nullptr) << i;
    ASSERT_EQ(*v, i);
  }
  // Same peer and counter, another kind: a different id.
  EXPECT_FALSE(m.contains(ContainerID::new_normal(ID{1000, 0}, ContainerType::List)));
  EXPECT_FALSE(m.contains(ContainerID::new_root(InternalString("r0"), ContainerType::List)));
  EXPECT_EQ(*m.find(ContainerID::new_root(InternalString("r7"), ContainerType::Map)), n + 7);
  std::vector<bool> seen(n + 100, false);
  m.for_each([&](const ContainerID&, uint32_t v) {
    // Returns from the lambda only, so the iteration goes on; the count below then shows whether
    // some value was missed.
    ASSERT_FALSE(seen[v]) << v;
    seen[v] = true;
  });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n + 100));
}

}  // namespace
}  // namespace kelp
