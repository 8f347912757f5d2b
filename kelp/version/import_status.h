// ImportStatus: what an import took in. `success` holds per peer the
// counters added; `pending` the ranges of changes waiting for dependencies
// (none when nothing waits).
#ifndef KELP_VERSION_IMPORT_STATUS_H_
#define KELP_VERSION_IMPORT_STATUS_H_

#include <optional>

#include "kelp/version/counter_span_map.h"

namespace kelp {

struct ImportStatus {
  CounterSpanMap success;
  std::optional<CounterSpanMap> pending;
};

}  // namespace kelp

#endif  // KELP_VERSION_IMPORT_STATUS_H_
