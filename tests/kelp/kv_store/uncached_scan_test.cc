// Scans that keep no table blocks: the same pairs as the cached scans, and
// an empty block cache afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kelp/kv_store/mem_store.h"
#include "kelp/kv_store/sstable.h"
#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Model = std::map<std::string, std::string>;

// The padded digits keep byte order equal to numeric order, and the number can be read back from
// the fourth character on.
std::string scan_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%05d", i);
  return buf;
}

// Pairs held as the iterators hand them out, read only once the iterator is
// gone, so a value that points into a freed block shows up.
Pairs drain(std::vector<KvPair> held) {
  Pairs out;
  for (const auto& [k, v] : held) out.emplace_back(S(k), S(v));
  return out;
}

// The inner scope destroys the iterator before drain reads the pairs. Without it the iterator
// could still keep an uncached block alive and hide a value that points into freed memory.
Pairs table_scan(const SsTablePtr& t, const Bound& a, const Bound& b, bool backwards, bool cache) {
  std::vector<KvPair> held;
  {
    SsTableIter it(t, a, b, cache);
    while (auto kv = backwards ? it.next_back() : it.next()) held.push_back(std::move(*kv));
  }
  return drain(std::move(held));
}

// Does for a whole store what table_scan does for one table, with the same early end of the
// iterator. The cache flag picks between the two scan methods.
Pairs store_scan(const KvStore& s, const Bound& a, const Bound& b, bool backwards, bool cache) {
  std::vector<KvPair> held;
  {
    auto it = cache ? s.scan(a, b) : s.scan_uncached(a, b);
    while (auto kv = backwards ? it->next_back() : it->next()) held.push_back(std::move(*kv));
  }
  return drain(std::move(held));
}

struct Range {
  const char* name;
  Bound start, end;
};

// The bounds are chosen for keys 0 to 299. "key00033x" starts the range at 34, and "key00077x"
// ends it after 77. The store fixture also holds "key00300new", which only the ranges with an open
// end reach, so they test a pair that no table has.
std::vector<Range> ranges() {
  return {
      {"everything", Bound::unbounded(), Bound::unbounded()},
      {"included both", Bound::included(B(scan_key(10))), Bound::included(B(scan_key(250)))},
      {"excluded both", Bound::excluded(B(scan_key(10))), Bound::excluded(B(scan_key(250)))},
      {"between keys", Bound::included(B(scan_key(33) + "x")), Bound::excluded(B(scan_key(77) + "x"))},
      {"inside one block", Bound::included(B(scan_key(41))), Bound::included(B(scan_key(43)))},
      {"open start", Bound::unbounded(), Bound::excluded(B(scan_key(120)))},
      {"open end", Bound::excluded(B(scan_key(280))), Bound::unbounded()},
      {"above every key", Bound::included(B("zzz")), Bound::unbounded()},
      {"one key", Bound::included(B(scan_key(299))), Bound::included(B(scan_key(299)))},
  };
}

// Until the cache counts are checked, t may be scanned only with caching off; a single cached scan
// of it would break the expected zero. Cached scans go to the clone instead.
TEST(UncachedScan, TableIterYieldsTheCachedPairsAndKeepsNoBlock) {
  SsTableBuilder b(128, CompressionType::LZ4, false);
  for (int i = 0; i < 300; ++i) b.add(B(scan_key(i)), B("v" + std::to_string(i)));
  SsTablePtr t = b.build();
  ASSERT_GT(t->meta().size(), 10u);
  // A copy with its own cache, scanned cached only for the expectations.
  SsTablePtr reference = t->clone();
  for (const Range& r : ranges()) {
    for (bool backwards : {false, true}) {
      EXPECT_EQ(table_scan(t, r.start, r.end, backwards, false), table_scan(reference, r.start, r.end, backwards, true))
          << r.name << (backwards ? " backwards" : "");
    }
  }
  // Both ends in turn meet in the middle without losing a pair.
  {
    SsTableIter it(t, Bound::unbounded(), Bound::unbounded(), false);
    std::vector<bool> seen(300, false);
    for (int step = 0;; ++step) {
      // One pair from the front, then two from the back, so the ends meet off centre: 100 pairs
      // from the front and 200 from the back.
      auto kv = step % 3 ? it.next_back() : it.next();
      if (!kv) break;
      int i = std::stoi(S(kv->first).substr(3));
      ASSERT_FALSE(seen[i]) << i;
      seen[i] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 300);
  }
  EXPECT_EQ(cached_blocks(*t), 0u);
  // The reference was fully scanned with caching on, so all its blocks are held. This shows that
  // the zero above is not just a counter that never moves.
  EXPECT_EQ(cached_blocks(*reference), reference->meta().size());

  // A cached scan fills the cache; an uncached one then shares those blocks.
  table_scan(t, Bound::unbounded(), Bound::excluded(B(scan_key(100))), false, true);
  const size_t filled = cached_blocks(*t);
  // The cache must be partly filled, so that the next scan meets both cached blocks and blocks it
  // has to load itself. Stopping before key 100 of 300 leaves the later blocks out.
  EXPECT_GT(filled, 0u);
  EXPECT_LT(filled, t->meta().size());
  EXPECT_EQ(table_scan(t, Bound::unbounded(), Bound::unbounded(), false, false),
            table_scan(reference, Bound::unbounded(), Bound::unbounded(), false, true));
  // An uncached scan neither adds blocks to the cache nor drops the ones already there.
  EXPECT_EQ(cached_blocks(*t), filled);
}

// Three tables and a memory table: later tables override earlier ones, some
// keys are deleted by a stored empty value or by a memory tombstone.
class UncachedStoreScan : public ::testing::Test {
 protected:
  // Order matters, since each step overrides the one before. Key 0 goes through them all: "a0",
  // deleted by the second table, "c0" from the third, "m0" from memory, then deleted again. Key 21
  // is divisible by both 7 and 3, and the test for 7 comes first, so it ends up deleted.
  void SetUp() override {
    import([](int i) -> std::optional<std::string> { return "a" + std::to_string(i); });
    import([](int i) -> std::optional<std::string> {
      if (i % 7 == 0) return "";  // deletes the older table's value
      if (i % 3 == 0) return "b" + std::to_string(i);
      return std::nullopt;
    });
    import([](int i) -> std::optional<std::string> {
      if (i % 14 == 0) return "c" + std::to_string(i);  // back after the deletion
      return std::nullopt;
    });
    for (int i = 0; i < 300; i += 5) set(scan_key(i), "m" + std::to_string(i));
    // Runs after the multiples of 5 are written, so keys such as 55 are set and then deleted
    // within the memory table.
    for (int i = 0; i < 300; i += 11) set(scan_key(i), "");
    set(scan_key(300) + "new", "only in memory");
    // The scans must really merge three tables with the memory writes, so the imports may not have
    // been folded together, nor the writes turned into a further table.
    ASSERT_EQ(store.table_count(), 3u);
  }

  // Builds one table from value_of and replays the same entries on the model. nullopt leaves the
  // key out, so an older value shows through; an empty string is a deletion. The builder must keep
  // empty values (its last argument), or the deletions would never reach the store.
  void import(std::optional<std::string> (*value_of)(int)) {
    SsTableBuilder b(128, CompressionType::LZ4, true);
    for (int i = 0; i < 300; ++i) {
      if (auto v = value_of(i)) {
        b.add(B(scan_key(i)), B(*v));
        apply(scan_key(i), *v);
      }
    }
    ASSERT_TRUE(store.import_all(b.build()->data()).ok());
  }
  // Writes go through here so that store and model stay in step; a direct call on the store would
  // make the comparisons fail.
  void set(const std::string& k, const std::string& v) {
    store.set(B(k), B(v));
    apply(k, v);
  }
  void apply(const std::string& k, const std::string& v) { apply_to_model(model, k, v); }
  // Works out the expected pairs by testing every model entry against both bounds, independently
  // of the store's iterators. An unbounded side matches none of the checks and so excludes
  // nothing.
  Pairs model_range(const Bound& a, const Bound& b, bool backwards) const {
    Pairs p;
    for (const auto& [k, v] : model) {
      if (a.kind == Bound::Included && k < S(a.key)) continue;
      if (a.kind == Bound::Excluded && k <= S(a.key)) continue;
      if (b.kind == Bound::Included && k > S(b.key)) continue;
      if (b.kind == Bound::Excluded && k >= S(b.key)) continue;
      p.emplace_back(k, v);
    }
    if (backwards) std::reverse(p.begin(), p.end());
    return p;
  }

  MemKvStore store{128, CompressionType::LZ4, false};
  Model model;
};

TEST_F(UncachedStoreScan, YieldsWhatScanYields) {
  for (const Range& r : ranges()) {
    for (bool backwards : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (backwards ? " backwards" : ""));
      // The uncached scan goes first, so in the first round it runs before any cached scan has
      // loaded blocks.
      Pairs uncached = store_scan(store, r.start, r.end, backwards, false);
      EXPECT_EQ(uncached, store_scan(store, r.start, r.end, backwards, true));
      EXPECT_EQ(uncached, model_range(r.start, r.end, backwards));
    }
  }
}

TEST_F(UncachedStoreScan, FromBothEnds) {
  auto it = store.scan_uncached(Bound::included(B(scan_key(20))), Bound::unbounded());
  Pairs front, back;
  for (int step = 0;; ++step) {
    auto kv = step % 2 ? it->next_back() : it->next();
    if (!kv) break;
    (step % 2 ? back : front).emplace_back(S(kv->first), S(kv->second));
  }
  // The back half was gathered in descending order; appending it reversed restores ascending order
  // for the comparison.
  front.insert(front.end(), back.rbegin(), back.rend());
  EXPECT_EQ(front, model_range(Bound::included(B(scan_key(20))), Bound::unbounded(), false));
}

}  // namespace
}  // namespace kelp
