// OrderedMapKvStore::import_all on any bytes: it fails or succeeds without
// stopping, and the image of what it read reads back as the same pairs and
// writes the same image again.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "kelp/kv_store/ordered_map_store.h"

namespace {

std::vector<std::pair<kelp::Bytes, kelp::Bytes>> pairs(const kelp::KvStore& s) {
  std::vector<std::pair<kelp::Bytes, kelp::Bytes>> out;
  auto it = s.scan(kelp::Bound::unbounded(), kelp::Bound::unbounded());
  while (auto kv = it->next()) out.push_back(std::move(*kv));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::OrderedMapKvStore store;
  (void)store.import_all(kelp::Bytes::copy_from(kelp::ByteView(data, size)));
  kelp::Bytes image = store.export_all();
  kelp::OrderedMapKvStore back;
  kelp::fuzz::check(back.import_all(image).ok(), "an exported image reads");
  kelp::fuzz::check(pairs(back) == pairs(store), "an image reads back as the pairs it was written from");
  kelp::fuzz::check(back.export_all() == image, "the same pairs write the same image");
  kelp::fuzz::check(back.len() == store.len(), "every pair is read back once");
  return 0;
}
