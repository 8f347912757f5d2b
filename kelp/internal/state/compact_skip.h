// Reading past compact forms (kelp/common/compact.h, value.h) without
// building what they hold: each checks the bytes as the form's decoder does
// and fails with the error it gives, but interns, allocates and keeps
// nothing, for passes over stored records that only copy or step over them.
#ifndef KELP_INTERNAL_STATE_COMPACT_SKIP_H_
#define KELP_INTERNAL_STATE_COMPACT_SKIP_H_

#include <cstdint>
#include <span>

#include "kelp/common/compact.h"

namespace kelp {

// Past a ContainerID in its compact record form, checked as
// ContainerID::deserialize checks it.
CompactResult<void> skip_container_id(CompactReader& r);
// A value's encoded bytes, checked as KelpValue::deserialize_compact checks
// them (a nested list or map is decoded whole), the reader left behind it.
CompactResult<std::span<const uint8_t>> read_value_bytes(CompactReader& r);

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_COMPACT_SKIP_H_
