// Cursor: a stable position in a sequence container, kept across edits.
#ifndef KELP_COMMON_CURSOR_H_
#define KELP_COMMON_CURSOR_H_

#include <cstdint>
#include <optional>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"

namespace kelp {

// The element it was taken at (none at an end or in an empty list), the
// container, the side, and the position when it was made.
struct Cursor {
  std::optional<ID> id;
  ContainerID container;
  Side side = Side::Middle;
  uint64_t origin_pos = 0;
};

}  // namespace kelp

#endif  // KELP_COMMON_CURSOR_H_
