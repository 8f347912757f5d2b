// TreeCacheForDiff: the tree difference calculation's record of the moves of
// one tree container at one version (`current_vv`), kept by the history
// cache behind its own mutex so that a checkout or an import only retreats
// and applies the moves between two versions. Moves are grouped by the node
// they move, in (lamport, peer) order: a node hangs where its greatest
// effective move put it.
//
// The effect rule: a move takes effect unless it would make its node its
// own ancestor, or its node has not been created yet (no effective move
// and the move is not the node's creation: a peer's move of a node whose
// creation it had not seen). Applied in (lamport, peer) order, of two
// concurrent moves that would form a cycle the later one has no effect.
//
// ParentChildrenMap: the parent-to-children index one calculation builds
// from the cache.
#ifndef KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_
#define KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/fractional_index/fractional_index.h"
#include "kelp/internal/op/tree_op.h"
#include "kelp/internal/state/tree_deleted_verdicts.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// The parent an op names: none is Root, the deleted-root id Deleted; a
// Delete names Deleted.
TreeParentId tree_op_parent(const TreeOp& op);
// The position an op names; none for a Delete.
std::optional<FractionalIndex> tree_op_position(const TreeOp& op);

// One tree move as the cache holds it. Ordered by (lamport, peer) of its id
// and nothing else.
struct MoveLamportAndID {
  IdFull id;
  std::shared_ptr<const TreeOp> op;  // shared with the op log
  bool effected = false;             // false: the move has no effect (see the rule above)

  friend bool operator<(const MoveLamportAndID& a, const MoveLamportAndID& b) {
    if (a.id.lamport != b.id.lamport) return a.id.lamport < b.id.lamport;
    return a.id.peer < b.id.peer;
  }
  // "MoveLamportAndID { id: IdFull { .. }, op: .., effected: true }"
  std::string debug_string() const;
};

// Each parent's current children, ordered by peer, then counter.
using ParentChildrenMap = std::unordered_map<TreeParentId, std::set<TreeID>, TreeParentIdHash>;

// Moves `node` from old_parent's set (when there is one) to new_parent's,
// made when absent.
void move_child(ParentChildrenMap& map, TreeID node, const TreeParentId& old_parent, const TreeParentId& new_parent);

class TreeCacheForDiff {
 public:
  // Where a node hangs: its last effective move's parent, position and id;
  // (Unexist, none, {kMaxPeer, 0, 0}) without one.
  struct Place {
    TreeParentId parent;
    std::optional<FractionalIndex> position;
    IdFull id;
  };
  struct SortedChild {
    TreeID child;
    std::optional<FractionalIndex> position;
    IdFull id;
  };

  // Stores the move with its effect judged on the cache before it (see the
  // rule above); current_vv[peer] becomes its counter + 1. Returns whether
  // it took effect.
  bool apply_move(MoveLamportAndID move);
  // Removes the move (its node must have an entry); current_vv[peer]
  // becomes its counter (the peer is removed at counter 0).
  void retreat_move(const MoveLamportAndID& move);
  // Stores moves as given (a shallow root's, all effective), raising
  // current_vv over each move's id and its node's id; no checks.
  void seed_moves(std::vector<MoveLamportAndID> moves);

  // None for the deleted-root id, a node without moves, or none effective.
  const MoveLamportAndID* last_effective_move(TreeID node) const;
  Place current_parent(TreeID node) const;
  // Whether putting a node under `parent` would put it under (or make it)
  // `maybe_ancestor`.
  bool is_ancestor_of(TreeID maybe_ancestor, const TreeParentId& parent) const;
  // Whether walking up from `parent` ends at Deleted.
  bool is_parent_deleted(const TreeParentId& parent) const;
  // The children `map` lists under `parent`, in sibling order: an absent
  // position first, then by position, lamport and peer. A child whose last
  // effective move puts it elsewhere is left out.
  std::vector<SortedChild> sorted_children(const TreeParentId& parent, const ParentChildrenMap& map) const;

  // Per moved node, its moves ascending; read by the calculator.
  const std::unordered_map<TreeID, std::set<MoveLamportAndID>, TreeIDHash>& moves() const { return tree_; }
  VersionVector current_vv;  // the version whose moves the sets hold

  // "TreeCacheForDiff { tree: \n  <node> -> <set>\n  ...  current_vv: ..\n"
  std::string debug_string() const;

 private:
  // Keeps the child counts and the deleted verdicts right after the last
  // effective move of `node` changed from `before`.
  void placed(TreeID node, const TreeParentId& before);

  std::unordered_map<TreeID, std::set<MoveLamportAndID>, TreeIDHash> tree_;
  // How many nodes hang under each node now: a move of a node without
  // children (a new leaf, say) changes no other node's deleted verdict.
  std::unordered_map<TreeID, uint32_t, TreeIDHash> child_count_;
  TreeDeletedVerdicts verdicts_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_TREE_CACHE_FOR_DIFF_H_
