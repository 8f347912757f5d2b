// ContainerIdx: the 32-bit handle of a registered container. The kind code
// travels in the top five bits, so a type check needs no lookup; the low 27
// bits are the registration index.
//
//   kind code  Map 0, List 1, Text 2, Tree 3, MovableList 4,
//              Unknown(k) 16 + (k mod 16)
#ifndef KELP_INTERNAL_ARENA_CONTAINER_IDX_H_
#define KELP_INTERNAL_ARENA_CONTAINER_IDX_H_

#include <cstdint>
#include <string>

#include "kelp/common/container_id.h"
#include "kelp/common/value.h"

namespace kelp {

struct ContainerIdx {
  static constexpr uint32_t kIndexMask = 0x7FFFFFF;

  uint32_t raw = 0;

  static ContainerIdx from_index_and_type(uint32_t index, ContainerType type) {
    return ContainerIdx{(kind_code(type) << 27) | (index & kIndexMask)};
  }
  static uint32_t kind_code(ContainerType type) {
    if (type.kind == ContainerType::Unknown) return 16 + (type.unknown_code % 16);
    return type.to_code();
  }

  uint32_t to_index() const { return raw & kIndexMask; }
  // Codes of 16 and more are Unknown(code - 16); 5 to 15 are never made by
  // registration and read as Unknown(code).
  ContainerType get_type() const {
    uint32_t code = raw >> 27;
    if (code >= 16) return ContainerType::unknown(static_cast<uint8_t>(code - 16));
    // ContainerType::from_code of the five known codes, without the call.
    static constexpr ContainerType::Kind kByCode[5] = {ContainerType::Map, ContainerType::List, ContainerType::Text,
                                                       ContainerType::Tree, ContainerType::MovableList};
    if (code <= 4) return ContainerType(kByCode[code]);
    return ContainerType::unknown(static_cast<uint8_t>(code));
  }
  // "ContainerIdx(Text 2)".
  std::string to_string() const {
    return "ContainerIdx(" + get_type().to_string() + " " + std::to_string(to_index()) + ")";
  }

  friend bool operator==(ContainerIdx a, ContainerIdx b) { return a.raw == b.raw; }
  friend auto operator<=>(ContainerIdx a, ContainerIdx b) { return a.raw <=> b.raw; }
};

// "(ContainerIdx(Map 3), I64(1))": a container's index with its value.
inline std::string idx_value_debug_string(ContainerIdx idx, const KelpValue& value) {
  return "(" + idx.to_string() + ", " + value.debug_string() + ")";
}

struct ContainerIdxHash {
  size_t operator()(ContainerIdx i) const { return static_cast<size_t>(i.raw) * 0x9E3779B97F4A7C15ull; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_ARENA_CONTAINER_IDX_H_
