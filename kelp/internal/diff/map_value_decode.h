// decode_map_value: a map state's value read without building the state.
//
//   uleb128 count, then count entries: uleb128 key length, UTF-8 key bytes,
//   the value in its compact form (kelp/common/value.h)
#ifndef KELP_INTERNAL_DIFF_MAP_VALUE_DECODE_H_
#define KELP_INTERNAL_DIFF_MAP_VALUE_DECODE_H_

#include <cstdint>
#include <span>
#include <utility>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"

namespace kelp {

// The map and the bytes after it; DecodeError "Decode map value failed" on
// malformed input. A later entry of a repeated key replaces the earlier.
Result<std::pair<KelpValue, std::span<const uint8_t>>> decode_map_value(std::span<const uint8_t> bytes);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_MAP_VALUE_DECODE_H_
