// StateEventDiff: a container's change in event form as a state reports it
// (after applying a calculated diff, or its whole content as if newly
// inserted), with the child containers the change brings into view.
#ifndef KELP_INTERNAL_STATE_STATE_EVENT_DIFF_H_
#define KELP_INTERNAL_STATE_STATE_EVENT_DIFF_H_

#include <vector>

#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {

struct StateEventDiff {
  Diff diff;
  // True when the change changes nothing (an Unknown container's diff
  // always is).
  bool empty = true;
  // Child containers the change puts into the container (registered), in
  // the diff's order: new map values that are containers; for a whole-state
  // diff, every live child.
  std::vector<ContainerIdx> new_children;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_STATE_EVENT_DIFF_H_
