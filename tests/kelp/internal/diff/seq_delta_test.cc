/*
 * Tests an edit list of retains, deletes and inserts at two levels: appending, which merges
 * neighbours as items arrive, and compose, which folds a second delta into the first. Results are
 * compared as debug strings, where an insert shows its value range and counter@peer but not its
 * lamport.
 */
#include "kelp/internal/diff/seq_delta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp {
namespace {

// A run of arena values [start, end) whose first element is (counter, lamport) of `peer`.
SliceWithId run(uint32_t start, uint32_t end, PeerID peer, Counter counter, Lamport lamport) {
  SliceWithId s;
  s.values = SliceRange{start, end};
  // IdFull takes the lamport before the counter, the reverse of this function's parameters.
  s.id = IdFull{peer, lamport, counter};
  return s;
}

TEST(SeqDeltaTest, PushTable) {
  struct Case {
    const char* name;
    Delta delta;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"deletes merge", Delta().del(2).del(3), "Delta { vec: [Delete(5)] }"});
  cases.push_back({"retains merge", Delta().retain(1).retain(4), "Delta { vec: [Retain(5)] }"});
  cases.push_back({"zero lengths append nothing", Delta().retain(0).del(0), "Delta { vec: [] }"});
  cases.push_back({"insert goes before a delete", Delta().retain(1).del(2).insert(run(0, 1, 7, 0, 0)),
                   "Delta { vec: [Retain(1), Insert(SliceRange(0..1) @ 0@7), Delete(2)] }"});
  cases.push_back({"insert before the only delete", Delta().del(2).insert(run(0, 1, 7, 0, 0)),
                   "Delta { vec: [Insert(SliceRange(0..1) @ 0@7), Delete(2)] }"});
  // Range, counter and lamport all continue here: 3 elements from counter 10 and lamport 20 lead
  // to 13 and 23.
  cases.push_back({"continuing runs merge", Delta().insert(run(0, 3, 7, 10, 20)).insert(run(3, 5, 7, 13, 23)),
                   "Delta { vec: [Insert(SliceRange(0..5) @ 10@7)] }"});
  cases.push_back({"a counter gap keeps runs apart", Delta().insert(run(0, 3, 7, 10, 20)).insert(run(3, 5, 7, 14, 23)),
                   "Delta { vec: [Insert(SliceRange(0..3) @ 10@7), Insert(SliceRange(3..5) @ 14@7)] }"});
  // The second insert slips in front of the delete, where it touches the first run and continues
  // it.
  cases.push_back({"merge across a moved delete", Delta().insert(run(0, 2, 7, 0, 0)).del(1).insert(run(2, 3, 7, 2, 2)),
                   "Delta { vec: [Insert(SliceRange(0..3) @ 0@7), Delete(1)] }"});
  for (const Case& c : cases) EXPECT_EQ(c.delta.debug_string(), c.want) << c.name;
}

TEST(SeqDeltaTest, ComposeTable) {
  SliceWithId x;
  x.values = KelpValue::from_i64(9);
  x.id = IdFull{3, 0, 0};
  struct Case {
    const char* name;
    Delta a, b;
    std::string want;
  };
  std::vector<Case> cases;
  // The deleted element was inserted by a, so it vanishes without a Delete. The piece after it
  // starts 2 further on, at counter 12.
  cases.push_back({"delete inside an insert", Delta().insert(run(0, 3, 7, 10, 20)), Delta().retain(1).del(1),
                   "Delta { vec: [Insert(SliceRange(0..1) @ 10@7), Insert(SliceRange(2..3) @ 12@7)] }"});
  cases.push_back({"trailing retains dropped", Delta().retain(2).del(1), Delta().retain(5),
                   "Delta { vec: [Retain(2), Delete(1)] }"});
  cases.push_back({"insert after a delete goes first", Delta().del(1), Delta().insert(x),
                   "Delta { vec: [Insert(1 value @ 0@3), Delete(1)] }"});
  // b's retain passes the 2 inserted elements and 1 of the base, so its delete falls on the base.
  cases.push_back({"retain past a's end", Delta().insert(run(0, 2, 7, 0, 0)), Delta().retain(3).del(2),
                   "Delta { vec: [Insert(SliceRange(0..2) @ 0@7), Retain(1), Delete(2)] }"});
  cases.push_back({"empty b keeps a", Delta().retain(1).insert(run(0, 1, 7, 0, 0)), Delta(),
                   "Delta { vec: [Retain(1), Insert(SliceRange(0..1) @ 0@7)] }"});
  // The first deleted element is the one a retained and becomes Delete(1); the second is value 4
  // of the insert, which leaves 5..6 at counter 1. The insert is written before the delete.
  cases.push_back({"delete of retained and inserted", Delta().retain(1).insert(run(4, 6, 7, 0, 0)), Delta().del(2),
                   "Delta { vec: [Insert(SliceRange(5..6) @ 1@7), Delete(1)] }"});
  for (Case& c : cases) {
    EXPECT_EQ(Delta::compose(std::move(c.a), std::move(c.b)).debug_string(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelp
