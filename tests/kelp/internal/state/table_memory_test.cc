// Table memory on both sides of the huge-page size: each block is aligned as
// asked, every byte of it is writable and keeps what was written while
// other blocks come and go, and large tables built on it keep their
// contents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelp/internal/state/stable_vector.h"
#include "kelp/internal/state/table_memory.h"
#include "kelp/internal/state/tree_slot_table.h"

namespace kelp {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(TableMemoryTest, BlocksAreAlignedWritableAndKeepTheirBytes) {
  struct Case {
    size_t bytes;
    size_t align;
  };
  const Case cases[] = {
      {1, 8}, {4095, 64}, {2 * kMiB - 1, 8}, {2 * kMiB, 16}, {2 * kMiB + 1, 64}, {5 * kMiB + 3, 4096}, {6 * kMiB, 8}};
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    void* p = allocate_table_block(c.bytes, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.bytes;
    std::memset(p, static_cast<int>(c.bytes & 0xff), c.bytes);
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* b = static_cast<const unsigned char*>(blocks[i]);
    const unsigned char want = static_cast<unsigned char>(cases[i].bytes & 0xff);
    EXPECT_EQ(b[0], want) << cases[i].bytes;
    EXPECT_EQ(b[cases[i].bytes / 2], want) << cases[i].bytes;
    EXPECT_EQ(b[cases[i].bytes - 1], want) << cases[i].bytes;
    release_table_block(blocks[i], cases[i].bytes, cases[i].align);
  }
  release_table_block(nullptr, 4 * kMiB, 8);
}

TEST(TableMemoryTest, LargeTablesKeepTheirContents) {
  // Past 2 MiB the vector's later blocks and the slot table's array are
  // mapped on their own.
  StableVector<uint64_t> v;
  const size_t n = 600000;
  for (size_t i = 0; i < n; ++i) v.push_back(i * 3);
  for (size_t i = 0; i < n; i += 997) ASSERT_EQ(v[i], i * 3);
  EXPECT_EQ(v[n - 1], (n - 1) * 3);

  TreeSlotTable t;
  const uint32_t ids = 300000;
  for (uint32_t i = 0; i < ids; ++i) ASSERT_TRUE(t.find_or_insert(TreeID{7, static_cast<Counter>(i)}, i).second);
  for (uint32_t i = 0; i < ids; i += 101) ASSERT_EQ(t.find(TreeID{7, static_cast<Counter>(i)}), i);
  EXPECT_EQ(t.find(TreeID{8, 0}), TreeSlotTable::kNone);
}

}  // namespace
}  // namespace kelp
