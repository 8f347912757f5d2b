// CausalOrderIter: the stretches of graph nodes inside a target set of
// counter ranges, one at a time, in an order where no op comes before an op
// it depends on. Depth-first: after a stretch it goes on with what that
// stretch made ready, preferring the same peer.
#ifndef KELP_INTERNAL_DAG_CAUSAL_ORDER_ITER_H_
#define KELP_INTERNAL_DAG_CAUSAL_ORDER_ITER_H_

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/dag/app_dag.h"
#include "kelp/version/counter_span_map.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// Ops cnt + slice_from .. cnt + slice_end - 1 of `node`.
struct CausalStretch {
  AppDagNode node;
  size_t slice_from = 0;
  size_t slice_end = 0;
};

class CausalOrderIter {
 public:
  // `graph` must outlive the iterator; `target` lies in the graph.
  CausalOrderIter(const AppDag& graph, Frontiers frontier, const CounterSpanMap& target);

  std::optional<CausalStretch> next();
  // The single last id of the stretch yielded last (the start before that).
  const Frontiers& frontier() const { return frontier_; }

 private:
  AppDagNode node_of(ID id) const;
  bool in_target(ID id) const;

  Frontiers frontier_;
  std::vector<ID> stack_;
  const AppDag* graph_;
  CounterSpanMap target_;  // forward ranges; start advances as stretches go
  std::unordered_map<ID, int, IdHash> dep_counts_;
  std::map<ID, std::vector<ID>> successors_;
  // Every stretch start handed to dep_counts_ or stack_. Nodes are parsed
  // as the walk asks for them, and parsing a later block may split a node
  // visited before at a dependency of that block: the part after the cut
  // starts a stretch no one registered.
  std::unordered_set<ID, IdHash> starts_;
  bool one_peer_ = false;  // the target is one peer's: starts_ unused
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_CAUSAL_ORDER_ITER_H_
