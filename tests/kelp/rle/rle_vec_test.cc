#include "kelp/rle/rle_vec.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp {
namespace {

// A run of consecutive integers [start, start + len).
struct IntRun {
  int start = 0;
  size_t len = 1;
  size_t atom_len() const { return len; }
  int rle_start() const { return start; }
  bool is_mergeable(const IntRun& next) const { return start + static_cast<int>(len) == next.start; }
  void merge(const IntRun& next) { len += next.len; }
  bool operator==(const IntRun&) const = default;
};

TEST(RleVecTest, PushFoldsContinuingRuns) {
  RleVec<IntRun> v;
  EXPECT_FALSE(v.push({0, 2}));
  EXPECT_TRUE(v.is_inline());
  EXPECT_TRUE(v.push({2, 3}));  // continues: folded into the inline run
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], (IntRun{0, 5}));
  EXPECT_FALSE(v.push({7, 1}));  // gap: a second run moves to the heap
  EXPECT_FALSE(v.is_inline());
  EXPECT_TRUE(v.push({8, 1}));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (IntRun{0, 5}));
  EXPECT_EQ(v[1], (IntRun{7, 2}));
}

TEST(RleVecTest, FindIndex) {
  RleVec<IntRun> v(std::vector<IntRun>{{0, 5}, {5, 4}, {9, 3}});
  struct Case {
    int index;
    size_t expected;
  } cases[] = {{0, 0}, {4, 0}, {5, 1}, {8, 1}, {9, 2}, {100, 2}};
  for (const Case& c : cases) EXPECT_EQ(v.find_index(c.index), c.expected) << c.index;

  RleVec<IntRun> one(std::vector<IntRun>{{3, 2}});
  EXPECT_EQ(one.find_index(3), 0u);
  EXPECT_EQ(one.find_index(10), 0u);
}

TEST(RleVecDeathTest, FindIndexOnEmptyVector) {
  RleVec<IntRun> v;
  EXPECT_DEATH(v.find_index(0), "index out of bounds");
}

}  // namespace
}  // namespace kelp
