// Small helpers shared by the key-value store tests.
#ifndef TESTS_KELP_KV_STORE_TEST_UTIL_H_
#define TESTS_KELP_KV_STORE_TEST_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "kelp/kv_store/bytes.h"
#include "kelp/kv_store/sstable.h"

namespace kelp {

inline Bytes B(const std::string& s) { return Bytes::from_str(s); }
inline std::string S(const Bytes& b) { return std::string(b.str()); }
inline std::vector<uint8_t> V(const Bytes& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

// What a store must hold after a write of `v` under `k` (an empty value
// deletes), kept beside the store a test drives.
using KvModel = std::map<std::string, std::string>;
inline void apply_to_model(KvModel& model, const std::string& k, const std::string& v) {
  if (v.empty()) {
    model.erase(k);
  } else {
    model[k] = v;
  }
}

// How many of the table's blocks sit in its cache.
inline size_t cached_blocks(const SsTable& t) {
  size_t n = 0;
  for (size_t i = 0; i < t.meta().size(); ++i) n += t.cached_block(i) != nullptr;
  return n;
}

}  // namespace kelp

#endif  // TESTS_KELP_KV_STORE_TEST_UTIL_H_
