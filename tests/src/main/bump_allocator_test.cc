#include "src/main/bump_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace ko {
namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(BumpAllocatorTest, HandsOutAlignedDistinctBlocksInOrder) {
  BumpAllocator a(1 << 20);
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t n :
       {size_t{0}, size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
    void* p = a.allocate(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(a.contains(p));
    EXPECT_EQ(addr(p) % BumpAllocator::kAlign, 0u) << n;
    blocks.emplace_back(p, n);
  }
  // Each block starts at or after the end of the one before: none overlap,
  // and a zero-byte request still gets an address of its own.
  for (size_t i = 1; i < blocks.size(); ++i) {
    size_t prev = std::max<size_t>(blocks[i - 1].second, 1);
    EXPECT_GE(addr(blocks[i].first), addr(blocks[i - 1].first) + prev) << i;
  }
  int outside = 0;
  EXPECT_FALSE(a.contains(&outside));
}

TEST(BumpAllocatorTest, TakesBackOnlyTheLastBlock) {
  BumpAllocator a(1 << 20);
  void* first = a.allocate(40);
  void* second = a.allocate(40);
  size_t used = a.used();
  a.release(first, 40);  // not the last: stays used
  EXPECT_EQ(a.used(), used);
  a.release(second, 40);
  EXPECT_EQ(a.used(), used - 48);
  EXPECT_EQ(a.allocate(24), second);  // the freed block is handed out again
}

TEST(BumpAllocatorTest, ReusesFreedSmallBlocksOfTheirSizeOnTheFreeingThread) {
  BumpAllocator a(1 << 20);
  void* small = a.allocate(40);  // 48 bytes
  void* big = a.allocate(BumpAllocator::kMaxReused + 1);
  a.allocate(16);  // neither freed block is the last
  a.release(small, 40);
  a.release(big, BumpAllocator::kMaxReused + 1);
  EXPECT_NE(a.allocate(100), small);  // another size comes from the region
  void* other_thread = nullptr;
  std::thread([&] { other_thread = a.allocate(48); }).join();
  EXPECT_NE(other_thread, small);                             // the list is the freeing thread's
  EXPECT_EQ(a.allocate(33), small);                           // 33 to 48 bytes round to 48
  EXPECT_NE(a.allocate(48), small);                           // handed out once
  EXPECT_NE(a.allocate(BumpAllocator::kMaxReused + 1), big);  // too large to keep

  // A thread's lists hold one allocator's blocks: another's are not handed
  // out by it.
  BumpAllocator b(1 << 20);
  void* mine = a.allocate(64);
  a.allocate(16);
  a.release(mine, 64);
  void* theirs = b.allocate(64);
  EXPECT_TRUE(b.contains(theirs));
  EXPECT_FALSE(a.contains(theirs));
}

TEST(BumpAllocatorTest, FullStaysFull) {
  BumpAllocator a(4096);
  size_t handed = 0;
  while (a.allocate(100) != nullptr) handed += 112;
  EXPECT_LE(handed, 4096u);
  EXPECT_GT(handed, 4096u - 112);
  EXPECT_EQ(a.allocate(1), nullptr);
  EXPECT_EQ(a.allocate(size_t{1} << 40), nullptr);
}

TEST(BumpAllocatorTest, ThreadsGetDisjointBlocks) {
  BumpAllocator a(16 << 20);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<uintptr_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        void* p = a.allocate(48);
        // Freed at once half the time, as temporaries are: a freed block
        // comes back to its thread, never to two callers at once.
        if (i % 2) {
          a.release(p, 48);
        } else {
          got[t].push_back(addr(p));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uintptr_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i], all[i - 1] + 48) << i;
}

}  // namespace
}  // namespace ko
