// The tracker's edits, checkouts, differences and positions, and the
// operations it refuses.
#include "kelp/internal/container/tracker/tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/kelp/internal/container/tracker/test_tracker.h"

namespace kelp {
namespace {

RichtextChunk values(uint32_t a, uint32_t b) { return RichtextChunk::new_text(a, b); }

// Drains the iterator into text, so a comparison covers each step's length, content, id and
// Lamport time as well as the order of the steps.
std::vector<std::string> steps_of(RopeDiffIter it) {
  std::vector<std::string> out;
  while (std::optional<RopeDiffStep> s = it.next()) out.push_back(s->debug_string());
  return out;
}

// A fresh tracker holds only the unknown placeholder, and position 5 falls inside it. The
// difference keeps the five elements before the insert and ends with the insert: the unchanged
// rest gets no closing Retain.
TEST(TrackerTest, InsertIntoUnknownContentThenDiff) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 5, values(0, 3)).ok());
  EXPECT_EQ(t.visible_len(), Tracker::kUnknownLen + 3u);
  EXPECT_EQ(steps_of(t.diff(VersionVector(), t.all_vv())),
            (std::vector<std::string>{
                "Retain(5)", "Insert { chunk: RichtextChunk { value: Text(0..3) }, id: 0@1, lamport: Some(0) }"}));
  // The tracker now shows the difference's start version.
  EXPECT_EQ(t.visible_len(), Tracker::kUnknownLen);
  t.check();
}

TEST(TrackerTest, EqualVersionsHaveNoDifference) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  EXPECT_TRUE(steps_of(t.diff(t.all_vv(), t.all_vv())).empty());
}

// Checking out to an earlier version hides elements but keeps them recorded. Feeding peer 1's op
// again must therefore find its three ids and show them, leaving the leaf count as it was. Peer
// 2's value stays hidden, because the current version gains only peer 1's ops.
TEST(TrackerTest, ReplayingARecordedInsertAddsNothing) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  ASSERT_TRUE(t.insert(IdFull{2, 0, 0}, 3, values(3, 4)).ok());
  size_t leaves = t.rope().tree().leaf_count();
  t.checkout(VersionVector(), false);
  EXPECT_TRUE(visible(t).empty());
  // Peer 1's op again: it is switched on, not added.
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  EXPECT_EQ(t.rope().tree().leaf_count(), leaves);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(t.current_vv(), (VersionVector{{1, 3}}));
}

// Ids 0 and 1 are recorded but hidden when the longer op arrives. The tracker has to split the op
// at counter 2, switch on the first half and insert only values 2 and 3, directly after it.
TEST(TrackerTest, AHalfRecordedInsertRecordsTheRest) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 2)).ok());
  t.checkout(VersionVector(), false);
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 4)).ok());
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.all_vv(), (VersionVector{{1, 4}}));
  t.check();
}

// For a backward deletion the target and position still name the lowest element, here 1@1 at
// position 1. Only the recorded order is reversed: the run goes from 3 down to the excluded 0, so
// three ops need just one run.
TEST(TrackerTest, BackwardDeletionIsOneBackwardRun) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 5)).ok());
  ASSERT_TRUE(t.delete_(ID{2, 0}, ID{1, 1}, 1, 3, true).ok());
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 4}));
  const std::vector<IdRun>& runs = t.id_to_cursor().runs_of(2);
  ASSERT_EQ(runs.size(), 1u);
  // Op 0@2 deleted 3@1, then 2@1, then 1@1.
  EXPECT_EQ(*runs[0].target.as_delete(), IdSpan(1, 3, 0));
}

TEST(TrackerTest, CheckoutMovesBetweenVersions) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 4)).ok());    // 0 1 2 3
  ASSERT_TRUE(t.delete_(ID{2, 0}, ID{1, 1}, 1, 2, false).ok());    // 0 3
  // IdFull takes peer, Lamport time, counter: this op continues peer 1 at counter 4, with Lamport
  // time 5.
  ASSERT_TRUE(t.insert(IdFull{1, 5, 4}, 1, values(10, 12)).ok());  // 0 10 11 3
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 10, 11, 3}));
  // A version gives the end of each peer's ops, so {1, 4} holds counters 0 to 3, the first insert
  // alone. In the version without the deletion, 10 and 11 follow 0 directly and come before 1,
  // since their place was fixed when 1 and 2 were hidden.
  VersionVector all = t.all_vv();
  t.checkout(VersionVector{{1, 4}}, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1, 2, 3}));
  t.checkout(VersionVector{{1, 4}, {2, 2}}, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 3}));
  t.checkout(VersionVector{{1, 6}}, false);  // the insert without the deletion it was made after
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 10, 11, 1, 2, 3}));
  t.checkout(all, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 10, 11, 3}));
  t.check();
}

TEST(TrackerTest, ConcurrentDeletionsOfOneElement) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  VersionVector base{{1, 3}};
  ASSERT_TRUE(t.delete_(ID{2, 0}, ID{1, 1}, 1, 1, false).ok());
  // Going back to the base makes the two deletions concurrent: peer 3 must still see value 1 at
  // position 1 in order to delete it there.
  t.checkout(base, false);
  ASSERT_TRUE(t.delete_(ID{3, 0}, ID{1, 1}, 1, 1, false).ok());
  VersionVector both{{1, 3}, {2, 1}, {3, 1}};
  t.checkout(both, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 2}));
  // The span is looked up in the tree because visible() skips deleted ones. Its count must reach
  // 2, so that giving up one of the deletions leaves 1 and the value stays hidden; only the base
  // brings it back to 0.
  for (const FugueSpan& s : t.rope().tree().iter()) {
    if (s.content == values(1, 2)) {
      EXPECT_EQ(s.status.delete_times, 2);
    }
  }
  t.checkout(VersionVector{{1, 3}, {2, 1}}, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 2}));
  t.checkout(base, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1, 2}));
}

// Positions count visible elements only. With 1 hidden, deleting two from position 0 takes 0 and
// 2, and each value ends with a count of 1. Had the hidden one been counted again, it would stand
// at 2.
TEST(TrackerTest, DeletingARangeOverHiddenElementsLeavesThemAlone) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  ASSERT_TRUE(t.delete_(ID{2, 0}, ID{1, 1}, 1, 1, false).ok());
  ASSERT_TRUE(t.delete_(ID{2, 1}, ID{1, 0}, 0, 2, false).ok());  // 0 and 2, around the hidden 1
  for (const FugueSpan& s : t.rope().tree().iter()) {
    if (s.content.kind() == RichtextChunkKind::Text) {
      EXPECT_EQ(s.status.delete_times, 1) << s.debug_string();
    }
  }
  t.checkout(VersionVector{{1, 3}, {2, 1}}, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 2}));
}

// The placeholder's elements have no ids known to the tracker, so the deletion supplies them:
// positions 2 to 4 become 100 to 102 of peer 5. While deleted, 101 collapses to position 2 with
// Side::Left; once restored, it stands at 2 + 1 = 3 with Side::Middle.
TEST(TrackerTest, DeletingUnknownContentNamesItsIds) {
  Tracker t;
  ASSERT_TRUE(t.delete_(ID{1, 0}, ID{5, 100}, 2, 3, false).ok());
  EXPECT_EQ(t.id_latest_position(ID{5, 101}), (AbsolutePosition{2, Side::Left}));
  t.checkout(VersionVector(), false);
  EXPECT_EQ(t.id_latest_position(ID{5, 101}), (AbsolutePosition{3, Side::Middle}));
  // Undeleting it is an insert of those ids.
  EXPECT_EQ(steps_of(t.diff(VersionVector{{1, 3}}, VersionVector())),
            (std::vector<std::string>{
                "Retain(2)", "Insert { chunk: RichtextChunk { value: Unknown(3) }, id: 100@5, lamport: None }"}));
}

// A visible id gives its own index with Side::Middle: with 1 deleted, 2@1 is at index 1. A hidden
// id gives the index where it would stand, with Side::Left. Ids that were never recorded have no
// position.
TEST(TrackerTest, IdLatestPosition) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 4)).ok());
  ASSERT_TRUE(t.delete_(ID{2, 0}, ID{1, 1}, 1, 1, false).ok());
  EXPECT_EQ(t.id_latest_position(ID{1, 2}), (AbsolutePosition{1, Side::Middle}));
  EXPECT_EQ(t.id_latest_position(ID{1, 1}), (AbsolutePosition{1, Side::Left}));
  EXPECT_EQ(t.id_latest_position(ID{1, 9}), std::nullopt);
  EXPECT_EQ(t.id_latest_position(ID{7, 0}), std::nullopt);
  // After a difference, the answer is for its target version.
  (void)t.diff(t.all_vv(), VersionVector{{1, 4}});
  // The view itself stays at the start version, where 1@1 is deleted; the position comes from the
  // target, which lacks the deletion.
  EXPECT_EQ(t.id_latest_position(ID{1, 1}), (AbsolutePosition{1, Side::Middle}));
}

// The destination counts positions after the element has been taken out: 0 leaves 1 and 2 behind,
// so position 2 is the end. The anchor carries the id of the move op, 3@1, while the old id 0@1
// stays as a hidden element at the front. visible() lists only Text, so the anchor shows up in
// positions alone.
TEST(TrackerTest, MoveItem) {
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 3)).ok());
  ASSERT_TRUE(t.move_item(IdFull{1, 3, 3}, ID{1, 0}, 0, 2).ok());
  // The moved element is now the move anchor, after 1 and 2.
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(t.id_latest_position(ID{1, 3}), (AbsolutePosition{2, Side::Middle}));
  EXPECT_EQ(t.id_latest_position(ID{1, 0}), (AbsolutePosition{0, Side::Left}));
  // Before the move the roles are swapped: the original element is back, and the anchor is hidden
  // behind all three values, at 3 with Side::Left.
  t.checkout(VersionVector{{1, 3}}, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(t.id_latest_position(ID{1, 3}), (AbsolutePosition{3, Side::Left}));
  t.checkout(VersionVector{{1, 4}}, false);
  EXPECT_EQ(t.id_latest_position(ID{1, 0}), (AbsolutePosition{0, Side::Left}));
}

// Ids, Lamport times and positions the tracker cannot hold come from
// corrupt input: they are refused, and nothing changes.
TEST(TrackerTest, RefusesWhatItCannotHold) {
  // The largest 32-bit signed counter. Ids may go up to kTop - 1, so that the exclusive end of a
  // run still fits.
  constexpr Counter kTop = 0x7FFFFFFF;
  struct Case {
    const char* name;
    std::function<Result<void>(Tracker&)> op;
  };
  // Most limits are crossed by the last element of an op and not by its start: two inserts from
  // kTop - 1 reach kTop, and Lamport time 0xFFFFFFFF has no successor in 32 bits. The move takes
  // one element out first, leaving kUnknownLen - 1, so a destination of kUnknownLen is one too
  // far.
  const Case cases[] = {
      {"insert by the reserved peer", [](Tracker& t) { return t.insert(IdFull{kMaxPeer, 0, 0}, 0, values(0, 1)); }},
      {"insert at counter 0x7FFFFFFF", [](Tracker& t) { return t.insert(IdFull{1, 0, kTop}, 0, values(0, 1)); }},
      {"insert reaching counter 0x7FFFFFFF",
       [](Tracker& t) { return t.insert(IdFull{1, 0, kTop - 1}, 0, values(0, 2)); }},
      {"insert at a negative counter", [](Tracker& t) { return t.insert(IdFull{1, 0, -1}, 0, values(0, 1)); }},
      {"insert whose Lamport times pass 2^32",
       [](Tracker& t) { return t.insert(IdFull{1, 0xFFFFFFFF, 0}, 0, values(0, 2)); }},
      {"insert beyond the end",
       [](Tracker& t) { return t.insert(IdFull{1, 0, 0}, Tracker::kUnknownLen + 4, values(0, 1)); }},
      {"insert past 2^31 elements", [](Tracker& t) { return t.insert(IdFull{1, 0, 0}, 0, values(0, 0x40000001)); }},
      {"delete by the reserved peer", [](Tracker& t) { return t.delete_(ID{kMaxPeer, 0}, ID{1, 0}, 3, 1, false); }},
      {"delete of the reserved peer's ids",
       [](Tracker& t) { return t.delete_(ID{2, 0}, ID{kMaxPeer, 0}, 3, 1, false); }},
      {"delete reaching counter 0x7FFFFFFF",
       [](Tracker& t) { return t.delete_(ID{2, kTop - 1}, ID{1, 0}, 3, 2, false); }},
      {"delete of ids reaching 0x7FFFFFFF",
       [](Tracker& t) { return t.delete_(ID{2, 0}, ID{1, kTop - 2}, 3, 3, true); }},
      {"delete of negative ids", [](Tracker& t) { return t.delete_(ID{2, 0}, ID{1, -3}, 3, 1, false); }},
      {"delete at a negative position", [](Tracker& t) { return t.delete_(ID{2, 0}, ID{1, 0}, -1, 1, false); }},
      {"delete beyond the end",
       [](Tracker& t) { return t.delete_(ID{2, 0}, ID{1, 0}, Tracker::kUnknownLen, 1, false); }},
      {"move by the reserved peer", [](Tracker& t) { return t.move_item(IdFull{kMaxPeer, 0, 0}, ID{1, 0}, 0, 1); }},
      {"move to beyond the end",
       [](Tracker& t) { return t.move_item(IdFull{2, 0, 0}, ID{1, 0}, 0, Tracker::kUnknownLen); }},
  };
  // Each case gets a fresh tracker. The single leaf shows that the placeholder was not even split,
  // so an op has to be checked in full before the first change is made.
  for (const Case& c : cases) {
    Tracker t;
    Result<void> r = c.op(t);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
    EXPECT_TRUE(t.all_vv().empty()) << c.name;
    EXPECT_EQ(t.visible_len(), Tracker::kUnknownLen) << c.name;
    EXPECT_EQ(t.rope().tree().leaf_count(), 1u) << c.name;
  }
  // The last holdable ids are taken.
  Tracker t;
  // One element at the top counter ends exactly at kTop, and its single Lamport time is the last
  // that fits. Deleting it uses the same top counter on both sides.
  EXPECT_TRUE(t.insert(IdFull{1, 0xFFFFFFFF, kTop - 1}, 0, values(0, 1)).ok());
  EXPECT_TRUE(t.delete_(ID{2, kTop - 1}, ID{1, kTop - 1}, 0, 1, false).ok());
}

// A span deleted by more concurrent deletions than its 16-bit counter holds
// stays deleted at every version that holds one of them.
TEST(TrackerTest, ManyConcurrentDeletionsKeepAnElementDeleted) {
  // One more than a 16-bit count can hold. A counter that wrapped would be back at 0 after all of
  // them and show value 0 again.
  constexpr PeerID kDeleters = 65536;
  Tracker t;
  ASSERT_TRUE(t.insert(IdFull{1, 0, 0}, 0, values(0, 2)).ok());
  VersionVector base{{1, 2}};
  for (PeerID p = 0; p < kDeleters; ++p) {
    // Without this step value 0 would already be hidden, and position 0 would be value 1.
    t.checkout(base, false);
    ASSERT_TRUE(t.delete_(ID{100 + p, 0}, ID{1, 0}, 0, 1, false).ok());
  }
  VersionVector all = base;
  for (PeerID p = 0; p < kDeleters; ++p) all.insert(100 + p, 1);
  t.checkout(all, false);
  EXPECT_EQ(visible(t), std::vector<uint32_t>{1});
  // The base gives up all 65536 deletions, more than the count could record, and must still end at
  // 0 with the value shown. Taking up a single deletion from there hides it again.
  t.checkout(base, false);
  EXPECT_EQ(visible(t), (std::vector<uint32_t>{0, 1}));
  t.checkout(VersionVector{{1, 2}, {100, 1}}, false);
  EXPECT_EQ(visible(t), std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace kelp
