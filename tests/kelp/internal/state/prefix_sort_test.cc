#include "kelp/internal/state/prefix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeyPrefixTest, OrdersAsTheBytesDo) {
  const Bytes keys[] = {{},
                        {0x00},
                        {0x00, 0x00},
                        {0x01},
                        {0x01, 0xFF},
                        {0x7F, 0x80},
                        {0x80},
                        {0x80, 0, 0, 0, 0, 0, 0, 0, 1},
                        Bytes(15, 0xFF),
                        Bytes(16, 0xFF),
                        Bytes(40, 0xFF)};
  for (const Bytes& a : keys) {
    for (const Bytes& b : keys) {
      const KeyPrefix x = key_prefix(a, 0), y = key_prefix(b, 0);
      const bool prefix_less = x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo;
      // Within 16 bytes, zero-padding makes only trailing zeros tie.
      Bytes a16(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(a.size(), 16)));
      Bytes b16(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(b.size(), 16)));
      a16.resize(16, 0);
      b16.resize(16, 0);
      EXPECT_EQ(prefix_less, a16 < b16) << a.size() << " against " << b.size();
    }
  }
}

// The radix sort of long inputs against a stable comparison sort, over
// prefixes that differ in few bytes, in every byte, and not at all, with
// many ties (their order must be kept).
TEST(SortByPrefixTest, SortsAsAStableSortDoes) {
  struct Shape {
    const char* name;
    uint64_t hi_mask, lo_mask;  // the bits that vary
  };
  const Shape shapes[] = {
      {"every bit", ~uint64_t{0}, ~uint64_t{0}},
      {"low byte of lo only", 0, 0xFF},
      {"top byte of hi only", uint64_t{0xFF} << 56, 0},
      {"a few scattered bytes", 0x00FF000000000F00, 0xF0000000000000FF},
      {"no bit", 0, 0},
  };
  std::mt19937_64 rng(11);
  for (const Shape& shape : shapes) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{256}, size_t{3000}}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " keys");
      const uint64_t base_hi = rng(), base_lo = rng();
      std::vector<KeyPrefix> items;
      for (uint32_t k = 0; k < n; ++k) {
        // Values drawn from a small pool, so that many prefixes tie.
        const uint64_t pick = rng() % 64;
        std::mt19937_64 pool(pick);
        items.push_back(KeyPrefix{base_hi ^ (pool() & shape.hi_mask), base_lo ^ (pool() & shape.lo_mask), k});
      }
      std::vector<KeyPrefix> want = items;
      std::stable_sort(want.begin(), want.end(), [](const KeyPrefix& x, const KeyPrefix& y) {
        return x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo;
      });
      sort_by_prefix(items);
      ASSERT_EQ(items.size(), want.size());
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(items[i].hi, want[i].hi) << i;
        EXPECT_EQ(items[i].lo, want[i].lo) << i;
        EXPECT_EQ(items[i].k, want[i].k) << i;
      }
    }
  }
}

}  // namespace
}  // namespace kelp
