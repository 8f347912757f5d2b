// One-pass walks over a table and over a store: the same pairs, in the same
// order, as a full scan; a callback that returns false ends the walk. A
// lookup of sorted keys walks once too, and finds what a lookup of each
// key finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelp/kv_store/mem_store.h"
#include "kelp/kv_store/sstable.h"
#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string short_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

std::string str(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Every call the walk makes, stopping it on call `stop_at` (1-based); a call
// after that shows up as one pair too many.
using Walk = std::function<void(const std::function<bool(ByteView, ByteView)>&)>;
Pairs walk(const Walk& w, size_t stop_at = SIZE_MAX) {
  Pairs got;
  w([&](ByteView k, ByteView v) {
    got.emplace_back(str(k), str(v));
    return got.size() < stop_at;
  });
  return got;
}

Pairs store_walk(const KvStore& s, size_t stop_at = SIZE_MAX) {
  return walk([&](const auto& f) { s.for_each_once(f); }, stop_at);
}

Pairs full_scan(const KvStore& s) {
  Pairs got;
  auto it = s.scan(Bound::unbounded(), Bound::unbounded());
  while (auto kv = it->next()) got.emplace_back(S(kv->first), S(kv->second));
  return got;
}

Pairs table_iter(const SsTablePtr& t) {
  Pairs got;
  SsTableIter it(t, Bound::unbounded(), Bound::unbounded());
  while (auto kv = it.next()) got.emplace_back(S(kv->first), S(kv->second));
  return got;
}

// A store being put together, with a model of what it must hold and the
// keys the memory table touched (where the merge has work to do).
struct Store {
  MemKvStore store{kDefaultKvBlockSize, CompressionType::LZ4, false};
  std::map<std::string, std::string> model;
  std::set<std::string> mem_keys;

  // Imports a table of `entries` (an empty value is a stored tombstone).
  SsTablePtr table(const std::map<std::string, std::string>& entries, bool encode_none = false) {
    SsTableBuilder b(kDefaultKvBlockSize, CompressionType::LZ4, encode_none);
    for (const auto& [k, v] : entries) {
      b.add(B(k), B(v));
      if (!v.empty() || encode_none) apply(k, v);
    }
    SsTablePtr t = b.build();
    EXPECT_TRUE(store.import_all(t->data()).ok());
    return t;
  }
  void set(const std::string& k, const std::string& v) {
    store.set(B(k), B(v));
    mem_keys.insert(k);
    apply(k, v);
  }
  void apply(const std::string& k, const std::string& v) { apply_to_model(model, k, v); }
};

// Even keys in [from, to) with values long enough to fill many blocks.
std::map<std::string, std::string> even_keys(int from, int to, const std::string& tag) {
  std::map<std::string, std::string> m;
  for (int i = from; i < to; i += 2) m[short_key(i)] = tag + std::to_string(i) + std::string(20 + i % 13, 'x');
  return m;
}

int number_of(const std::string& k) { return std::stoi(k.substr(1)); }

// Memory writes at both ends, in the middle and at every block edge of `t`:
// overrides, deletions of stored keys, deletions of absent keys, new keys.
void write_around_blocks(Store& s, const SsTablePtr& t) {
  s.set(short_key(0), "before all");
  s.set(short_key(1), "");  // absent key deleted
  for (size_t b = 0; b < t->meta().size(); ++b) {
    int first = number_of(S(t->meta()[b].first_key));
    s.set(short_key(first - 1), "between blocks " + std::to_string(b));
    s.set(short_key(first), b % 2 ? "" : "first of block " + std::to_string(b));
    if (t->meta()[b].last_key) s.set(S(*t->meta()[b].last_key), b % 3 ? "last of block" : "");
    s.set(short_key(first + 3), "inside block " + std::to_string(b));
    s.set(short_key(first + 5) + "~", "");  // absent key inside a block
  }
  s.set(short_key(90000), "after all");
  s.set(short_key(90001), "");
}

struct Shape {
  const char* name;
  std::function<void(Store&)> make;
  size_t tables;
};

std::vector<Shape> shapes() {
  return {
      {"empty store", [](Store&) {}, 0},
      {"empty image ignored", [](Store& s) { EXPECT_TRUE(s.store.import_all(Bytes()).ok()); }, 0},
      {"memory table only",
       [](Store& s) {
         for (int i = 0; i < 40; ++i) s.set(short_key(i), i % 4 ? "m" + std::to_string(i) : "");
       },
       0},
      {"memory tombstones only",
       [](Store& s) {
         s.set(short_key(1), "");
         s.set(short_key(2), "");
       },
       0},
      {"one table only", [](Store& s) { s.table(even_keys(10, 4000, "a")); }, 1},
      {"one table, writes at both ends, between and at every block edge",
       [](Store& s) { write_around_blocks(s, s.table(even_keys(10, 4000, "a"))); }, 1},
      {"one table, only new keys before it",
       [](Store& s) {
         s.table(even_keys(100, 600, "a"));
         for (int i = 0; i < 50; ++i) s.set(short_key(i), "m");
       },
       1},
      {"one table, only new keys after it",
       [](Store& s) {
         s.table(even_keys(100, 600, "a"));
         for (int i = 0; i < 50; ++i) s.set(short_key(1000 + i), "m");
       },
       1},
      {"one table, every stored key deleted",
       [](Store& s) {
         std::map<std::string, std::string> m = even_keys(10, 2000, "a");
         s.table(m);
         for (const auto& [k, v] : m) s.set(k, "");
       },
       1},
      {"one table, every stored key overridden",
       [](Store& s) {
         std::map<std::string, std::string> m = even_keys(10, 2000, "a");
         s.table(m);
         for (const auto& [k, v] : m) s.set(k, "m" + k);
       },
       1},
      {"one table with stored tombstones, some brought back",
       [](Store& s) {
         std::map<std::string, std::string> m = even_keys(10, 3000, "a");
         for (auto& [k, v] : m) {
           if (number_of(k) % 6 == 0) v.clear();
         }
         s.table(m, true);
         for (int i = 12; i < 3000; i += 36) s.set(short_key(i), "back");
         for (int i = 14; i < 3000; i += 36) s.set(short_key(i), "");
       },
       1},
      {"a table without entries and memory keys",
       [](Store& s) {
         SsTablePtr t = s.table({});
         EXPECT_TRUE(t->meta().empty());
         for (int i = 0; i < 10; ++i) s.set(short_key(i), i % 3 ? "m" : "");
       },
       1},
      {"one table with large values",
       [](Store& s) {
         std::map<std::string, std::string> m = even_keys(10, 2000, "a");
         for (int i : {10, 500, 1000, 1998}) m[short_key(i)] = std::string(5000 + i, static_cast<char>('A' + i % 26));
         SsTablePtr t = s.table(m);
         EXPECT_TRUE(std::any_of(t->meta().begin(), t->meta().end(), [](const BlockMeta& b) { return b.is_large; }));
         s.set(short_key(9), "before the large first");
         s.set(short_key(500), std::string(6000, 'm'));  // a large value overridden by another
         s.set(short_key(499), "just before a large one");
         s.set(short_key(501), "just after a large one");
         s.set(short_key(1000), "");  // a large value deleted
         s.set(short_key(1999), "after the large last");
       },
       1},
      {"exported, then written",
       [](Store& s) {
         s.table(even_keys(10, 3000, "a"));
         for (int i = 11; i < 3000; i += 50) s.set(short_key(i), "m");
         s.store.export_all();
         for (int i = 13; i < 3000; i += 70) s.set(short_key(i), "n");
         for (int i = 10; i < 3000; i += 90) s.set(short_key(i), "");
       },
       1},
      {"two tables",
       [](Store& s) {
         s.table(even_keys(10, 3000, "a"));
         std::map<std::string, std::string> newer;
         for (int i = 10; i < 3000; i += 6) newer[short_key(i)] = i % 4 ? "b" : "";  // overrides and deletions
         for (int i = 3001; i < 3100; i += 2) newer[short_key(i)] = "b new";
         s.table(newer, true);
       },
       2},
      {"two tables and memory writes",
       [](Store& s) {
         SsTablePtr t = s.table(even_keys(10, 3000, "a"));
         s.table(even_keys(1000, 5000, "b"));
         write_around_blocks(s, t);
       },
       2},
      {"three tables with large values and memory writes",
       [](Store& s) {
         std::map<std::string, std::string> oldest = even_keys(10, 2000, "a");
         oldest[short_key(100)] = std::string(9000, 'L');
         s.table(oldest);
         std::map<std::string, std::string> middle;
         for (int i = 0; i < 2100; i += 10) middle[short_key(i)] = i % 20 ? "b" : "";
         middle[short_key(100)] = std::string(4097, 'M');
         s.table(middle, true);
         std::map<std::string, std::string> newest;
         for (int i = 0; i < 2100; i += 40) newest[short_key(i)] = "c";
         s.table(newest);
         for (int i = 5; i < 2100; i += 100) s.set(short_key(i), "m");
         s.set(short_key(100), "");
         s.set(short_key(120), "");
       },
       3},
  };
}

// Stops worth trying: the first and last few pairs and the pairs on and
// next to every key the memory table wrote.
std::vector<size_t> stops(const Pairs& all, const std::set<std::string>& mem_keys) {
  std::set<size_t> ks;
  for (size_t k = 1; k <= std::min<size_t>(all.size(), 4); ++k) ks.insert(k);
  for (size_t k = all.size() > 3 ? all.size() - 3 : 1; k <= all.size(); ++k) ks.insert(k);
  for (size_t i = 0; i < all.size(); ++i) {
    if (!mem_keys.contains(all[i].first)) continue;
    for (size_t k : {i, i + 1, i + 2}) {
      if (k >= 1 && k <= all.size()) ks.insert(k);
    }
  }
  auto first_after = [&](const std::string& k) {
    return std::lower_bound(all.begin(), all.end(), std::pair(k, std::string())) - all.begin();
  };
  // Stopping on the pair after a deleted key.
  for (const std::string& k : mem_keys) {
    size_t at = static_cast<size_t>(first_after(k));
    if (at < all.size()) ks.insert(at + 1);
  }
  return {ks.begin(), ks.end()};
}

TEST(StoreForEachOnce, YieldsWhatScanYields) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    Store s;
    shape.make(s);
    // The shapes reach both the one-table merge and the merged fallback.
    ASSERT_EQ(s.store.table_count(), shape.tables);
    const Pairs scanned = full_scan(s.store);
    const Pairs model(s.model.begin(), s.model.end());
    EXPECT_EQ(scanned, model);
    const Pairs walked = store_walk(s.store);
    EXPECT_EQ(walked.size(), scanned.size());
    EXPECT_TRUE(walked == scanned);
    EXPECT_TRUE(std::none_of(walked.begin(), walked.end(), [](const auto& kv) { return kv.second.empty(); }));

    for (size_t k : stops(scanned, s.mem_keys)) {
      Pairs got = store_walk(s.store, k);
      ASSERT_EQ(got.size(), k) << "stopped after " << k;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), scanned.begin())) << "stopped after " << k;
    }
  }
}

// Sorted key lists worth looking up in `all` (keys some shape holds or
// touched): every key, with the keys just before and after each one and a
// repeat of each; every 7th, far apart; just one; none.
std::vector<std::vector<std::string>> sorted_key_lists(const std::set<std::string>& all) {
  std::set<std::string> near;
  near.insert("");   // before every key
  near.insert("~");  // after every key
  for (const std::string& k : all) {
    near.insert(k);
    near.insert(k + "!");
    near.insert(k.substr(0, k.size() - 1));
  }
  std::vector<std::string> every, doubled, sparse;
  for (const std::string& k : near) {
    every.push_back(k);
    doubled.push_back(k);
    doubled.push_back(k);
    if (every.size() % 7 == 3) sparse.push_back(k);
  }
  std::vector<std::vector<std::string>> lists = {every, doubled, sparse, {}};
  if (!all.empty()) lists.push_back({*std::next(all.begin(), static_cast<std::ptrdiff_t>(all.size() / 2))});
  return lists;
}

// get_sorted of each list against get of each key.
template <class Lookups>
void expect_sorted_lookups_match(const Lookups& store, const std::set<std::string>& keys) {
  for (const std::vector<std::string>& list : sorted_key_lists(keys)) {
    std::vector<Bytes> held;
    for (const std::string& k : list) held.push_back(B(k));
    std::vector<ByteView> views(held.begin(), held.end());
    std::vector<std::optional<Bytes>> got = {Bytes()};  // replaced, not appended to
    store.get_sorted(views, got);
    ASSERT_EQ(got.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      std::optional<Bytes> want = store.get(views[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << list[i];
      if (want) {
        EXPECT_EQ(S(*got[i]), S(*want)) << list[i];
      }
    }
  }
}

// A table with stored tombstones, small blocks and a large value.
SsTablePtr table_with_tombstones() {
  SsTableBuilder b(128, CompressionType::LZ4, true);
  for (int i = 0; i < 300; ++i) {
    std::string v = i % 5 == 0 ? "" : "v" + std::to_string(i);
    if (i == 151) v = std::string(4097, 'L');
    b.add(B(short_key(i)), B(v));
  }
  return b.build();
}

TEST(TableForEachOnce, YieldsEveryEntryWithEmptyValuesAndCachesNothing) {
  SsTablePtr t = table_with_tombstones();
  ASSERT_GT(t->meta().size(), 10u);
  const Pairs want = table_iter(t->clone());
  ASSERT_EQ(want.size(), 300u);
  auto w = [&](const auto& f) { t->for_each_once(f); };
  const Pairs got = walk(w);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& kv) { return kv.second.empty(); }), 60);
  EXPECT_EQ(cached_blocks(*t), 0u);

  for (size_t k = 1; k <= want.size(); ++k) {
    Pairs prefix = walk(w, k);
    ASSERT_EQ(prefix.size(), k);
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), want.begin())) << k;
  }
  EXPECT_EQ(cached_blocks(*t), 0u);

  // Blocks already cached by lookups are read from the cache; no others join.
  ASSERT_TRUE(t->get(B(short_key(3))));
  ASSERT_TRUE(t->get(B(short_key(151))));
  ASSERT_TRUE(t->get(B(short_key(299))));
  const size_t warm = cached_blocks(*t);
  EXPECT_EQ(warm, 3u);
  EXPECT_TRUE(walk(w) == want);
  EXPECT_EQ(cached_blocks(*t), warm);
}

TEST(StoreGetSorted, FindsWhatGetFinds) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    Store s;
    shape.make(s);
    std::set<std::string> keys = s.mem_keys;
    for (const auto& [k, v] : full_scan(s.store)) keys.insert(k);
    for (const auto& [k, v] : s.model) keys.insert(k);
    expect_sorted_lookups_match(s.store, keys);
  }
  // As loaded: one table with stored tombstones and nothing written since.
  MemKvStore loaded(kDefaultKvBlockSize, CompressionType::LZ4, false);
  SsTablePtr t = table_with_tombstones();
  ASSERT_TRUE(loaded.import_all(t->data()).ok());
  std::set<std::string> keys;
  for (const auto& [k, v] : table_iter(t)) keys.insert(k);
  expect_sorted_lookups_match(loaded, keys);
}

TEST(TableGetSorted, FindsWhatGetFindsStoredTombstonesIncluded) {
  SsTablePtr t = table_with_tombstones();
  std::set<std::string> keys;
  for (const auto& [k, v] : table_iter(t->clone())) keys.insert(k);
  expect_sorted_lookups_match(*t, keys);
  SsTablePtr none = SsTableBuilder(4096, CompressionType::LZ4, false).build();
  expect_sorted_lookups_match(*none, {"a", "b"});
}

TEST(TableForEachOnce, KeysAcrossLongSharedPrefixes) {
  // Keys longer than the 255 bytes a block shares with its first key.
  SsTableBuilder b(4096, CompressionType::None, false);
  Pairs want;
  for (int i = 0; i < 20; ++i) {
    std::string k = std::string(300, 'p') + short_key(i);
    want.emplace_back(k, "v" + std::to_string(i));
    b.add(B(k), B(want.back().second));
  }
  SsTablePtr t = b.build();
  EXPECT_TRUE(walk([&](const auto& f) { t->for_each_once(f); }) == want);
}

TEST(TableForEachOnce, TablesWithoutBlocksCallNothing) {
  SsTableBuilder empty(4096, CompressionType::LZ4, false);
  SsTableBuilder only_deletions(4096, CompressionType::LZ4, false);
  only_deletions.add(B("a"), B(""));  // dropped: tombstones not written
  for (SsTableBuilder* b : {&empty, &only_deletions}) {
    SsTablePtr t = b->build();
    EXPECT_TRUE(t->meta().empty());
    EXPECT_TRUE(walk([&](const auto& f) { t->for_each_once(f); }).empty());
  }
}

}  // namespace
}  // namespace kelp
