// The id-to-cursor map: how runs merge and split, finding leaves, moving
// ids to new leaves and iterating what a span of ids did.
#include "kelp/internal/container/tracker/id_to_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp {
namespace {

// No tree stands behind these leaf indexes. The tests only compare them, so a slot number is
// enough to tell one leaf from another.
LeafIndex slot_leaf(uint32_t slot) { return LeafIndex(ArenaIndex{slot, 1}); }
IdTarget ins(uint32_t l, uint32_t n) { return IdTarget::insert(InsertLeaves::one(slot_leaf(l), n)); }

std::vector<uint32_t> run_lens(const IdToCursor& m, PeerID peer) {
  std::vector<uint32_t> out;
  for (const IdRun& r : m.runs_of(peer)) out.push_back(r.target.rle_len());
  return out;
}

// Extending a run stops at 255 elements: id 255 continues the run in the same leaf, yet it starts
// a second one. After that, a change of leaf, a push of two elements and a gap in the counters
// each begin a new run.
TEST(IdToCursorTest, SingleInsertsIntoOneLeafExtendOneRun) {
  IdToCursor m;
  for (Counter c = 0; c < 255; ++c) m.push(ID{1, c}, ins(0, 1));
  EXPECT_EQ(run_lens(m, 1), std::vector<uint32_t>{255});
  m.push(ID{1, 255}, ins(0, 1));
  EXPECT_EQ(run_lens(m, 1), (std::vector<uint32_t>{255, 1}));
  m.push(ID{1, 256}, ins(3, 1));  // another leaf
  m.push(ID{1, 257}, ins(3, 2));  // two elements never merge
  m.push(ID{1, 300}, ins(3, 1));  // a gap
  EXPECT_EQ(run_lens(m, 1), (std::vector<uint32_t>{255, 1, 1, 2, 1}));
}

// A push longer than 256 is cut into pieces of at most 256, so 600 gives 256, 256 and 88, the last
// starting at counter 512. Each piece still names the same leaf. An id past the last run, or of a
// peer with no runs, has no leaf and gives nullopt.
TEST(IdToCursorTest, LongInsertsAreCutIntoRuns) {
  IdToCursor m;
  m.push(ID{1, 0}, ins(0, 600));
  EXPECT_EQ(run_lens(m, 1), (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_EQ(m.runs_of(1)[2].counter, 512);
  EXPECT_EQ(m.leaf_of(ID{1, 599}), slot_leaf(0));
  EXPECT_EQ(m.leaf_of(ID{1, 600}), std::nullopt);
  EXPECT_EQ(m.leaf_of(ID{2, 0}), std::nullopt);
  // append neither merges nor cuts.
  m.append(ID{7, 0}, ins(1, 1000));
  EXPECT_EQ(run_lens(m, 7), std::vector<uint32_t>{1000});
}

// Backward spans exclude their lower end, so (5, 4) deletes only 5. Three such steps join into (5,
// 2), which covers 5, 4 and 3.
TEST(IdToCursorTest, DeletionsJoinInOneDirection) {
  IdToCursor m;
  m.push(ID{1, 0}, IdTarget::delete_(IdSpan(2, 5, 4)));  // backwards, one id
  m.push(ID{1, 1}, IdTarget::delete_(IdSpan(2, 4, 3)));
  m.push(ID{1, 2}, IdTarget::delete_(IdSpan(2, 3, 2)));
  ASSERT_EQ(run_lens(m, 1), std::vector<uint32_t>{3});
  EXPECT_EQ(*m.runs_of(1)[0].target.as_delete(), IdSpan(2, 5, 2));
  // The joined run would go on with id 2; a forward span at 10 has neither the right id nor the
  // right direction.
  m.push(ID{1, 3}, IdTarget::delete_(IdSpan(2, 10, 11)));  // does not continue it
  EXPECT_EQ(run_lens(m, 1), (std::vector<uint32_t>{3, 1}));
}

// The moved range crosses two runs, ids 10 to 19 in leaf 0 and 20 to 24 in leaf 1. Both must be
// split: 13 to 19 and 20 to 21 go to leaf 9, while the ids outside the range on either side keep
// their leaves.
TEST(IdToCursorTest, UpdateInsertMovesIdsToTheirNewLeaf) {
  IdToCursor m;
  m.push(ID{1, 10}, ins(0, 10));
  m.push(ID{1, 20}, ins(1, 5));
  m.update_insert(IdSpan(1, 13, 22), slot_leaf(9));
  EXPECT_EQ(m.leaf_of(ID{1, 12}), slot_leaf(0));
  EXPECT_EQ(m.leaf_of(ID{1, 13}), slot_leaf(9));
  EXPECT_EQ(m.leaf_of(ID{1, 21}), slot_leaf(9));
  EXPECT_EQ(m.leaf_of(ID{1, 22}), slot_leaf(1));
}

// Op ids 0 to 4 are inserts, 5 to 9 delete backwards and 10 is a move. Moving ids 2 and 3 to leaf
// 8 splits the insert, so iteration has to report three pieces for it.
TEST(IdToCursorTest, IterSpan) {
  IdToCursor m;
  m.push(ID{1, 0}, ins(0, 5));
  m.push(ID{1, 5}, IdTarget::delete_(IdSpan(2, 9, 4)));  // backwards: 9, 8, 7, 6, 5
  m.push(ID{1, 10}, IdTarget::move(slot_leaf(3), ID{2, 40}));
  m.update_insert(IdSpan(1, 2, 4), slot_leaf(8));
  // Turns each piece into text, so that one comparison covers its kind, ids, leaf and order.
  auto pieces = [&](IdSpan s) {
    std::vector<std::string> out;
    IdSpanIter it = m.iter_span(s);
    while (std::optional<IdTargetPiece> p = it.next()) {
      if (const auto* i = std::get_if<IdTargetPiece::Insert>(&p->v)) {
        out.push_back("insert " + i->id_span.debug_string() + " in " + std::to_string(i->leaf.arena_index().slot));
      } else if (const IdSpan* d = std::get_if<IdSpan>(&p->v)) {
        out.push_back("delete " + d->debug_string());
      } else {
        const auto& mv = std::get<IdTargetPiece::Move>(p->v);
        out.push_back("move " + mv.from.to_string() + " as " + mv.to.to_string());
      }
    }
    return out;
  };
  EXPECT_EQ(pieces(IdSpan(1, 1, 11)),
            (std::vector<std::string>{"insert IdSpan { peer: 1, counter: 1~2 } in 0",
                                      "insert IdSpan { peer: 1, counter: 2~4 } in 8",
                                      "insert IdSpan { peer: 1, counter: 4~5 } in 0",
                                      "delete IdSpan { peer: 2, counter: 9~4 }", "move 40@2 as 10@1"}));
  // Clipping a backward deletion counts down from its start: op 5 deleted id 9, so ops 6 and 7
  // deleted 8 and 7, written 8~6.
  EXPECT_EQ(pieces(IdSpan(1, 6, 8)), (std::vector<std::string>{"delete IdSpan { peer: 2, counter: 8~6 }"}));
  // A backward span visits what the forward span of the same ids visits.
  EXPECT_EQ(pieces(IdSpan(1, 9, 4)), pieces(IdSpan(1, 5, 10)));
  // A peer without runs and a span past the last run give no pieces, rather than a failure.
  EXPECT_TRUE(pieces(IdSpan(5, 0, 10)).empty());
  EXPECT_TRUE(pieces(IdSpan(1, 11, 20)).empty());
}

// Each death statement runs in a child process, so the map is the same for every check. Id 8
// belongs to a deletion, which has no leaf to return, and id 2 lies before the first run at 5.
// update_insert accepts insert ids only: 5..8 starts with two of them but reaches the deletion at
// 7.
TEST(IdToCursorDeathTest, QuestionsItCannotAnswer) {
  IdToCursor m;
  m.push(ID{1, 5}, ins(0, 2));
  m.push(ID{1, 7}, IdTarget::delete_(IdSpan(2, 0, 3)));
  m.push(ID{1, 10}, IdTarget::move(slot_leaf(3), ID{2, 40}));
  EXPECT_DEATH((void)m.leaf_of(ID{1, 8}), "unreachable");
  EXPECT_DEATH((void)m.leaf_of(ID{1, 2}), "below the peer's first run");
  EXPECT_DEATH(m.update_insert(IdSpan(1, 10, 11), slot_leaf(4)), "update_insert on Move");
  EXPECT_DEATH(m.update_insert(IdSpan(1, 5, 8), slot_leaf(4)), "unreachable");
  EXPECT_DEATH(m.update_insert(IdSpan(9, 0, 1), slot_leaf(4)), "None");
}

}  // namespace
}  // namespace kelp
