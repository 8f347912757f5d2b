// Shorthands for building values in the value tests.
#ifndef TESTS_KELP_COMMON_VALUE_UTIL_H_
#define TESTS_KELP_COMMON_VALUE_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelp/common/value.h"

namespace kelp::test {

using Bytes = std::vector<uint8_t>;

inline KelpValue list(std::vector<KelpValue> items) { return KelpValue::from_list(std::move(items)); }
inline KelpValue map(std::vector<std::pair<std::string, KelpValue>> entries) {
  KelpValueMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, v);
  return KelpValue::from_map(std::move(m));
}
// The compact form.
inline Bytes serialize(const KelpValue& v) {
  Bytes out;
  v.serialize(out);
  return out;
}

}  // namespace kelp::test

#endif  // TESTS_KELP_COMMON_VALUE_UTIL_H_
