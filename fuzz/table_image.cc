// The sorted-table image reader, checksums re-sealed so mutations reach the
// layout checks: a table that imports is read every way the stores read it
// (both directions, every key looked up, the one-pass walk), and the memory
// store over it exports an image that imports to the same pairs.
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/kv_store/mem_store.h"

namespace {

using Pairs = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

std::vector<uint8_t> copy(const kelp::Bytes& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

Pairs pairs_of(const kelp::KvStore& kv) {
  Pairs out;
  auto it = kv.scan(kelp::Bound::unbounded(), kelp::Bound::unbounded());
  while (auto p = it->next()) out.emplace_back(copy(p->first), copy(p->second));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  kelp::fuzz::reseal_table_image(image);
  kelp::SharedKvStore s = kelp::MemKvStore::new_default();
  kelp::KvStore& kv = *s->store;
  if (!kv.import_all(kelp::Bytes(image)).ok()) return 0;
  Pairs pairs = pairs_of(kv);
  Pairs backwards;
  auto it = kv.scan(kelp::Bound::unbounded(), kelp::Bound::unbounded());
  while (auto p = it->next_back()) backwards.emplace_back(copy(p->first), copy(p->second));
  kelp::fuzz::check(Pairs(backwards.rbegin(), backwards.rend()) == pairs, "both directions give the same pairs");
  size_t once = 0;
  kv.for_each_once([&](kelp::ByteView, kelp::ByteView) { return ++once > 0; });
  kelp::fuzz::check(once == pairs.size(), "the one-pass walk gives every pair");
  for (const auto& [key, value] : pairs) {
    auto got = kv.get(key);
    kelp::fuzz::check(got && copy(*got) == value, "every key is found");
  }
  kelp::Bytes exported = kv.export_all();
  kelp::SharedKvStore t = kelp::MemKvStore::new_default();
  kelp::fuzz::check(t->store->import_all(exported).ok(), "an exported image imports");
  kelp::fuzz::check(pairs_of(*t->store) == pairs, "an exported image holds the same pairs");
  return 0;
}
