/*
 * Tests MemKvStore with fixed cases and with a random run checked against a std::map. In this
 * store an empty value is a tombstone, so the model erases a key wherever the store is given an
 * empty value. Writes land in a memory table, imports add tables, and a non-empty export folds
 * both into one table; the tests follow lookups and scans through these states. The scan helpers
 * compare either direction of a store's scan with the same range of the model.
 */
#include "kelp/kv_store/mem_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Model = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The cast is unchecked, so the handle must hold a MemKvStore; the tests use it to reach table and
// memory table counts.
MemKvStore& store_of(const SharedKvStore& s) { return static_cast<MemKvStore&>(*s->store); }

Pairs scan_all(const KvStore& s, const Bound& a, const Bound& b, bool backwards) {
  auto it = s.scan(a, b);
  Pairs got;
  while (auto kv = backwards ? it->next_back() : it->next()) got.emplace_back(S(kv->first), S(kv->second));
  return got;
}

// Each test drops the pairs outside one kind of bound. An unbounded side matches no test and so
// drops nothing, and a start above the end leaves an empty result.
Pairs model_range(const Model& m, const Bound& a, const Bound& b) {
  Pairs p;
  p.reserve(m.size());
  for (const auto& [k, v] : m) {
    if (a.kind == Bound::Included && k < S(a.key)) continue;
    if (a.kind == Bound::Excluded && k <= S(a.key)) continue;
    if (b.kind == Bound::Included && k > S(b.key)) continue;
    if (b.kind == Bound::Excluded && k >= S(b.key)) continue;
    p.emplace_back(k, v);
  }
  return p;
}

// Walks the store's scan and the model's range side by side.
bool scan_matches(const KvStore& s, const Model& m, const Bound& a, const Bound& b, bool backwards) {
  Pairs want = model_range(m, a, b);
  auto it = s.scan(a, b);
  size_t n = 0;
  while (auto kv = backwards ? it->next_back() : it->next()) {
    // Checked before indexing, so a store that yields too many pairs fails here instead of reading
    // past the end. The comparison after the loop catches a store that stops early.
    if (n >= want.size()) return false;
    // Backwards, the wanted list is read from its end: with 3 pairs, n = 0 takes want[2] and n = 2
    // takes want[0].
    const auto& w = backwards ? want[want.size() - 1 - n] : want[n];
    if (kv->first.str() != w.first || kv->second.str() != w.second) return false;
    n++;
  }
  return n == want.size();
}

std::string rkey(std::mt19937& rng) {
  // Short keys from a small alphabet collide often; a shared prefix makes
  // blocks use prefix compression.
  static const char* prefixes[] = {"", "p/", "p/q/"};
  // Three prefixes and one to three letters out of five give at most 3 * (5 + 25 + 125) = 465
  // keys, so a run of 10000 steps keeps returning to the same ones.
  std::string k = prefixes[rng() % 3];
  int n = 1 + rng() % 3;
  for (int i = 0; i < n; i++) k.push_back(static_cast<char>('a' + rng() % 5));
  return k;
}

TEST(MemKvStore, NewStore) {
  SharedKvStore s = MemKvStore::new_default();
  KvStore& kv = *s->store;
  EXPECT_FALSE(kv.get(B("a")));
  EXPECT_EQ(kv.len(), 0u);
  EXPECT_TRUE(kv.is_empty());
  EXPECT_EQ(kv.size(), 0u);
  EXPECT_TRUE(kv.export_all().empty());
  EXPECT_TRUE(kv.import_all(Bytes()).ok());
  EXPECT_EQ(store_of(s).table_count(), 0u);
}

TEST(MemKvStore, TombstonesAndCompareAndSwap) {
  SharedKvStore s = MemKvStore::new_default();
  KvStore& kv = *s->store;
  kv.set(B("k"), B("v"));
  Bytes image = kv.export_all();
  SharedKvStore t = MemKvStore::new_default();
  KvStore& kv2 = *t->store;
  ASSERT_TRUE(kv2.import_all(image).ok());
  size_t before = kv2.size();
  EXPECT_FALSE(kv2.remove(B("never")));
  // Removing an absent key still records a tombstone, which counts as the 5 bytes of "never" and
  // no value bytes.
  EXPECT_EQ(kv2.size(), before + 5);
  kv2.set(B("k"), Bytes());  // hides the table's value
  EXPECT_FALSE(kv2.get(B("k")));
  EXPECT_FALSE(kv2.contains_key(B("k")));
  // A tombstone counts as absent here, so an expectation of nullopt matches even though the table
  // underneath still holds "v".
  EXPECT_TRUE(kv2.compare_and_swap(B("k"), std::nullopt, B("w")));
  // The key now holds "w", so neither "x" nor an empty value matches, and both swaps must leave
  // "w" for the next one to find.
  EXPECT_FALSE(kv2.compare_and_swap(B("k"), B("x"), B("y")));
  EXPECT_FALSE(kv2.compare_and_swap(B("k"), Bytes(), B("y")));
  EXPECT_TRUE(kv2.compare_and_swap(B("k"), B("w"), B("z")));
  EXPECT_EQ(S(*kv2.get(B("k"))), "z");
  // Only tombstones and no table: nothing to export, tombstones stay.
  SharedKvStore u = MemKvStore::new_default();
  u->store->set(B("a"), Bytes());
  EXPECT_TRUE(u->store->export_all().empty());
  EXPECT_EQ(store_of(u).mem_table_len(), 1u);
}

TEST(MemKvStore, NewestWins) {
  auto image_of = [](const Model& m) {
    SharedKvStore s = MemKvStore::new_default();
    for (auto& [k, v] : m) s->store->set(B(k), B(v));
    return s->store->export_all();
  };
  SharedKvStore s = MemKvStore::new_default();
  KvStore& kv = *s->store;
  kv.set(B("m"), B("memory"));
  ASSERT_TRUE(kv.import_all(image_of({{"k", "old"}, {"m", "table"}, {"x", "old"}})).ok());
  ASSERT_TRUE(kv.import_all(image_of({{"k", "new"}})).ok());
  EXPECT_EQ(S(*kv.get(B("m"))), "memory");  // set before the import still wins
  EXPECT_EQ(S(*kv.get(B("k"))), "new");
  Pairs want = {{"k", "new"}, {"m", "memory"}, {"x", "old"}};
  EXPECT_EQ(scan_all(kv, Bound::unbounded(), Bound::unbounded(), false), want);
  Bytes img = kv.export_all();
  // The export merged two imported tables and the memory table into one table, and emptied the
  // memory table.
  EXPECT_EQ(store_of(s).table_count(), 1u);
  EXPECT_EQ(store_of(s).mem_table_len(), 0u);
  SharedKvStore t = MemKvStore::new_default();
  ASSERT_TRUE(t->store->import_all(img).ok());
  EXPECT_EQ(scan_all(*t->store, Bound::unbounded(), Bound::unbounded(), false), want);
  auto bad = t->store->import_all(Bytes::from_str("KELX0123456789"));
  EXPECT_EQ(bad.error(), "Decode error: (Invalid magic number)");
  // The failed import added nothing: the one table is still the one loaded from img.
  EXPECT_EQ(store_of(t).table_count(), 1u);
}

TEST(MemKvStore, ExportReusesStoredBlocks) {
  SharedKvStore s = MemKvStore::new_default();
  KvStore& kv = *s->store;
  for (int i = 0; i < 2000; i++) {
    std::string v(20 + i % 7, static_cast<char>('a' + i % 26));
    // Starting at 100000 keeps every number six digits long, so byte order is also numeric order.
    kv.set(B("key" + std::to_string(100000 + i)), B(v));
  }
  Bytes image = kv.export_all();
  SharedKvStore t = MemKvStore::new_default();
  KvStore& kv2 = *t->store;
  ASSERT_TRUE(kv2.import_all(image).ok());
  Bytes again = kv2.export_all();
  // This compares addresses, not contents: the export must share the imported buffer. The next
  // line compares the bytes themselves.
  EXPECT_EQ(again.data(), image.data()) << "an unmodified store hands out the imported bytes";
  EXPECT_EQ(V(kv2.export_all()), V(image));

  auto t0 = SsTable::import_all(image, true);
  ASSERT_TRUE(t0.ok());
  const size_t nblocks = (*t0)->meta().size();
  ASSERT_GT(nblocks, 10u);
  // One new key in the middle of block 5: only that block is re-encoded.
  std::string k = S(*(*t0)->meta()[5].last_key);
  // The new key must sort inside block 5, just before its last key. A last key of "key100311", for
  // example, gives "key100310x", which sorts after "key100310" and before "key100311".
  k.back() = static_cast<char>(k.back() - 1);
  k += "x";
  kv2.set(B(k), B("new"));
  Bytes out = kv2.export_all();
  auto t1 = SsTable::import_all(out, true);
  ASSERT_TRUE(t1.ok());
  auto block_bytes = [](const SsTablePtr& t, size_t i) {
    // A block has no end of its own here: it runs to the start of the next one, and the last block
    // runs to the table's metadata.
    size_t end = i + 1 < t->meta().size() ? t->meta()[i + 1].offset : t->meta_offset();
    return std::vector<uint8_t>(t->data().data() + t->meta()[i].offset, t->data().data() + end);
  };
  // Blocks are compared by content and not by position, since those after the touched block may
  // move to other offsets and still count as reused.
  std::set<std::vector<uint8_t>> old_blocks;
  for (size_t i = 0; i < nblocks; i++) old_blocks.insert(block_bytes(*t0, i));
  size_t fresh = 0;
  for (size_t i = 0; i < (*t1)->meta().size(); i++) fresh += !old_blocks.contains(block_bytes(*t1, i));
  EXPECT_LE(fresh, 2u) << "the touched block, split in two at most";
  EXPECT_GE((*t1)->meta().size(), nblocks);
  EXPECT_EQ(S(*kv2.get(B(k))), "new");
  EXPECT_EQ(kv2.len(), 2001u);
}

// A random walk of writes, imports, exports and clones against a std::map.
TEST(MemKvStore, ModelCheck) {
  // The fixed seed repeats the same sequence on each run, so the step number printed by a failure
  // leads back to the same state.
  std::mt19937 rng(12345);
  SharedKvStore s = MemKvStore::new_default();
  Model model;
  std::set<std::string> in_mem;  // keys written since the last export
  auto kv = [&]() -> KvStore& { return *s->store; };
  for (int step = 0; step < 10000; step++) {
    int op = rng() % 100;
    std::string k = rkey(rng);
    if (op < 35) {
      // About a quarter of the values are empty, which makes set act as a deletion.
      std::string v(rng() % 4 == 0 ? 0 : 1 + rng() % 12, static_cast<char>('A' + rng() % 26));
      kv().set(B(k), B(v));
      in_mem.insert(k);
      if (v.empty()) {
        model.erase(k);
      } else {
        model[k] = v;
      }
    } else if (op < 50) {
      auto old = kv().remove(B(k));
      auto it = model.find(k);
      ASSERT_EQ(old.has_value(), it != model.end()) << step;
      if (old) {
        ASSERT_EQ(S(*old), it->second);
      }
      model.erase(k);
      // Noted even if the key was absent, because the tombstone left behind would hide a value
      // imported later.
      in_mem.insert(k);
    } else if (op < 60) {
      std::optional<Bytes> expected;
      auto it = model.find(k);
      // An existing key gets its true value about two times in three. The remaining draws split
      // between "nope", which no step ever stores, and nullopt.
      if (it != model.end() && rng() % 3) {
        expected = B(it->second);
      } else if (rng() % 2) {
        expected = B("nope");
      }
      // An absent key matches only nullopt; a present key needs an expectation equal to its value.
      bool want = (it == model.end()) ? !expected : (expected && S(*expected) == it->second);
      ASSERT_EQ(kv().compare_and_swap(B(k), expected, B("c" + std::to_string(step))), want) << step;
      if (want) {
        model[k] = "c" + std::to_string(step);
        in_mem.insert(k);
      }
    } else if (op < 64) {
      // Move part of the content into a newer table.
      SharedKvStore side = MemKvStore::new_default();
      Model extra;
      for (int i = 0; i < 5; i++) extra[rkey(rng)] = "t" + std::to_string(step);
      for (auto& [ek, ev] : extra) side->store->set(B(ek), B(ev));
      ASSERT_TRUE(kv().import_all(side->store->export_all()).ok());
      // Keys in this memory table keep their memory value.
      for (auto& [ek, ev] : extra) {
        // This covers deletions too: a key removed since the last export stays absent although the
        // newer table holds it.
        if (!in_mem.contains(ek)) model[ek] = ev;
      }
    } else if (op < 68) {
      Bytes img = kv().export_all();
      if (!img.empty()) in_mem.clear();
      if (rng() % 2) {
        s = MemKvStore::new_default();
        ASSERT_TRUE(kv().import_all(img).ok());
      }
    } else if (op < 70) {
      SharedKvStore c = kv().clone_store();
      // If the clone is dropped, the model stays as it was, so a write that leaked into the
      // original shows up in a later lookup or scan. If the clone is adopted, the model takes the
      // write as well.
      c->store->set(B(k), B("only in the clone"));
      if (rng() % 2) {
        s = c;
        model[k] = "only in the clone";
        in_mem.insert(k);
      }
    } else if (op < 90) {
      auto g = kv().get(B(k));
      auto it = model.find(k);
      ASSERT_EQ(g.has_value(), it != model.end()) << step << " " << k;
      if (g) {
        ASSERT_EQ(S(*g), it->second);
      }
      ASSERT_EQ(kv().contains_key(B(k)), it != model.end());
    } else {
      auto bound = [&]() {
        int kind = rng() % 3;
        if (kind == 2) return Bound::unbounded();
        return kind == 0 ? Bound::included(B(rkey(rng))) : Bound::excluded(B(rkey(rng)));
      };
      Bound a = bound(), b = bound();
      // Swapping whole bounds moves each kind along with its key. Equal keys are left alone, so
      // empty ranges such as both ends excluded at one key are tried too.
      if (a.kind != Bound::Unbounded && b.kind != Bound::Unbounded && S(a.key) > S(b.key)) std::swap(a, b);
      bool back = rng() % 2;
      ASSERT_TRUE(scan_matches(kv(), model, a, b, back)) << step;
    }
  }
  // Tombstones and values hidden by newer ones must not be counted, as the model holds live keys
  // only.
  EXPECT_EQ(kv().len(), model.size());
}

}  // namespace
}  // namespace kelp
