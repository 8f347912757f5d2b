// Small helpers shared by the key-value store tests.
#ifndef TESTS_KELP_KV_STORE_TEST_UTIL_H_
#define TESTS_KELP_KV_STORE_TEST_UTIL_H_

#include <string>
#include <vector>

#include "kelp/kv_store/bytes.h"

namespace kelp {

inline Bytes B(const std::string& s) { return Bytes::from_str(s); }
inline std::string S(const Bytes& b) { return std::string(b.str()); }
inline std::vector<uint8_t> V(const Bytes& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

}  // namespace kelp

#endif  // TESTS_KELP_KV_STORE_TEST_UTIL_H_
