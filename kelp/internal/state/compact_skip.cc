#include "kelp/internal/state/compact_skip.h"

#include <bit>
#include <cstring>

#include "kelp/common/value.h"

namespace kelp {

namespace {

// Past an unsigned LEB128 of at most `max` bytes (2 to 10), the last of
// which may be at most `last_max`, failing as CompactReader's readers do:
// UnexpectedEnd when the input ends first, BadVarint for a bad last byte.
// Finds the end without building the number, a word at a time.
[[gnu::always_inline]] inline CompactResult<void> skip_leb128(CompactReader& r, size_t max, uint8_t last_max) {
  const std::span<const uint8_t> rest = r.rest();
  size_t n = 0;  // bytes of the number
  if (!rest.empty() && rest[0] < 0x80) {
    n = 1;
  } else if (rest.size() >= 8) {
    uint64_t w;
    std::memcpy(&w, rest.data(), 8);
    const uint64_t stops = ~w & 0x8080808080808080ull;
    n = stops ? static_cast<size_t>(std::countr_zero(stops)) / 8 + 1 : 9;
  } else {
    n = 1;
  }
  // From n on, byte by byte: the slow cases and the checks of the last.
  for (;; ++n) {
    if (n > max) return CompactError::BadVarint;
    if (n > rest.size()) return CompactError::UnexpectedEnd;
    const uint8_t b = rest[n - 1];
    if (n == max && b > last_max) return CompactError::BadVarint;
    if (!(b & 0x80)) break;
  }
  (void)r.read_bytes(n);
  return {};
}

}  // namespace

CompactResult<void> skip_container_id(CompactReader& r) {
  KELP_ASSIGN_OR_RETURN(uint32_t variant, r.read_leb128_u32());
  if (variant == 0) {
    KELP_TRY(r.read_str());  // name
    KELP_TRY(r.read_u8());   // type
    return {};
  }
  if (variant == 1) {
    KELP_TRY(skip_leb128(r, 10, 0x01));  // peer
    KELP_TRY(skip_leb128(r, 5, 0x0F));   // counter
    KELP_TRY(r.read_u8());               // type
    return {};
  }
  return CompactError::BadVariant;
}

CompactResult<std::span<const uint8_t>> read_value_bytes(CompactReader& r) {
  const std::span<const uint8_t> rest = r.rest();
  const size_t before = r.position();
  const CompactReader at = r;
  KELP_ASSIGN_OR_RETURN(uint32_t tag, r.read_leb128_u32());
  switch (tag) {
    case 0: break;
    case 1: KELP_TRY(r.read_bool()); break;
    case 2: KELP_TRY(r.read_f64_le()); break;
    case 3: KELP_TRY(r.read_zigzag64()); break;
    case 4: KELP_TRY(r.read_str()); break;
    case 5:
    case 6:
      // Nesting is bounded by the decoder's own depth limit.
      r = at;
      KELP_TRY(KelpValue::deserialize_compact(r));
      break;
    case 7: KELP_TRY(skip_container_id(r)); break;
    case 8: KELP_TRY(r.read_len_bytes()); break;
    default: return CompactError::BadVariant;
  }
  return rest.first(r.position() - before);
}

}  // namespace kelp
