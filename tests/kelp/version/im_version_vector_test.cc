/*
 * Tests a version vector whose copies share storage until one of them is written. Small cases pin
 * down independence of copies, comparison and conversion. A random run then mirrors its edits in a
 * std::map and keeps snapshots, which must still show their old contents after the later writes.
 */
#include "kelp/version/im_version_vector.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kelp {
namespace {

TEST(ImVersionVectorTest, CopiesAreIndependent) {
  ImVersionVector a;
  a.insert(1, 5);
  a.insert(2, 3);
  ImVersionVector b = a;
  // Neither side has been written since the copy, so both read the same storage. The edits below
  // must leave a as it was.
  EXPECT_TRUE(b.ptr_eq(a));
  b.insert(1, 9);
  b.insert(3, 1);
  EXPECT_TRUE(b.remove(2));
  EXPECT_FALSE(b.remove(2));
  EXPECT_EQ(a.get(1), 5);
  EXPECT_EQ(a.get(2), 3);
  EXPECT_EQ(a.get(3), std::nullopt);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.get(1), 9);
  EXPECT_EQ(b.get(2), std::nullopt);
  EXPECT_EQ(b.size(), 2u);
}

TEST(ImVersionVectorTest, CompareAndConvert) {
  ImVersionVector zero;
  zero.insert(1, 0);
  EXPECT_EQ(zero, ImVersionVector());  // an entry of 0 equals an absent peer
  // Equality ignores the 0 entry, but it is still stored and counted.
  EXPECT_EQ(zero.size(), 1u);
  ImVersionVector a = ImVersionVector::from_vv({{1, 2}, {2, 1}});
  ImVersionVector b = ImVersionVector::from_vv({{1, 1}});
  EXPECT_EQ(a.partial_cmp(b), std::partial_ordering::greater);
  EXPECT_EQ(b.partial_cmp(a), std::partial_ordering::less);
  EXPECT_EQ(ImVersionVector::from_vv({{1, 1}}).partial_cmp(ImVersionVector::from_vv({{2, 1}})),
            std::partial_ordering::unordered);
  EXPECT_EQ(a.to_vv(), (VersionVector{{1, 2}, {2, 1}}));
  // One entry, peer 7, then counter 3 in zigzag form as 6.
  EXPECT_EQ(ImVersionVector::from_vv({{7, 3}}).encode(), (std::vector<uint8_t>{1, 7, 6}));
  EXPECT_EQ(ImVersionVector::from_vv({{7, 3}}).debug_string(), "ImVersionVector({7: 3})");
  b.merge(a);
  EXPECT_EQ(b, a);
}

// Random inserts and removes over many peers agree with a plain map, and
// every earlier snapshot keeps its own contents.
TEST(ImVersionVectorTest, MatchesPlainMapUnderRandomEdits) {
  std::mt19937_64 rng(3);
  ImVersionVector im;
  std::map<PeerID, Counter> ref;
  std::vector<std::pair<ImVersionVector, std::map<PeerID, Counter>>> snapshots;
  for (int i = 0; i < 3000; ++i) {
    // Half the peers come from 0 to 199, so inserts often replace an entry; the others spread over
    // the full 64-bit range.
    PeerID peer = rng() % 2 ? rng() % 200 : rng();
    // The check for an empty map also keeps the remainder by ref.size() below from dividing by
    // zero.
    if (rng() % 3 == 0 && !ref.empty()) {
      auto it = ref.begin();
      std::advance(it, static_cast<long>(rng() % ref.size()));
      peer = it->first;
      EXPECT_TRUE(im.remove(peer));
      ref.erase(it);
    } else {
      Counter c = static_cast<Counter>(rng() % 1000);
      im.insert(peer, c);
      ref[peer] = c;
    }
    ASSERT_EQ(im.size(), ref.size());
    if (i % 300 == 0) snapshots.emplace_back(im, ref);
  }
  snapshots.emplace_back(im, ref);
  for (const auto& [snap, r] : snapshots) {
    std::map<PeerID, Counter> seen;
    // emplace reports false for a peer already seen, so an entry visited twice fails here even if
    // its counter is right.
    snap.for_each([&](PeerID p, Counter c) { EXPECT_TRUE(seen.emplace(p, c).second); });
    EXPECT_EQ(seen, r);
    for (const auto& [p, c] : r) EXPECT_EQ(snap.get(p), c);
  }
}

}  // namespace
}  // namespace kelp
