// TreeDeletedVerdicts: whether a tree node hangs below Deleted, remembered
// for the nodes a walk up the parents passed, so that the next walk stops
// where an earlier one went. The tree state and the tree move cache each
// keep one over their own parent links.
//
// A verdict holds while its epoch is current: a new node changes no other
// node's verdict (forget it alone), a move of a node with children may
// change its whole subtree's (forget all).
#ifndef KELP_INTERNAL_STATE_TREE_DELETED_VERDICTS_H_
#define KELP_INTERNAL_STATE_TREE_DELETED_VERDICTS_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kelp/base/fatal.h"
#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"

namespace kelp {

class TreeDeletedVerdicts {
 public:
  void forget(TreeID node) { table_.erase(node); }
  void forget_all() { ++epoch_; }

  // Walks up from `start` by `parent_of(node)` (a TreeParentId) until a
  // remembered verdict or a parent that is no node: Deleted gives true,
  // anything else false. A walk longer than `nodes` steps has met a node
  // twice: the fatal stop `loop`.
  template <typename ParentOf>
  bool walk(TreeID start, size_t nodes, const char* loop, ParentOf&& parent_of) const {
    std::vector<TreeID> path;
    TreeID cur = start;
    bool deleted = false;
    for (;;) {
      auto v = table_.find(cur);
      if (v != table_.end() && v->second.epoch == epoch_) {
        deleted = v->second.deleted;
        break;
      }
      if (path.size() > nodes) fatal(loop);
      path.push_back(cur);
      const TreeParentId up = parent_of(cur);
      if (!up.is_node()) {
        deleted = up.kind == TreeParentId::Deleted;
        break;
      }
      cur = up.node;
    }
    for (TreeID p : path) table_.insert_or_assign(p, Verdict{epoch_, deleted});
    return deleted;
  }

 private:
  struct Verdict {
    uint64_t epoch = 0;
    bool deleted = false;
  };
  mutable std::unordered_map<TreeID, Verdict, TreeIDHash> table_;
  uint64_t epoch_ = 1;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TREE_DELETED_VERDICTS_H_
