// Which tree ops of a peer's change the tree machinery can hold. The hidden
// parent of deleted nodes is the id {2^64 - 1, 2^31 - 1}, so that peer
// makes no tree op (its ids would collide with it), and no op moves that
// hidden parent itself. Whether an op's nodes were created before it (in
// its causal past) is checked against the causal graph, OpLog's part.
#ifndef KELP_INTERNAL_CHANGE_TREE_OP_CHECK_H_
#define KELP_INTERNAL_CHANGE_TREE_OP_CHECK_H_

#include "kelp/base/result.h"
#include "kelp/internal/change/change.h"

namespace kelp {

// DecodeDataCorruptionError when `change` holds a tree op of peer 2^64 - 1
// or one whose target is the hidden parent of deleted nodes.
Result<void> check_tree_ops(const Change& change);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_TREE_OP_CHECK_H_
