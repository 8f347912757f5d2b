// The stable vector across its block edges: every element keeps its value
// and its address while the vector grows, copies and moves keep every
// element, and each element is destroyed exactly once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/state/stable_vector.h"

namespace kelp {
namespace {

TEST(StableVectorTest, ElementsKeepValuesAndAddressesAcrossBlockEdges) {
  // Sizes at and around the block edges (16, 48, 112, 240, ...) and well
  // past them.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 47u, 48u, 49u, 111u, 112u, 113u, 240u, 5000u}) {
    StableVector<std::string> v;
    std::vector<const std::string*> addresses;
    for (size_t i = 0; i < n; ++i) {
      addresses.push_back(&v.emplace_back(std::to_string(i)));
    }
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(v[i], std::to_string(i)) << "size " << n << " at " << i;
      EXPECT_EQ(&v[i], addresses[i]) << "size " << n << " at " << i;
    }
  }
}

TEST(StableVectorTest, CopiesAndMovesKeepEveryElement) {
  StableVector<std::string> v;
  for (int i = 0; i < 100; ++i) v.push_back(std::string(30, static_cast<char>('a' + i % 26)));
  StableVector<std::string> copy = v;
  StableVector<std::string> moved = std::move(v);
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is empty
  ASSERT_EQ(copy.size(), 100u);
  ASSERT_EQ(moved.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(copy[i], moved[i]);
    EXPECT_NE(&copy[i], &moved[i]);
  }
  // Reused after the move and after a clear.
  v.push_back("again");
  EXPECT_EQ(v[0], "again");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.push_back("fresh");
  EXPECT_EQ(moved[0], "fresh");
}

TEST(StableVectorTest, DestroysEachElementOnce) {
  auto alive = std::make_shared<int>(0);
  struct Counted {
    std::shared_ptr<int> alive;
    explicit Counted(std::shared_ptr<int> a) : alive(std::move(a)) { ++*alive; }
    Counted(const Counted& o) : alive(o.alive) { ++*alive; }
    ~Counted() { --*alive; }
  };
  {
    StableVector<Counted> v;
    for (int i = 0; i < 49; ++i) v.emplace_back(alive);
    StableVector<Counted> copy = v;
    EXPECT_EQ(*alive, 98);
    copy = v;
    EXPECT_EQ(*alive, 98);
    StableVector<Counted> moved = std::move(copy);
    EXPECT_EQ(*alive, 98);
  }
  EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace kelp
