// map_change: a change of `len` map sets on one container, for graph tests.
#ifndef KELP_TESTS_INTERNAL_OPLOG_MAP_CHANGE_H_
#define KELP_TESTS_INTERNAL_OPLOG_MAP_CHANGE_H_

#include <cstdint>
#include <utility>

#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/op/op.h"
#include "kelp/version/frontiers.h"

namespace kelp {

inline Change map_change(ContainerIdx map, ID id, Lamport lamport, Frontiers deps, int len, int64_t ts = 0) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.timestamp = ts;
  for (int k = 0; k < len; ++k) c.push_op(Op(id.counter + k, map, MapOpContent{"k", KelpValue::from_i64(k)}));
  return c;
}

}  // namespace kelp

#endif  // KELP_TESTS_INTERNAL_OPLOG_MAP_CHANGE_H_
