/*
 * Checks joining and cutting of list runs that carry ids. A join needs the values, counters and
 * lamports all to continue, and a refused one leaves the run as it was.
 */
#include "kelp/internal/container/list/slice_with_id.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

SliceWithId run(uint32_t start, uint32_t end, Counter counter, Lamport lamport) {
  return SliceWithId{SliceRange{start, end}, std::nullopt, IdFull{1, lamport, counter}};
}

TEST(SliceWithIdTest, TryMerge) {
  SliceWithId a = run(3, 5, 10, 20);
  EXPECT_TRUE(a.try_merge(run(5, 8, 12, 22)));
  EXPECT_EQ(*a.range(), (SliceRange{3, 8}));
  SliceWithId b = run(3, 5, 10, 20);
  EXPECT_FALSE(b.try_merge(run(5, 8, 12, 23)));  // lamport does not continue
  EXPECT_FALSE(b.try_merge(run(6, 8, 12, 22)));  // values do not continue
  EXPECT_EQ(*b.range(), (SliceRange{3, 5}));
  SliceWithId single{KelpValue::from_i64(1), std::nullopt, IdFull{1, 20, 10}};
  EXPECT_FALSE(single.try_merge(run(5, 8, 11, 21)));
}

TEST(SliceWithIdTest, SplitFront) {
  SliceWithId a = run(3, 8, 10, 20);
  a.elem_id = CompactIdLp::new_id(1, 5);
  // The front keeps the first id and loses elem_id; the rest keeps elem_id and moves both clocks
  // by 2, counter 10 to 12 and lamport 20 to 22.
  SliceWithId front = a.split_front(2);
  EXPECT_EQ(*front.range(), (SliceRange{3, 5}));
  EXPECT_EQ(front.id.counter, 10);
  EXPECT_FALSE(front.elem_id.has_value());
  EXPECT_EQ(*a.range(), (SliceRange{5, 8}));
  EXPECT_EQ(a.id.counter, 12);
  EXPECT_EQ(a.id.lamport, 22u);
  EXPECT_TRUE(a.elem_id.has_value());

  SliceWithId ph{SliceRange::placeholder(10), std::nullopt, IdFull{1, 0, 0}};
  SliceWithId ph_front = ph.split_front(4);
  EXPECT_EQ(ph_front.atom_len(), 4u);
  EXPECT_TRUE(ph.range()->is_placeholder());
  EXPECT_EQ(ph.atom_len(), 6u);

  // A single value has no range to cut, so split_front aborts on it.
  SliceWithId single{KelpValue::from_i64(1), std::nullopt, IdFull{1, 20, 10}};
  EXPECT_DEATH(single.split_front(1), "not implemented");
}

}  // namespace
}  // namespace kelp
