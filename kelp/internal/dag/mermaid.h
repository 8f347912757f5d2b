// Mermaid flowchart text of a causal graph, for diagnosis: one box per
// stretch of a peer's ops, each peer's boxes in a subgraph, and an arrow
// from each box to the boxes holding its dependencies.
#ifndef KELP_INTERNAL_DAG_MERMAID_H_
#define KELP_INTERNAL_DAG_MERMAID_H_

#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/common/id.h"

namespace kelp {

struct MermaidBox {
  PeerID peer = 0;
  Counter start = 0;
  Counter end = 0;  // exclusive
};

struct MermaidGraph {
  std::unordered_map<PeerID, std::vector<MermaidBox>, PeerHash> nodes;
  std::unordered_map<ID, std::vector<ID>, IdHash> edges;  // box start -> box starts

  std::string to_text() const;
};

struct MermaidInput {
  // Per peer ascending counters; consecutive entries delimit boxes.
  std::unordered_map<PeerID, std::vector<Counter>, PeerHash> break_points;
  // Box start -> the ids it depends on.
  std::unordered_map<ID, std::vector<ID>, IdHash> links;

  // Resolves every dependency to the box holding it; a dependency no box
  // covers is an invariant break.
  MermaidGraph to_graph() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_MERMAID_H_
