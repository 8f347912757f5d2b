#include "kelp/internal/state/compact_skip.h"

#include "kelp/common/value.h"

namespace kelp {

CompactResult<void> skip_container_id(CompactReader& r) {
  auto variant = r.read_leb128_u32();
  if (!variant) return variant.error();
  if (*variant == 0) {
    if (auto name = r.read_str(); !name) return name.error();
    if (auto t = r.read_u8(); !t) return t.error();
    return {};
  }
  if (*variant == 1) {
    if (auto peer = r.read_leb128_u64(); !peer) return peer.error();
    if (auto counter = r.read_zigzag32(); !counter) return counter.error();
    if (auto t = r.read_u8(); !t) return t.error();
    return {};
  }
  return CompactError::BadVariant;
}

CompactResult<std::span<const uint8_t>> read_value_bytes(CompactReader& r) {
  const std::span<const uint8_t> rest = r.rest();
  const size_t before = r.position();
  const CompactReader at = r;
  auto tag = r.read_leb128_u32();
  if (!tag) return tag.error();
  switch (*tag) {
    case 0: break;
    case 1:
      if (auto b = r.read_bool(); !b) return b.error();
      break;
    case 2:
      if (auto d = r.read_f64_le(); !d) return d.error();
      break;
    case 3:
      if (auto i = r.read_zigzag64(); !i) return i.error();
      break;
    case 4:
      if (auto t = r.read_str(); !t) return t.error();
      break;
    case 5:
    case 6: {
      // Nesting is bounded by the decoder's own depth limit.
      r = at;
      if (auto v = KelpValue::deserialize_compact(r); !v) return v.error();
      break;
    }
    case 7:
      if (auto id = skip_container_id(r); !id) return id.error();
      break;
    case 8:
      if (auto b = r.read_len_bytes(); !b) return b.error();
      break;
    default: return CompactError::BadVariant;
  }
  return rest.first(r.position() - before);
}

}  // namespace kelp
