// ko skill: where SKILL.md lands (--dir, XDG_CONFIG_HOME, HOME) and what
// it starts with. It needs no project and prints only on standard error.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// Compared through starts_with, so each byte counts, including the blank line after the closing
// dashes. The adjacent literals join into one string, and the description stays a single line
// because its first newline comes after "do not read.".
const char kFrontMatter[] =
    "---\n"
    "name: managing-tasks-with-ko\n"
    "description: Manages tasks with the ko CLI. Use when tracking work items, creating todos, "
    "managing task dependencies, or when the user mentions ko, tasks, or todos in a project using "
    "ko. When the project obviously uses something else, or the user doesn't mention ko "
    "explicitly, do not read.\n"
    "---\n"
    "\n";

// Matched as a whole list, in file order: a section added, renamed or moved in the skill text must
// change here too.
const std::vector<std::string> kHeadings = {"## Projects and initialisation",
                                            "## General reference",
                                            "## Creating tasks",
                                            "## Dependencies",
                                            "## Updating tasks",
                                            "## Logging and looking for work"};

std::string skill_at(const std::string& dir) { return dir + "/managing-tasks-with-ko/SKILL.md"; }

// A missing file ends this helper alone, since ASSERT_TRUE returns from the function it stands in;
// the caller goes on to check its other paths.
void expect_skill_file(const Sandbox& box, const std::string& rel) {
  SCOPED_TRACE(rel);
  std::optional<std::string> text = box.read_file(rel);
  ASSERT_TRUE(text.has_value()) << "no file";
  EXPECT_TRUE(text->starts_with(kFrontMatter)) << text->substr(0, 400);
  EXPECT_TRUE(text->ends_with("\n"));
  // Both bounds are exclusive, so 4001 to 19999 bytes pass.
  EXPECT_GT(text->size(), 4000u);
  EXPECT_LT(text->size(), 20000u);
  std::vector<std::string> headings;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The blank in the prefix keeps deeper headings out: "### x" has a third # where the blank is
    // wanted.
    if (line.starts_with("## ")) headings.push_back(line);
  }
  EXPECT_EQ(headings, kHeadings);
}

TEST(SkillE2E, WhereTheFileLands) {
  Sandbox box;
  box.write_file("blocked", "a file where a directory is wanted\n");
  const std::string wrote = "info: wrote ";
  // Steps without `writes` also prove that HOME stayed untouched, so just the two runs that fall
  // back to $ROOT/home/.config carry the flag. An empty XDG_CONFIG_HOME counts as set and yields
  // the relative path agents/skills.
  E2E_STEPS(box,
            {
                // --dir wins over the environment; missing parents are made.
                {.args = {"skill", "--dir", "$ROOT/skills/deep"},
                 .err = wrote + skill_at("$ROOT/skills/deep") + "\n",
                 .cwd = "elsewhere",
                 .env = {"XDG_CONFIG_HOME=$ROOT/xdg"}},
                {.args = {"skill", "--dir", "$ROOT/skills/deep", "--json"},
                 .err = wrote + skill_at("$ROOT/skills/deep") + "\n"},
                {.args = {"skill", "--dir", "rel"}, .err = wrote + skill_at("rel") + "\n"},
                {.args = {"skill"},
                 .err = wrote + skill_at("$ROOT/xdg/agents/skills") + "\n",
                 .env = {"XDG_CONFIG_HOME=$ROOT/xdg"}},
                {.args = {"skill"},
                 .err = wrote + skill_at("agents/skills") + "\n",
                 .env = {"XDG_CONFIG_HOME="}},
                {.args = {"skill", "--json"},
                 .err = wrote + skill_at("$ROOT/home/.config/agents/skills") + "\n",
                 .writes = true},
                {.args = {"--project", "nope", "skill"},
                 .err = wrote + skill_at("$ROOT/home/.config/agents/skills") + "\n",
                 .writes = true},
                {.args = {"skill"},
                 .err = "error: neither $XDG_CONFIG_HOME nor $HOME is set\n",
                 .status = 1,
                 .env = {"HOME"}},
                {.args = {"skill", "--dir", "$ROOT/blocked"}, .err = "error: {*}\n", .status = 1},
            });
  // read_file takes paths from the sandbox root, while ko resolved "rel" and "agents/skills"
  // against its working directory, hence the work/ prefix on those two.
  expect_skill_file(box, skill_at("skills/deep"));
  expect_skill_file(box, skill_at("work/rel"));
  expect_skill_file(box, skill_at("xdg/agents/skills"));
  expect_skill_file(box, skill_at("work/agents/skills"));
  expect_skill_file(box, skill_at("home/.config/agents/skills"));
  // The text must not depend on how the directory was chosen. Two missing files would compare
  // equal here, but the calls above have already reported them.
  EXPECT_EQ(box.read_file(skill_at("skills/deep")),
            box.read_file(skill_at("home/.config/agents/skills")));
}

}  // namespace
}  // namespace ko_e2e
