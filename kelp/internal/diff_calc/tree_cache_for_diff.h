// TreeCacheForDiff: the tree difference calculation's record of the moves of
// one tree container, kept by the history cache behind its own mutex. The
// cache creates it empty and seeds it from a shallow root's tree state; the
// tree calculator applies and retreats moves on it as it walks versions.
#ifndef KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_
#define KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_

#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/op/tree_op.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// One tree move as the cache holds it. Ordered by (lamport, peer) of its id
// and nothing else.
struct MoveLamportAndID {
  IdFull id;
  std::shared_ptr<const TreeOp> op;  // shared with the op log
  bool effected = false;             // false: it would have made the node its own ancestor

  friend bool operator<(const MoveLamportAndID& a, const MoveLamportAndID& b) {
    if (a.id.lamport != b.id.lamport) return a.id.lamport < b.id.lamport;
    return a.id.peer < b.id.peer;
  }
};

struct TreeCacheForDiff {
  // Per moved node (the ops' target), its moves ascending by (lamport, peer).
  std::unordered_map<TreeID, std::set<MoveLamportAndID>, TreeIDHash> tree;
  // The version whose moves the sets hold.
  VersionVector current_vv;

  // Stores each move under its target with the flag it carries, raising
  // current_vv over the move's id and its target's id (the op that created
  // a node carries the node's own id). No ancestor check is made.
  void seed_moves(std::vector<MoveLamportAndID> moves) {
    for (MoveLamportAndID& m : moves) {
      current_vv.insert_max(m.id.peer, saturating_add(m.id.counter, 1));
      TreeID t = m.op->target;
      current_vv.insert_max(t.peer, saturating_add(t.counter, 1));
      tree[t].insert(std::move(m));
    }
  }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_
