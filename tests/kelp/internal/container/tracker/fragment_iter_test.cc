// Walking the fragments of inserted ids: the list and tree forms, whole and
// restricted to a counter range; InsertLeaves built on them.
#include "kelp/internal/container/tracker/fragment_iter.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelp/internal/container/tracker/insert_leaves.h"

namespace kelp {
namespace {

// The second index field is fixed, so leaves made here differ by slot alone.
LeafIndex leaf(uint32_t slot) { return LeafIndex(ArenaIndex{slot, 1}); }

// Takes the iterator by value and runs it until next returns nothing, so callers hand over a
// temporary or move theirs in.
std::vector<FragmentItem> drain(FragmentIter it) {
  std::vector<FragmentItem> out;
  while (std::optional<FragmentItem> f = it.next()) out.push_back(*f);
  return out;
}

FragmentItem item(Counter s, Counter e, uint32_t l) { return FragmentItem{IdSpan(1, s, e), leaf(l)}; }

// Fragments store only lengths. Starting from counter 10, the lengths 3, 2 and 4 give the spans
// 10-13, 13-15 and 15-19, ends excluded.
const std::vector<Fragment> kList = {{leaf(0), 3}, {leaf(1), 2}, {leaf(2), 4}};

TEST(FragmentIterTest, List) {
  struct Case {
    const char* name;
    FragmentIter it;
    std::vector<FragmentItem> items;
  };
  // When a walk starts at a later position, the caller must pass the counter of that fragment:
  // position 1 goes with 13. Ranges trim the outer fragments, so 12 to 16 leaves one id of the
  // first and one of the last.
  Case cases[] = {
      {"whole", FragmentIter::list_whole(kList, 1, 10), {item(10, 13, 0), item(13, 15, 1), item(15, 19, 2)}},
      {"whole from a position", FragmentIter::list_whole(kList, 1, 13, 1), {item(13, 15, 1), item(15, 19, 2)}},
      {"range over all three",
       FragmentIter::list_range(kList, 1, 10, 12, 16),
       {item(12, 13, 0), item(13, 15, 1), item(15, 16, 2)}},
      {"range inside the middle one", FragmentIter::list_range(kList, 1, 10, 13, 15), {item(13, 15, 1)}},
      {"range outside", FragmentIter::list_range(kList, 1, 10, 30, 40), {}},
  };
  for (Case& c : cases) EXPECT_EQ(drain(std::move(c.it)), c.items) << c.name;
}

TEST(FragmentIterTest, SizeHintsAndSkipping) {
  FragmentIter whole = FragmentIter::list_whole(kList, 1, 10);
  EXPECT_EQ(whole.size_hint(), (std::pair<size_t, std::optional<size_t>>{3, 3}));
  EXPECT_EQ(whole.nth(0), item(10, 13, 0));  // nth 0 is next
  EXPECT_EQ(whole.size_hint(), (std::pair<size_t, std::optional<size_t>>{2, 2}));
  // Returns the number of steps that could not be made: two items were left, so 5 - 2 = 3.
  EXPECT_EQ(whole.advance_by(5), 3u);

  FragmentIter range = FragmentIter::list_range(kList, 1, 10, 13, 19);
  // The lower bound is 0 because a fragment may turn out to lie outside the range; the upper bound
  // is the number of fragments still to look at.
  EXPECT_EQ(range.size_hint(), (std::pair<size_t, std::optional<size_t>>{0, 3}));
  // Only yielded items count: the skipped first fragment does not.
  EXPECT_EQ(range.nth(1), item(15, 19, 2));
  EXPECT_EQ(range.next(), std::nullopt);
}

TEST(FragmentIterTest, Tree) {
  FragmentTree tree = FragmentTree::from_elements({{leaf(0), 3}, {leaf(1), 2}, {leaf(2), 4}, {leaf(3), 1}});
  EXPECT_EQ(drain(FragmentIter::tree_whole(tree, 1, 10)),
            (std::vector<FragmentItem>{item(10, 13, 0), item(13, 15, 1), item(15, 19, 2), item(19, 20, 3)}));
  // The tree form does not know its fragment count up front, so the upper bound is left open.
  EXPECT_EQ(FragmentIter::tree_whole(tree, 1, 10).size_hint(),
            (std::pair<size_t, std::optional<size_t>>{0, std::nullopt}));

  using Finder = LenFinder<FragmentElem>;
  // Finds the cursor for an offset counted from the start of the tree, whose lengths add up to 10.
  auto at = [&](uint64_t off) { return tree.query<Finder>(off).first->cursor; };
  // From offset 4 (inside the second fragment, which starts at 3) to 9
  // (offset 0 of the last: left out).
  FragmentIter r = FragmentIter::tree_range(tree, 1, 10, 3, at(4), at(9), 14, 19);
  // The 3 passed above is the offset at which the starting fragment begins, not the offset
  // searched for. It puts that fragment at counter 13, and the range then trims it to 14-15.
  EXPECT_EQ(drain(std::move(r)), (std::vector<FragmentItem>{item(14, 15, 1), item(15, 19, 2)}));
  // The walk ends at the first fragment outside the range, even when a later
  // one would overlap it again.
  FragmentIter stop = FragmentIter::tree_range(tree, 1, 10, 0, at(0), at(10), 13, 19);
  // The first fragment covers 10-13 and misses the range 13-19, so nothing is yielded. The list
  // form skips such a fragment, but a tree walk has to start on one that overlaps.
  EXPECT_EQ(stop.next(), std::nullopt);
  EXPECT_EQ(stop.size_hint(), (std::pair<size_t, std::optional<size_t>>{0, 0}));
}

TEST(InsertLeavesTest, SetLeafCutsTheList) {
  InsertLeaves l = InsertLeaves::one(leaf(0), 10);
  l.set_leaf(3, 7, leaf(5));
  EXPECT_EQ(l.to_vec(), (std::vector<Fragment>{{leaf(0), 3}, {leaf(5), 4}, {leaf(0), 3}}));
  l.set_leaf(0, 3, leaf(6));
  // Cuts across three fragments: the first shrinks from 3 to 2, the middle one of 4 disappears,
  // and the last gives up 2 of its 3.
  l.set_leaf(2, 9, leaf(7));
  EXPECT_EQ(l.to_vec(), (std::vector<Fragment>{{leaf(6), 2}, {leaf(7), 7}, {leaf(0), 1}}));
  EXPECT_EQ(l.leaf_at(0), leaf(6));
  EXPECT_EQ(l.leaf_at(8), leaf(7));
  EXPECT_EQ(l.leaf_at(9), leaf(0));
  EXPECT_EQ(l.leaf_at(10), std::nullopt);
}

TEST(InsertLeavesTest, GrowsIntoATree) {
  InsertLeaves l = InsertLeaves::one(leaf(0), 200);
  // One entry per position, updated by plain assignment, serves as the expected answer.
  std::vector<LeafIndex> model(200, leaf(0));
  // Starts stay below 190 and lengths are 1 to 7, so an edit ends at 196 at most, inside the 200
  // positions. The factor 37 scatters the starts, so that existing fragments get split.
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t from = (i * 37) % 190;
    uint32_t to = from + 1 + (i % 7);
    l.set_leaf(from, to, leaf(i + 1));
    for (uint32_t k = from; k < to; ++k) model[k] = leaf(i + 1);
  }
  EXPECT_TRUE(l.is_large());
  for (uint32_t k = 0; k < 200; ++k) EXPECT_EQ(l.leaf_at(k), model[k]) << k;
  // Ranges walk the same leaves as the model, in order.
  std::vector<LeafIndex> walked;
  // Position 0 has counter 1000, so counters 1050 to 1120 stand for positions 50 to 120 of the
  // model.
  FragmentIter it = l.iter_range(1, 1000, 1050, 1120);
  while (std::optional<FragmentItem> f = it.next()) {
    // Writes one leaf per counter, so the comparison does not depend on where one fragment ends
    // and the next begins.
    for (Counter c = f->id_span.counter.start; c < f->id_span.counter.end; ++c) walked.push_back(f->leaf);
    EXPECT_GE(f->id_span.counter.start, 1050);
    EXPECT_LE(f->id_span.counter.end, 1120);
  }
  EXPECT_EQ(walked, std::vector<LeafIndex>(model.begin() + 50, model.begin() + 120));
}

}  // namespace
}  // namespace kelp
