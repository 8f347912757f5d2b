/*
 * Tests the cutting of two texts into lines, where each distinct line gets one id that both texts
 * share.
 */
#include "kelp/internal/diff/line_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelp {
namespace {

TEST(LineTokensTest, Table) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    std::vector<uint32_t> old_ids, new_ids;
    std::vector<std::string> lines;
  };
  // Ids count up in order of first appearance, old text before new, and the newline belongs to its
  // line: in the first case "b\n" keeps id 1, but the final "a" is not "a\n" and gets id 2.
  const Case cases[] = {
      {"a last line without a feed differs", "a\nb\n", "b\na", {0, 1}, {1, 2}, {"a\n", "b\n", "a"}},
      {"empty old text", "", "x\ny", {}, {0, 1}, {"x\n", "y"}},
      {"empty lines", "a\n\n", "\n", {0, 1}, {1}, {"a\n", "\n"}},
      {"repeated lines share an id", "a\na\n", "a\nb\na\n", {0, 0}, {0, 1, 0}, {"a\n", "b\n"}},
      {"both empty", "", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    LineTokens built = LineTokens::build(c.old_text, c.new_text);
    LineTokens t = std::move(built);  // moved tokens keep their lines
    EXPECT_EQ(t.old_ids, c.old_ids) << c.name;
    EXPECT_EQ(t.new_ids, c.new_ids) << c.name;
    std::vector<std::string> lines;
    for (uint32_t id = 0; id < t.lines.size(); ++id) lines.emplace_back(t.line(id));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace kelp
