/*
 * Compares the flowchart text built from each peer's break points and the dependencies between
 * ids, taking each input through to_graph and then to_text.
 */
#include "kelp/internal/dag/mermaid.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

TEST(MermaidTest, Texts) {
  struct Case {
    const char* name;
    MermaidInput in;
    std::string want;
  };
  // Neighbouring break points bound a box, so four give three boxes and one gives none. A
  // dependency on 1:1 points at 1-0, the start of the box [0, 3) that holds it.
  std::vector<Case> cases = {
      {"empty", {}, "flowchart RL\n    "},
      {"one break point", MermaidInput{{{7, {0}}}, {}}, "flowchart RL\n    subgraph peer7\n    \n    end\n    \n    "},
      {"three boxes chained last to first", MermaidInput{{{7, {0, 2, 5, 9}}}, {}},
       "flowchart RL\n    subgraph peer7\n    "
       "7-5(\"c7: [5, 9)\") --> 7-2(\"c7: [2, 5)\") --> 7-0(\"c7: [0, 2)\")\n    end\n    \n    "},
      {"dependency inside a box", MermaidInput{{{1, {0, 3}}, {2, {0, 1}}}, {{ID{2, 0}, {ID{1, 1}}}}}, ""},
  };
  for (Case& c : cases) {
    std::string got = c.in.to_graph().to_text();
    // An empty want means that just the edge is looked for.
    if (c.want.empty()) {
      EXPECT_NE(got.find("2-0 --> 1-0\n    "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelp
