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

// Reserving room for runs keeps them and their order, whether it comes
// before the first run or after an inline one; room for one stays inline.
TEST(RleVecTest, ReserveKeepsRunsInOrder) {
  for (size_t pushed_first : {0u, 1u}) {
    SCOPED_TRACE(pushed_first);
    RleVec<IntRun> v;
    if (pushed_first) v.push({0, 1});
    v.reserve(3);
    EXPECT_FALSE(v.is_inline());
    if (!pushed_first) v.push({0, 1});
    v.push({5, 1});
    v.push({6, 2});  // folds into the second run
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (IntRun{0, 1}));
    EXPECT_EQ(v[1], (IntRun{5, 3}));
  }
  RleVec<IntRun> one;
  one.reserve(1);
  one.push({0, 1});
  EXPECT_TRUE(one.is_inline());
}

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

// A run that counts the moves made of it.
struct CountedRun {
  int start = 0;
  size_t len = 1;
  int moves = 0;
  CountedRun(int s, size_t l) : start(s), len(l) {}
  CountedRun(CountedRun&& o) noexcept : start(o.start), len(o.len), moves(o.moves + 1) {}
  CountedRun(const CountedRun&) = default;
  size_t atom_len() const { return len; }
  bool is_mergeable(const CountedRun& next) const { return start + static_cast<int>(len) == next.start; }
  void merge(const CountedRun& next) { len += next.len; }
};

// The first run is made in its place while the vector never held heap
// storage; once it did, runs take the heap again.
TEST(RleVecTest, EmplaceInlineMakesTheFirstRunInPlace) {
  RleVec<CountedRun> v;
  ASSERT_TRUE(v.takes_inline());
  CountedRun& made = v.emplace_inline([] { return CountedRun(3, 2); });
  EXPECT_EQ(&made, &v[0]);
  EXPECT_EQ(made.moves, 0);
  EXPECT_TRUE(v.is_inline());
  EXPECT_FALSE(v.takes_inline());
  v.push_unmerged(CountedRun(9, 1));
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(v.takes_inline());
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
