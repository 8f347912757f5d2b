// Which child containers the ops of a change may name. A container value
// in a change names the child that its op creates: a map set or list set at
// counter c makes {the change's peer, c, kind}, the i-th value of a list
// insert at counter c makes {peer, c + i, kind}. The change encoding keeps
// only the kind and rebuilds the id from the op's, so a change naming any
// other container (one that two keys or two ops name, or another op's) is
// no change this engine or its peers write: import refuses it, as it would
// give one container two places in the document.
#ifndef KELP_INTERNAL_CHANGE_CHILD_CONTAINER_CHECK_H_
#define KELP_INTERNAL_CHANGE_CHILD_CONTAINER_CHECK_H_

#include "kelp/base/result.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"

namespace kelp {

// DecodeDataCorruptionError when an op of `change` names a child container
// other than the one it creates. Tree ops, which name the nodes they move,
// are not container values and pass.
Result<void> check_child_containers(const Change& change, const SharedArena& arena);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_CHILD_CONTAINER_CHECK_H_
