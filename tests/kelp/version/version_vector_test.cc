/*
 * Tests version vectors, which map a peer to the exclusive end of its counters, through
 * comparison, updates, span queries and their binary and JSON forms. Case tables fix the edges,
 * and random vectors then check diff, distance, merge and encoding against one another and against
 * ImVersionVector. The closing tests turn to copies that share a table: they replay the same
 * writes on plain maps and look at which peers two sharing vectors may differ in.
 */
#include "kelp/version/version_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/version/im_version_vector.h"
#include "kelp/version/version_vector_json.h"

namespace kelp {

inline void PrintTo(const VersionVector& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

constexpr PeerID A = 1, B = 2, C = 3;

using Bytes = std::vector<uint8_t>;

// Turns an ordering into a word so that failures read well. Whatever is not equivalent, less or
// greater is unordered, which means that each side has something the other lacks.
const char* order_name(std::partial_ordering o) {
  if (o == std::partial_ordering::equivalent) return "equal";
  if (o == std::partial_ordering::less) return "less";
  if (o == std::partial_ordering::greater) return "greater";
  return "concurrent";
}

TEST(VersionVectorTest, PartialCompare) {
  struct Case {
    VersionVector a, b;
    const char* expected;
  } cases[] = {
      {{}, {}, "equal"},
      {{{A, 0}}, {}, "equal"},  // an entry of 0 is an absent peer
      {{}, {{A, 1}}, "less"},
      {{{A, 1}}, {{B, 1}}, "concurrent"},
      {{{A, 2}, {B, 1}}, {{A, 1}}, "greater"},
      {{{A, 1}}, {{A, 2}, {B, 1}}, "less"},
      {{{A, 2}, {B, 1}}, {{A, 1}, {B, 2}}, "concurrent"},
      {{{A, 3}, {B, 0}}, {{A, 3}}, "equal"},
  };
  for (const Case& c : cases) {
    // Compares the text; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(order_name(c.a.partial_compare(c.b)), c.expected)
        << c.a.debug_string() << " vs " << c.b.debug_string();
    // Equality must agree with the ordering, including for 0 entries: {A: 3, B: 0} equals {A: 3}.
    EXPECT_EQ(c.a == c.b, std::string(c.expected) == "equal");
  }
  EXPECT_TRUE((VersionVector{{A, 2}, {B, 1}}).includes_vv({{A, 1}}));
  EXPECT_FALSE((VersionVector{{A, 1}}).includes_vv({{A, 2}, {B, 1}}));
}

TEST(VersionVectorTest, FromIterLaterPairReplaces) {
  std::vector<std::pair<PeerID, Counter>> pairs = {{A, 5}, {B, 1}, {A, 2}};
  // The later {A, 2} wins over {A, 5}. Building from pairs replaces, whereas merge keeps the
  // larger end.
  EXPECT_EQ(VersionVector::from_iter(pairs.begin(), pairs.end()), (VersionVector{{A, 2}, {B, 1}}));
  VersionVector::Map m = {{A, 3}, {C, 0}};
  VersionVector v = VersionVector::from_map(m);
  // The 0 entry of C survives from_map and is counted, although comparison would treat it as
  // absent.
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.get(C), 0);
}

TEST(VersionVectorTest, IncludesId) {
  // The end is exclusive: 5 covers counters 0 to 4, so counter 5 needs an end of 6.
  EXPECT_FALSE((VersionVector{{A, 5}}).includes_id({A, 5}));
  EXPECT_TRUE((VersionVector{{A, 6}}).includes_id({A, 5}));
  EXPECT_FALSE((VersionVector{{B, 6}}).includes_id({A, 5}));
}

TEST(VersionVectorTest, Updates) {
  VersionVector v;
  // Raising an absent peer to 0 stores nothing, so the vector stays empty.
  v.insert_max(A, 0);
  EXPECT_TRUE(v.empty());
  v.insert_max(A, 5);
  v.insert_max(A, 3);
  EXPECT_EQ(v.end_of(A), 5);
  // Including counter 9 moves the end to 10, one past it.
  v.include_id({A, 9});
  v.include_id({B, 0});
  EXPECT_EQ(v, (VersionVector{{A, 10}, {B, 1}}));
  // Per peer the larger end wins: A keeps 10 over 1, B rises from 1 to 4, and C is new.
  v.merge({{B, 4}, {C, 2}, {A, 1}});
  EXPECT_EQ(v, (VersionVector{{A, 10}, {B, 4}, {C, 2}}));
  v.extend_to_include_span(IdSpan(C, 9, 4));  // reversed: covers [5, 10)
  EXPECT_EQ(v.end_of(C), 10);

  // Shrinking lowers the end to the smallest counter of the span and does not raise it. Everything
  // above goes too, since a vector cannot express a gap. In the last case the span from 7 back to
  // 3 covers 4 to 7, so 9 drops to 4.
  struct ShrinkCase {
    VersionVector before;
    IdSpan span;
    VersionVector after;
    const char* name;
  } shrink[] = {
      {{{A, 9}}, IdSpan(A, 0, 3), {}, "span from 0 removes the peer"},
      {{{A, 9}}, IdSpan(A, 4, 6), {{A, 4}}, "end above min drops to min"},
      {{{A, 2}}, IdSpan(A, 4, 6), {{A, 2}}, "end below min stays"},
      {{{A, 9}}, IdSpan(A, 7, 3), {{A, 4}}, "reversed span uses its min"},
  };
  for (ShrinkCase& c : shrink) {
    c.before.shrink_to_exclude_span(c.span);
    EXPECT_EQ(c.before, c.after) << c.name;
  }
}

TEST(VersionVectorTest, SpanQueries) {
  VersionVector self{{A, 3}, {B, 0}};
  VersionVector other{{A, 5}, {B, 2}, {C, 1}};
  // B has the smaller end 0 and C is missing on one side, so neither leaves an entry.
  EXPECT_EQ(self.intersection(other), (VersionVector{{A, 3}}));
  EXPECT_EQ(self.intersection(other).size(), 1u);

  // An unknown peer with end 0 still yields an empty span here, whereas spans_not_in drops it.
  std::vector<IdSpan> lacking = VersionVector{}.lacking_spans({{A, 0}});
  ASSERT_EQ(lacking.size(), 1u);
  EXPECT_EQ(lacking[0], IdSpan(A, 0, 0));
  EXPECT_TRUE(VersionVector({{A, 0}}).spans_not_in({}).empty());

  // Ranges run from the end in self to the end in other. A peer that self lacks, or holds at 0,
  // starts at 0.
  IdSpanMap not_in = other.spans_not_in(self);
  EXPECT_EQ(not_in.size(), 3u);
  EXPECT_EQ(not_in.get(A), (CounterRange{3, 5}));
  EXPECT_EQ(not_in.get(B), (CounterRange{0, 2}));
  EXPECT_EQ(not_in.get(C), (CounterRange{0, 1}));
  EXPECT_EQ(other.spans_between(self).size(), 3u);

  // ahead is what the left vector has beyond the argument, behind what it still misses.
  VersionDiff d = VersionVector{{A, 3}}.diff({{A, 5}, {B, 2}});
  EXPECT_TRUE(d.ahead.empty());
  EXPECT_EQ(d.behind.size(), 2u);
  EXPECT_EQ(d.behind.get(A), (CounterRange{3, 5}));
  EXPECT_EQ(d.behind.get(B), (CounterRange{0, 2}));

  // The vector covers [0, 4), which meets [2, 8) in [2, 4). A span that starts at 4 has nothing in
  // common with it and gives no value, not an empty range.
  EXPECT_EQ(VersionVector({{A, 4}}).intersect_span(IdSpan(A, 2, 8)), (CounterRange{2, 4}));
  EXPECT_EQ(VersionVector({{A, 4}}).intersect_span(IdSpan(A, 4, 8)), std::nullopt);
  EXPECT_EQ(VersionVector({{A, 4}}).intersect_span(IdSpan(B, 0, 8)), std::nullopt);

  // A adds 5 - 3 = 2, B adds 2 and C adds 1.
  EXPECT_EQ(other.count_ahead(self), 5);
  // to_span_map keeps a 0 entry, as the empty range [0, 0).
  EXPECT_EQ(self.to_span_map().get(B), (CounterRange{0, 0}));
}

TEST(VersionVectorTest, DistanceDoesNotOverflow) {
  // Differences count in both directions: A differs by 2, B is missing on the right and adds 1, C
  // is missing on the left and adds 2.
  EXPECT_EQ(VersionVector({{A, 3}, {B, 1}}).distance({{A, 5}, {C, 2}}), 2 + 1 + 2);
  VersionVector big;
  for (PeerID p = 0; p < 4; ++p) big.insert(p, INT32_MAX);
  // The sum does not fit in 32 bits, so it has to be built up in 64 bits whichever side holds the
  // entries.
  EXPECT_EQ(big.distance({}), 4 * int64_t{INT32_MAX});
  EXPECT_EQ(VersionVector{}.distance(big), 4 * int64_t{INT32_MAX});
}

TEST(VersionVectorTest, EncodeVectors) {
  EXPECT_EQ(VersionVector{}.encode(), (Bytes{0x00}));
  // One entry, peer 7, then end 3 in zigzag form as 6. The JSON text below lists these same bytes
  // as numbers.
  EXPECT_EQ((VersionVector{{7, 3}}).encode(), (Bytes{0x01, 0x07, 0x06}));
  EXPECT_EQ(serialize_version_vector({{7, 3}}), "[1,7,6]");
  EXPECT_EQ(serialize_version_vector({}), "[0]");
  EXPECT_EQ(version_vector_to_json({{7, 3}}).dump(), "[1,7,6]");
}

TEST(VersionVectorTest, DecodeTable) {
  // A counter has at most five bytes, and the fifth has room for four bits: 86 80 80 80 00 still
  // reads as 6, so end 3, while 0x10 in that place goes past 32 bits. Nine peer bytes carry 63
  // bits, so the tenth may add one more and 2 is refused. Zigzag 0x05 stands for -3, which cannot
  // be an end.
  struct Case {
    Bytes bytes;
    bool ok;
    VersionVector expected;
    const char* name;
  } cases[] = {
      {{0x00}, true, {}, "empty vector"},
      {{0x01, 0x07, 0x06}, true, {{7, 3}}, "one entry"},
      {{0x02, 0x07, 0x06, 0x07, 0x0A}, true, {{7, 5}}, "repeated peer keeps the second"},
      {{0x01, 0x07, 0x06, 0xFF, 0xFF}, true, {{7, 3}}, "trailing bytes ignored"},
      {{0x01, 0x07, 0x86, 0x80, 0x80, 0x80, 0x00}, true, {{7, 3}}, "over-long counter within 5 bytes"},
      {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x02},
       true,
       {{uint64_t{1} << 63, 1}},
       "ten-byte peer, tenth byte 1"},
      {{}, false, {}, "no bytes"},
      {{0x02, 0x07, 0x06}, false, {}, "count 2, one pair"},
      {{0x01, 0x07}, false, {}, "peer without counter"},
      {{0x01, 0x07, 0x80}, false, {}, "counter varint cut short"},
      {{0x01, 0x07, 0x80, 0x80, 0x80, 0x80, 0x10}, false, {}, "fifth counter byte 0x10"},
      {{0x01, 0x07, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, false, {}, "fifth counter byte continues"},
      {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x02}, false, {}, "tenth peer byte 2"},
      {{0x01, 0x07, 0x05}, false, {}, "negative end counter"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, {}, "huge count, no entries"},
  };
  for (const Case& c : cases) {
    auto r = VersionVector::decode(c.bytes);
    // Stops the test on a mismatch, since the next lines read the value or the error and each
    // exists in one outcome alone.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeVersionVectorError) << c.name;
    }
  }
}

TEST(VersionVectorTest, JsonRead) {
  EXPECT_EQ(*version_vector_from_json(nlohmann::json::parse("[1,7,6]")), (VersionVector{{7, 3}}));
  // In order: not an array, bytes that end too soon, a number above 255, a negative number, a
  // string and a fraction. They share one error message.
  for (const char* bad : {"{}", "[1,7]", "[1,7,256]", "[1,7,-1]", "[1,7,\"6\"]", "[1,7,6.5]"}) {
    auto r = version_vector_from_json(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(), "Decode error: Version vector error. Please provide correct version.") << bad;
  }
}

// Draws up to five entries; a repeated peer replaces its earlier end. Three in four ends fall in 0
// to 3, so 0 entries and equal ends turn up often, and the others reach up to INT32_MAX - 1.
VersionVector random_vv(std::mt19937_64& rng) {
  VersionVector v;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    PeerID peer = rng() % 4 == 0 ? rng() : rng() % 5;  // small peers collide across vectors
    Counter end = static_cast<Counter>(rng() % 4 == 0 ? rng() % INT32_MAX : rng() % 4);
    v.insert(peer, end);
  }
  return v;
}

TEST(VersionVectorTest, RandomRoundTripAndDiffAgreesWithCompare) {
  std::mt19937_64 rng(42);
  for (int iter = 0; iter < 2000; ++iter) {
    VersionVector a = random_vv(rng), b = random_vv(rng);
    auto decoded = VersionVector::decode(a.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, a);
    // Equality ignores 0 entries, so the size is what would reveal one lost in decoding.
    EXPECT_EQ(decoded->size(), a.size());
    EXPECT_EQ(*ImVersionVector::decode(a.encode()), ImVersionVector::from_vv(a));

    VersionDiff d = a.diff(b);
    // A range with start equal to end holds no operation, so the presence of a peer in the map
    // does not yet mean a difference.
    auto nonempty = [](const IdSpanMap& m) {
      for (const auto& [peer, r] : m) {
        if (r.start < r.end) return true;
      }
      return false;
    };
    bool ahead = nonempty(d.ahead), behind = nonempty(d.behind);
    std::partial_ordering cmp = a.partial_compare(b);
    // Something on both sides means concurrent, something on one side decides the direction, and
    // nothing on either means equal.
    const char* expected = !ahead && !behind ? "equal" : ahead && behind ? "concurrent" : ahead ? "greater" : "less";
    EXPECT_STREQ(order_name(cmp), expected) << a.debug_string() << " vs " << b.debug_string();
    EXPECT_STREQ(order_name(ImVersionVector::from_vv(a).partial_cmp(ImVersionVector::from_vv(b))), expected);

    // Applying the diff's behind part to a reaches the merge of both.
    VersionVector merged = a;
    for (const auto& [peer, r] : d.behind) {
      // Skips empty ranges, which have no counter to include.
      if (r.start < r.end) merged.extend_to_include_span(IdSpan(peer, r));
    }
    VersionVector m2 = a;
    m2.merge(b);
    EXPECT_EQ(merged, m2);
    int64_t span_total = 0;
    // The spans cover both directions, so their lengths add up to the distance.
    for (const IdSpan& s : a.spans_between(b)) span_total += s.content_len();
    EXPECT_EQ(span_total, a.distance(b));
  }
}

// Copies share one table and a write moves only the written vector: against
// plain tables copied whole and written in place (what a vector was before
// it shared), every vector shows the same entries in the same order (its
// encoding included) after any mix of copies and writes, reads agree, and
// two vectors reading one table compare by their few differing peers alone.
TEST(VersionVectorTest, CopiesShareATableAndKeepTheOrderOfPlainCopies) {
  using Plain = VersionVector::Map;
  using Entries = std::vector<std::pair<PeerID, Counter>>;
  // Takes either kind of table and leaves the entries in iteration order. Sorting them would hide
  // a change of order, which is part of what is tested.
  auto entries = [](const auto& m) {
    Entries out;
    for (const auto& [peer, end] : m) out.emplace_back(peer, end);
    return out;
  };
  // Writes the binary form straight from a plain table: the entry count, then peer and zigzag end
  // in iteration order. encode has to match it byte for byte.
  auto plain_bytes = [](const Plain& m) {
    std::vector<uint8_t> out;
    write_uleb128(out, m.size());
    for (const auto& [peer, end] : m) {
      write_uleb128(out, peer);
      write_zigzag32(out, end);
    }
    return out;
  };
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Few peers in some rounds (writes meet the same peers), many in others
    // (tables grow and reorder their entries).
    const PeerID peers = round % 2 ? 6 : 300;
    constexpr size_t kSlots = 4;
    std::vector<VersionVector> vv(kSlots);
    std::vector<Plain> plain(kSlots);
    for (int step = 0; step < 400; ++step) {
      const size_t i = rng() % kSlots, j = rng() % kSlots;
      const PeerID peer = rng() % peers;
      const Counter end = static_cast<Counter>(rng() % 50);
      switch (rng() % 8) {
        case 0:
          // From here both vectors may read one table, until a later step writes to one of them.
          vv[i] = vv[j];
          plain[i] = plain[j];
          break;
        case 1:
        case 2:
          vv[i].insert(peer, end);
          plain[i][peer] = end;
          break;
        case 3: {
          // The plain side spells out the rule: a present peer keeps the larger end, an absent one
          // is added if the end is above 0.
          vv[i].insert_max(peer, end);
          auto it = plain[i].find(peer);
          if (it != plain[i].end()) {
            it->second = std::max(it->second, end);
          } else if (end > 0) {
            plain[i].emplace(peer, end);
          }
          break;
        }
        case 4: EXPECT_EQ(vv[i].remove(peer), plain[i].erase(peer) == 1); break;
        case 5: {
          vv[i].merge(vv[j]);
          // i and j may be the same, so the loop reads a copy and not the table it writes to.
          Plain other = plain[j];
          for (const auto& [p, e] : other) {
            auto [it, fresh] = plain[i].try_emplace(p, e);
            if (!fresh) it->second = std::max(it->second, e);
          }
          break;
        }
        case 6: {
          // With one and the same vector, the reset of i and the move into j would act on a single
          // object, so the step is skipped.
          if (i == j) break;
          VersionVector moved = std::move(vv[i]);
          // Gives the source a known empty state after the move; the plain side does the same
          // below.
          vv[i] = VersionVector();
          vv[j] = std::move(moved);
          plain[j] = std::move(plain[i]);
          plain[i] = Plain();
          break;
        }
        default:
          // The span holds the single counter end. At 0 the peer is removed, otherwise a larger
          // end drops to that counter and a smaller one stays.
          vv[i].shrink_to_exclude_span(IdSpan(peer, end, end + 1));
          if (end == 0) {
            plain[i].erase(peer);
          } else if (auto it = plain[i].find(peer); it != plain[i].end() && it->second > end) {
            it->second = end;
          }
          break;
      }
      // Each plain table's nonzero entries, sorted: equal versions give equal lists.
      std::vector<Entries> canonical(kSlots);
      for (size_t k = 0; k < kSlots; ++k) {
        for (const auto& [p, e] : plain[k]) {
          // 0 entries are left out because vector equality treats them as absent.
          if (e != 0) canonical[k].emplace_back(p, e);
        }
        std::sort(canonical[k].begin(), canonical[k].end());
      }
      for (size_t k = 0; k < kSlots; ++k) {
        // All four vectors are checked after each step, not just the written one, so a write that
        // leaks through a shared table is caught at once.
        ASSERT_EQ(entries(vv[k]), entries(plain[k])) << "round " << round << " step " << step << " slot " << k;
        ASSERT_EQ(vv[k].encode(), plain_bytes(plain[k]));
        // An absent peer reads as end 0.
        ASSERT_EQ(vv[k].end_of(peer), plain[k].count(peer) ? plain[k].at(peer) : 0);
        // Covers pairs that share a table as well as pairs that do not, and each vector against
        // itself.
        for (size_t m = 0; m < kSlots; ++m) ASSERT_EQ(vv[k] == vv[m], canonical[k] == canonical[m]);
      }
    }
  }
}

// A copy reads its source's table until one of them writes; then each
// answers for itself, and what they share tells where they can differ.
TEST(VersionVectorTest, PeersApartOfCopies) {
  VersionVector a{{A, 3}, {B, 1}};
  VersionVector b = a;
  // A value means that both read one table, and n counts the peers where they may differ. Right
  // after the copy that is 0.
  auto apart = a.peers_apart(b);
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->n, 0u);
  b.insert(A, 4);  // a present peer: kept beside the shared table
  apart = a.peers_apart(b);
  ASSERT_TRUE(apart.has_value());
  ASSERT_EQ(apart->n, 1u);
  EXPECT_EQ(apart->peers[0], A);
  EXPECT_EQ(a.end_of(A), 3);
  EXPECT_EQ(b.end_of(A), 4);
  EXPECT_FALSE(a == b);
  a.insert(B, 2);
  apart = a.peers_apart(b);
  ASSERT_TRUE(apart.has_value());
  // b wrote A and a wrote B, each beside the shared table, so both peers may now differ.
  EXPECT_EQ(apart->n, 2u);
  b.insert(C, 1);  // a new peer: b takes a table of its own
  EXPECT_FALSE(a.peers_apart(b).has_value());
  EXPECT_EQ(a, (VersionVector{{A, 3}, {B, 2}}));
  EXPECT_EQ(b, (VersionVector{{A, 4}, {B, 1}, {C, 1}}));
  // Two empty vectors give no value, which is a different answer from sharing a table with 0 peers
  // apart.
  EXPECT_FALSE(VersionVector().peers_apart(VersionVector()).has_value());
}

}  // namespace
}  // namespace kelp
