/*
 * Reads counted key and value pairs through one reader and returns the map with the unread rest;
 * any failed read discards the entries decoded so far.
 */
#include "kelp/internal/diff/map_value_decode.h"

#include <algorithm>
#include <string>

#include "kelp/common/compact.h"

namespace kelp {

Result<std::pair<KelpValue, std::span<const uint8_t>>> decode_map_value(std::span<const uint8_t> bytes) {
  auto failed = [] { return KelpError::DecodeError("Decode map value failed"); };
  CompactReader r(bytes);
  CompactResult<uint64_t> n = r.read_leb128_u64();
  if (!n.ok()) return failed();
  // Every entry takes at least two bytes; a larger count cannot be honest.
  if (*n > r.remaining() / 2) return failed();
  KelpValueMap map;
  // The count is still unproven here, so at most 65536 slots are reserved up front; a larger map
  // grows as its entries are actually read.
  map.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 1 << 16)));
  for (uint64_t i = 0; i < *n; ++i) {
    CompactResult<std::string_view> key = r.read_str();
    if (!key.ok()) return failed();
    CompactResult<KelpValue> value = KelpValue::deserialize_compact(r);
    if (!value.ok()) return failed();
    map.insert_or_assign(std::string(*key), std::move(*value));
  }
  return std::make_pair(KelpValue::from_map(std::move(map)), r.rest());
}

}  // namespace kelp
