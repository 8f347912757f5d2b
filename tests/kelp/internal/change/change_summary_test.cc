/*
 * Checks that a ChangeSummary takes its length from the last op of a Change and its other fields
 * from the change itself. The helpers build one op of a given kind at a chosen counter, and the
 * tests push them into a change that starts at counter 10. The expected length is the end counter
 * of the last op minus that start.
 */
#include "kelp/internal/change/change_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp {
namespace {

constexpr PeerID P = 3;

ContainerIdx idx(uint32_t i, ContainerType t) { return ContainerIdx::from_index_and_type(i, t); }

Op list_insert(Counter c, uint32_t start, uint32_t end) {
  return Op(c, idx(0, ContainerType::List), OpContent(StoredListOp(StoredListOp::Insert{SliceRange{start, end}, 0})));
}
Op text_insert(Counter c, std::string_view text, uint32_t chars) {
  return Op(c, idx(1, ContainerType::Text),
            OpContent(StoredListOp(StoredListOp::InsertText{BytesSlice::from_copy(text), 0, chars, 0})));
}
// The sign of the length gives the direction of the deletion; the op spans as many counters as its
// absolute value, so -5 gives 5.
Op deletion(Counter c, int64_t signed_len) {
  return Op(c, idx(2, ContainerType::List),
            OpContent(StoredListOp(StoredListOp::Delete{ID{P, 0}, DeleteSpan{10, signed_len}})));
}
Op map_set(Counter c) {
  return Op(c, idx(3, ContainerType::Map), OpContent(MapOpContent{InternalString("k"), KelpValue()}));
}
Op list_move(Counter c) {
  return Op(c, idx(4, ContainerType::MovableList), OpContent(StoredListOp(StoredListOp::Move{0, IdLp{}, 2})));
}

TEST(ChangeSummaryTest, LenFromLastOp) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    size_t len;
  };
  std::vector<Case> cases;
  cases.push_back({"no ops", {}, 0});
  cases.push_back({"backward deletion", {}, 5});
  cases.back().ops.push_back(deletion(10, -5));
  cases.push_back({"forward deletion", {}, 4});
  cases.back().ops.push_back(deletion(10, 4));
  cases.push_back({"ops 10..12, last a map set", {}, 3});
  // This insert takes counters 10 and 11, so the map set has to sit at 12, and the length is 12 +
  // 1 - 10 = 3.
  cases.back().ops.push_back(list_insert(10, 0, 2));
  cases.back().ops.push_back(map_set(12));
  cases.push_back({"list insert range", {}, 3});
  cases.back().ops.push_back(list_insert(10, 4, 7));
  cases.push_back({"list insert end before start", {}, 0});
  // A reversed range counts as empty; a plain unsigned 4 - 7 would wrap to a huge length.
  cases.back().ops.push_back(list_insert(10, 7, 4));
  cases.push_back({"text counts characters, not bytes", {}, 2});
  cases.back().ops.push_back(text_insert(10, "\xc3\xa9\xc3\xa9", 2));
  cases.push_back({"move counts one after an insert", {}, 4});
  cases.back().ops.push_back(text_insert(10, "abc", 3));
  cases.back().ops.push_back(list_move(13));

  for (const Case& tc : cases) {
    Change c;
    c.id = ID{P, 10};
    for (const Op& op : tc.ops) c.push_op(op);
    EXPECT_EQ(ChangeSummary::from_change(c).len, tc.len) << tc.name;
  }
}

TEST(ChangeSummaryTest, CopiesHeaderAndSharesMessageAndDeps) {
  Change c;
  c.id = ID{P, 10};
  c.lamport = 42;
  c.timestamp = -7;
  c.deps = Frontiers::from_ids({ID{1, 4}, ID{2, 9}});
  c.commit_msg = make_commit_message("fix");
  c.push_op(map_set(10));

  ChangeSummary s = ChangeSummary::from_change(c);
  EXPECT_EQ(s.id, (ID{P, 10}));
  EXPECT_EQ(s.lamport, 42u);
  EXPECT_EQ(s.timestamp, -7);
  EXPECT_EQ(s.message.get(), c.commit_msg.get());  // same text object
  EXPECT_EQ(s.deps, c.deps);
  EXPECT_EQ(s.len, 1u);

  // Without a commit message the summary holds null too, not an empty text.
  c.commit_msg = nullptr;
  EXPECT_EQ(ChangeSummary::from_change(c).message, nullptr);
}

}  // namespace
}  // namespace kelp
