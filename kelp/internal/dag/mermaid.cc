/*
 * Turns break points and links into flowchart text in two steps. to_graph() makes the boxes and
 * replaces each dependency by the start of its box; to_text() then names boxes and arrow ends
 * alike as peer-start, so edges must hold exact box starts. Peers and links print in hash map
 * order, which is not sorted.
 */
#include "kelp/internal/dag/mermaid.h"

#include <algorithm>

#include "kelp/common/debug.h"

namespace kelp {

MermaidGraph MermaidInput::to_graph() const {
  MermaidGraph g;
  for (const auto& [peer, points] : break_points) {
    auto& boxes = g.nodes[peer];
    for (size_t i = 0; i + 1 < points.size(); ++i) boxes.push_back(MermaidBox{peer, points[i], points[i + 1]});
  }
  for (const auto& [box, deps] : links) {
    for (ID d : deps) {
      auto it = break_points.find(d.peer);
      if (it == break_points.end()) fatal("called `Option::unwrap()` on a `None` value");
      const std::vector<Counter>& pts = it->second;
      // Finds the first point beyond the dependency, so the one before it starts the box: with
      // points 0, 3, 7, counters 3 and 5 both give 3.
      auto up = std::upper_bound(pts.begin(), pts.end(), d.counter);
      if (up == pts.begin()) fatal("dependency before the first break point");
      g.edges[box].push_back(ID{d.peer, *std::prev(up)});
    }
  }
  return g;
}

namespace {

std::string box_text(const MermaidBox& b) {
  std::string p = std::to_string(b.peer), s = std::to_string(b.start);
  return p + "-" + s + "(\"c" + p + ": [" + s + ", " + std::to_string(b.end) + ")\")";
}

}  // namespace

std::string MermaidGraph::to_text() const {
  const std::string pad = "    ";
  std::string out = "flowchart RL\n" + pad;
  for (const auto& [peer, boxes] : nodes) {
    out += "subgraph peer" + std::to_string(peer) + "\n" + pad;
    if (!boxes.empty()) {
      out += box_text(boxes.back());
      // Runs from the newest box to the oldest; testing before the decrement stops the unsigned
      // index at 0.
      for (size_t i = boxes.size() - 1; i-- > 0;) out += " --> " + box_text(boxes[i]);
    }
    out += "\n" + pad + "end\n" + pad + "\n" + pad;
  }
  for (const auto& [from, targets] : edges) {
    for (ID to : targets) {
      out += std::to_string(from.peer) + "-" + std::to_string(from.counter) + " --> " + std::to_string(to.peer) + "-" +
             std::to_string(to.counter) + "\n" + pad;
    }
  }
  return out;
}

}  // namespace kelp
