/*
 * Scans a change's ops and returns an error at the first unacceptable tree op.
 */
#include "kelp/internal/change/tree_op_check.h"

#include "kelp/common/error.h"
#include "kelp/common/tree_diff.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

Result<void> check_tree_ops(const Change& change) {
  for (const Op& op : change.ops) {
    const TreeOpContent* t = op.content.as_tree();
    if (t == nullptr) continue;
    // The peer is tested only at a tree op, so a kMaxPeer change without one passes.
    if (change.id.peer == kMaxPeer || t->op->target == kDeletedTreeRoot) {
      return KelpError::DecodeDataCorruptionError();
    }
  }
  return {};
}

}  // namespace kelp
