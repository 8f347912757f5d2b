// Small builders shared by the state tests.
#ifndef TESTS_KELP_INTERNAL_STATE_TEST_UTIL_H_
#define TESTS_KELP_INTERNAL_STATE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelp/common/value.h"
#include "kelp/internal/state/container_wrapper.h"
#include "kelp/internal/state/map_state.h"
#include "kelp/kv_store/kv_wrapper.h"

namespace kelp::test {

inline std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

inline ContainerID root_map(std::string_view name) {
  return ContainerID::new_root(InternalString(name), ContainerType::Map);
}
inline ContainerID normal_map(PeerID peer, Counter c) {
  return ContainerID::new_normal(ID{peer, c}, ContainerType::Map);
}

// A map record: header, then the body of a map whose keys were all written
// by `peer` at Lamport 1.
inline Bytes map_record(uint64_t depth, const std::optional<ContainerID>& parent,
                        std::vector<std::pair<std::string, KelpValue>> entries, PeerID peer = 7) {
  MapState s(ContainerIdx{});
  for (auto& [k, v] : entries) s.insert(InternalString(k), MapValue{std::move(v), 1, peer});
  std::vector<uint8_t> out;
  write_record_header(out, ContainerType::Map, depth, parent);
  s.encode_snapshot(out);
  return Bytes(std::move(out));
}

// A table image holding the given (id, record) pairs.
inline Bytes image_of(const std::vector<std::pair<ContainerID, Bytes>>& records) {
  KvWrapper kv;
  for (const auto& [id, rec] : records) kv.set(Bytes(id.to_bytes()), rec);
  return kv.export_all();
}

}  // namespace kelp::test

#endif  // TESTS_KELP_INTERNAL_STATE_TEST_UTIL_H_
