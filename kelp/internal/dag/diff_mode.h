// DiffMode: how the target version of a difference calculation relates to
// its start, which decides how much each container calculator must do.
#ifndef KELP_INTERNAL_DAG_DIFF_MODE_H_
#define KELP_INTERNAL_DAG_DIFF_MODE_H_

#include <cstdint>

namespace kelp {

enum class DiffMode : uint8_t {
  Checkout = 0,              // any two versions
  Import = 1,                // the target strictly includes the start
  ImportGreaterUpdates = 2,  // from the empty version to one with merges
  Linear = 3,                // the target extends the start along one chain
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_DIFF_MODE_H_
