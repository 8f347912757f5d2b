/*
 * Pins down the byte format that OrderedMapKvStore exports and checks that importing it restores
 * the same pairs. Pairs go out in key order, each key after the first written as the length it
 * shares with the previous key plus the rest. An empty value is an ordinary value here, not a
 * deletion. Import merges pair by pair into what the store holds, so a damaged image fails with an
 * error but leaves the pairs read before the damage.
 */
#include "kelp/kv_store/ordered_map_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs all_pairs(const KvStore& s, const Bound& start = Bound::unbounded(), const Bound& end = Bound::unbounded(),
                bool backwards = false) {
  Pairs out;
  auto it = s.scan(start, end);
  while (auto kv = backwards ? it->next_back() : it->next()) out.emplace_back(S(kv->first), S(kv->second));
  return out;
}

Bytes image(std::vector<uint8_t> b) { return Bytes(std::move(b)); }

TEST(OrderedMapKvStoreTest, ExportsPrefixCompressedPairsByteForByte) {
  OrderedMapKvStore s;
  s.set(B("b"), B("2"));
  s.set(B("abd"), B(""));
  s.set(B("abc"), B("1"));
  s.set(B("bc"), B("3"));
  Bytes got = s.export_all();
  // abc: the first pair in full. abd: 2 bytes of abc, then "d", an empty
  // value. b: nothing shared. bc: "b" ends without a difference, so 0.
  EXPECT_EQ(V(got),
            (std::vector<uint8_t>{3, 'a', 'b', 'c', 1, '1', 2, 1, 'd', 0, 0, 1, 'b', 1, '2', 0, 2, 'b', 'c', 1, '3'}));
  EXPECT_EQ(s.len(), 4u);  // the map is left as it is
  EXPECT_TRUE(OrderedMapKvStore().export_all().empty());

  OrderedMapKvStore back;
  ASSERT_TRUE(back.import_all(got).ok());
  EXPECT_EQ(all_pairs(back), all_pairs(s));
}

TEST(OrderedMapKvStoreTest, LongKeysShareAtMost255Bytes) {
  const std::string base(300, 'k');
  OrderedMapKvStore s;
  s.set(B(base + "1"), B("x"));
  s.set(B(base + "2"), B("y"));
  // This key sorts first, so the next one shares all of its 255 bytes, while the third shares 300
  // bytes with the second and is held to the limit.
  s.set(B(std::string(255, 'k')), B("z"));  // a key of exactly 255 bytes, a prefix of the others
  Bytes got = s.export_all();
  OrderedMapKvStore back;
  ASSERT_TRUE(back.import_all(got).ok());
  EXPECT_EQ(all_pairs(back), all_pairs(s));
  // The last pair shares 255 bytes: P 255, then the 46 bytes after them.
  const size_t last = got.size() - (1 + 1 + 46 + 1 + 1);
  // The shared length is a single plain byte; as a varint, 255 would take two and the 46 would not
  // come right after it.
  EXPECT_EQ(got[last], 255);
  EXPECT_EQ(got[last + 1], 46);
}

TEST(OrderedMapKvStoreTest, AnEmptyValueIsAValue) {
  OrderedMapKvStore s;
  s.set(B("k"), B(""));
  ASSERT_TRUE(s.get(B("k")).has_value());
  EXPECT_TRUE(s.get(B("k"))->empty());
  EXPECT_TRUE(s.contains_key(B("k")));
  EXPECT_EQ(all_pairs(s), (Pairs{{"k", ""}}));
  EXPECT_EQ(s.len(), 1u);
  EXPECT_TRUE(s.compare_and_swap(B("k"), B(""), B("v")));
  // Only an absent key matches nullopt. The swap before this one shows that a stored empty value
  // is matched by an empty expectation instead.
  EXPECT_FALSE(s.compare_and_swap(B("k"), std::nullopt, B("w")));
  EXPECT_EQ(S(*s.remove(B("k"))), "v");
  EXPECT_FALSE(s.contains_key(B("k")));
  EXPECT_FALSE(s.remove(B("k")).has_value());
  EXPECT_TRUE(s.is_empty());
  // The key is gone by now, so nullopt matches, and the empty value written counts as present.
  EXPECT_TRUE(s.compare_and_swap(B("k"), std::nullopt, B("")));
  EXPECT_TRUE(s.contains_key(B("k")));
}

TEST(OrderedMapKvStoreTest, ScansWithinBoundsBothWays) {
  OrderedMapKvStore s;
  for (const char* k : {"a", "ab", "b", "c"}) s.set(B(k), B(k));
  EXPECT_EQ(all_pairs(s, Bound::included(B("ab")), Bound::excluded(B("c"))), (Pairs{{"ab", "ab"}, {"b", "b"}}));
  EXPECT_EQ(all_pairs(s, Bound::excluded(B("a")), Bound::included(B("c")), true),
            (Pairs{{"c", "c"}, {"b", "b"}, {"ab", "ab"}}));
  EXPECT_TRUE(all_pairs(s, Bound::excluded(B("b")), Bound::excluded(B("b"))).empty());
  // A start above the end must give an empty scan: in an ordered map the start position would lie
  // past the end position, and a plain walk would never meet it.
  EXPECT_TRUE(all_pairs(s, Bound::included(B("c")), Bound::included(B("a"))).empty());
  // Counts key and value bytes: 2 + 4 + 2 + 2 = 10.
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s.debug_string(), "{[97]: [97], [97, 98]: [97, 98], [98]: [98], [99]: [99]}");
}

TEST(OrderedMapKvStoreTest, ImportRefusesDamagedImagesKeepingWhatItRead) {
  // Nine bytes of 0xff fill 63 bits of a varint, which leaves room for one more bit in 64. A tenth
  // byte of 0x02 therefore overflows. With its continuation bit set (0x82) the reader goes on to
  // the last byte before it reports the overflow, so an image that ends there fails as cut short
  // instead.
  const std::vector<uint8_t> nine_ff(9, 0xff);
  auto with_nine_ff = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = nine_ff;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const char* fill = "failed to fill whole buffer";
  const char* overflow = "The number being read is larger than can be represented";
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* want;
    // The pairs that must be in the store after the failure. In {1, 'a', 0, 2, 0, 0} the pair "a"
    // is complete, then a shared length of 2 exceeds the one byte of "a", so only "a" is kept.
    Pairs kept;
  };
  const Case cases[] = {
      {"a key length with no key", {1}, fill, {}},
      {"a varint cut short", {0x80}, fill, {}},
      {"a value length missing", {1, 'a'}, fill, {}},
      {"a value past the end", {1, 'a', 5, 'x'}, fill, {}},
      {"a tenth byte above 1", with_nine_ff({0x02}), overflow, {}},
      {"an overflow cut short", with_nine_ff({0x82}), fill, {}},
      {"an overflow with its continuation", with_nine_ff({0x82, 0x81, 0x01, 0x00}), overflow, {}},
      {"a P beyond the previous key", {1, 'a', 0, 2, 0, 0}, "key prefix longer than the previous key", {{"a", ""}}},
      {"a later pair cut short", {1, 'a', 1, 'x', 0}, fill, {{"a", "x"}}},
  };
  for (const Case& c : cases) {
    OrderedMapKvStore s;
    auto got = s.import_all(image(c.image));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(all_pairs(s), c.kept) << c.name;
  }
}

TEST(OrderedMapKvStoreTest, ImportMergesIntoWhatIsHeld) {
  OrderedMapKvStore s;
  s.set(B("a"), B("old"));
  s.set(B("z"), B("stays"));
  ASSERT_TRUE(s.import_all(Bytes()).ok());
  EXPECT_EQ(s.len(), 2u);
  OrderedMapKvStore other;
  other.set(B("a"), B("new"));
  other.set(B("b"), B(""));
  ASSERT_TRUE(s.import_all(other.export_all()).ok());
  // The imported value replaces "old", the empty value arrives as a pair of its own, and a key
  // missing from the image is untouched.
  EXPECT_EQ(all_pairs(s), (Pairs{{"a", "new"}, {"b", ""}, {"z", "stays"}}));
}

TEST(OrderedMapKvStoreTest, ACloneGoesItsOwnWay) {
  OrderedMapKvStore s;
  s.set(B("a"), B("1"));
  SharedKvStore clone = s.clone_store();
  s.set(B("b"), B("2"));
  {
    // A shared store comes with its own mutex, held here for as long as the clone is read and
    // written.
    std::lock_guard<std::mutex> g(clone->mutex);
    EXPECT_EQ(all_pairs(*clone->store), (Pairs{{"a", "1"}}));
    clone->store->set(B("c"), B("3"));
    // The clone must keep the concrete type, and with it the rule that empty values are kept.
    EXPECT_NE(dynamic_cast<OrderedMapKvStore*>(clone->store.get()), nullptr);
  }
  EXPECT_EQ(all_pairs(s), (Pairs{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace kelp
