// The common ancestor of two versions: two walks backwards over the causal
// graph, newest stretch first, until they meet; plus the mode that tells the
// difference calculation how the second version relates to the first.
#ifndef KELP_INTERNAL_DAG_COMMON_ANCESTOR_H_
#define KELP_INTERNAL_DAG_COMMON_ANCESTOR_H_

#include <compare>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/dag/app_dag.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// A stretch of one node from its first op up to some op inside it.
struct NodeSpan {
  Frontiers deps;  // the node's
  PeerID peer = 0;
  Counter cnt = 0;
  size_t len = 1;  // ops cnt .. cnt + len - 1
  Lamport lamport = 0;

  Lamport last_lamport() const { return lamport + static_cast<Lamport>(len) - 1; }
  ID last_id() const { return ID{peer, saturating_add(cnt, static_cast<int64_t>(len) - 1)}; }
  bool same_as(const NodeSpan& o) const {
    return peer == o.peer && cnt == o.cnt && lamport == o.lamport && len == o.len && deps == o.deps;
  }
};

// Greater last Lamport first; then greater peer; then shorter len.
std::strong_ordering compare_node_spans(const NodeSpan& a, const NodeSpan& b);

// For each id, the span of its node up to it; none when an id has no node.
// Two or more spans come sorted greatest first.
std::optional<std::vector<NodeSpan>> ids_to_node_spans(const AppDag& graph, const Frontiers& ids);

// (common ancestor, mode); the mode is never Import.
std::pair<Frontiers, DiffMode> find_common_ancestor(const AppDag& graph, const Frontiers& from, const Frontiers& to);

// Removes from `ends` each peer whose nonzero end e has e - 1 <= the
// counter of an id of that peer in `ids`.
void remove_peers_reached_by(std::unordered_map<PeerID, Counter, PeerHash>& ends, const std::vector<ID>& ids);

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_COMMON_ANCESTOR_H_
