/*
 * Checks where the skill file goes, what it says and how it is written. The directory tests pass a
 * map-backed environment to resolve_skills_dir, so the real variables play no part. The text tests
 * take skill_markdown apart and feed its setup commands to the program's own command line parser,
 * which ties the instructions to the real syntax. The last test writes files under a temporary
 * directory.
 */
#include "src/cmd/skill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include <unistd.h>

#include "src/main/entry.h"
#include "src/output/palette.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// The map is copied into the function, which can therefore outlive the argument. A name not in the
// map gives nullopt, which is different from a variable set to an empty string.
GetEnvFn env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Skill, Directory) {
  struct Case {
    const char* name;
    std::optional<std::string> dir;
    std::map<std::string, std::string> vars;
    std::string want;  // empty: the error
  };
  // An explicit directory is used as given, with nothing appended. An empty XDG_CONFIG_HOME still
  // counts as set, so the result is the relative path agents/skills, but one that is not valid
  // UTF-8 is passed over in favour of HOME.
  std::vector<Case> cases = {
      {"dir wins", "rel/skills", {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "rel/skills"},
      {"xdg before home",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/x/agents/skills"},
      {"home", std::nullopt, {{"HOME", "/h"}}, "/h/.config/agents/skills"},
      {"empty xdg counts",
       std::nullopt,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       "agents/skills"},
      {"xdg not utf-8",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "/\xff"}, {"HOME", "/h"}},
       "/h/.config/agents/skills"},
      {"neither", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    auto r = resolve_skills_dir(c.dir, env(c.vars));
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "neither $XDG_CONFIG_HOME nor $HOME is set");
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->string(), c.want) << c.name;
    }
  }
}

TEST(Skill, Text) {
  std::string_view text = skill_markdown();
  // Everything before the first blank line is the front matter, compared word for word.
  EXPECT_EQ(
      text.substr(0, text.find("\n\n")),
      "---\nname: managing-tasks-with-ko\ndescription: Manages tasks with the ko CLI. Use when "
      "tracking work items, creating todos, managing task dependencies, or when the user "
      "mentions ko, tasks, or todos in a project using ko. When the project obviously uses "
      "something else, or the user doesn't mention ko explicitly, do not read.\n---");
  std::vector<std::string> headings;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) {
    // The space matters: a `### ` line has a third hash there and is not collected.
    if (l.rfind("## ", 0) == 0) headings.push_back(l);
  }
  EXPECT_EQ(headings,
            (std::vector<std::string>{"## Projects and initialisation", "## General reference",
                                      "## Creating tasks", "## Dependencies", "## Updating tasks",
                                      "## Logging and looking for work"}));
  EXPECT_EQ(text.back(), '\n');
  // A lower bound only, so the text may grow but a badly shortened one fails.
  EXPECT_GT(text.size(), 7000u);
}

// The shell lines of the example block of the section `heading`, comments
// and blank lines left out.
std::vector<std::string> example_commands(std::string_view text, std::string_view heading) {
  // If the heading is missing, find gives npos and substr throws, which fails the test instead of
  // returning an empty list.
  std::string_view section = text.substr(text.find(heading));
  // Cuts at the next second-level heading; for the last section npos keeps the rest.
  section = section.substr(0, section.find("\n## ", 1));
  std::vector<std::string> out;
  bool in_block = false;
  std::istringstream in{std::string(section)};
  for (std::string l; std::getline(in, l);) {
    // An opening fence may carry a language name, so only its start is compared. The fence lines
    // themselves are not collected.
    if (l.starts_with("```")) {
      in_block = !in_block;
    } else if (in_block && !l.empty() && !l.starts_with("#")) {
      out.push_back(l);
    }
  }
  return out;
}

// What the skill tells an agent to run to set a project up: real commands,
// and after a bootstrap from a peer (which binds no directory) the bind.
TEST(Skill, SetupCommandsRunAndABootstrapIsBound) {
  std::vector<std::string> lines =
      example_commands(skill_markdown(), "## Projects and initialisation");
  ASSERT_FALSE(lines.empty());
  std::optional<std::size_t> bootstrap;
  std::optional<std::size_t> bind_after;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words;
    std::istringstream split(lines[i]);
    for (std::string w; split >> w;) {
      // Skips only assignments before the command; once a word has been kept, an argument
      // containing `=` stays.
      if (words.empty() && w.find('=') != std::string::npos) continue;  // VAR=value
      words.push_back(w);
    }
    // Guards words[0] and the begin() + 1 below.
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(words[0], "ko") << lines[i];
    std::vector<std::string> args(words.begin() + 1, words.end());
    // The line is parsed, not executed. Holding a Cli means the parser accepted it as a command.
    auto parsed = parse_command_line("ko", args, plain_palette());
    EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << lines[i];
    if (args.size() == 2 && args[0] == "sync") bootstrap = i;  // with a peer's code
    if (bootstrap && i > *bootstrap && args.size() == 3 && args[0] == "project" &&
        args[1] == "bind") {
      bind_after = i;
    }
  }
  ASSERT_TRUE(bootstrap.has_value()) << "no bootstrap from a peer's code";
  EXPECT_TRUE(bind_after.has_value()) << "a bootstrap binds no directory; the skill must say so";
}

TEST(Skill, WritesAndReplaces) {
  fs::path root = fs::temp_directory_path() / ("ko-skill-test-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(root);
  std::string dir = (root / "a" / "b").string();
  std::string want_path = dir + "/managing-tasks-with-ko/SKILL.md";
  // The first run has to create the missing directories a/b, the second to replace the existing
  // file; both report the same line.
  for (int run = 0; run < 2; ++run) {
    std::string err;
    ASSERT_TRUE(run_skill(dir, env({}), plain_palette(), err).ok());
    EXPECT_EQ(err, "info: wrote " + want_path + "\n");
    // Binary mode keeps the bytes as they are for the comparison.
    std::ifstream f(want_path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, skill_markdown());
  }
  std::string err;
  ASSERT_TRUE(run_skill(std::nullopt, env({{"HOME", root.string()}}), colour_palette(), err).ok());
  EXPECT_EQ(err, "\x1b[34minfo:\x1b[0m wrote " + root.string() +
                     "/.config/agents/skills/managing-tasks-with-ko/SKILL.md\n");
  // A file where the directory should be: the platform's error, no line.
  std::ofstream(root / "file").put('x');
  // Drops the previous info line, so the check below sees only what the failing run writes.
  err.clear();
  EXPECT_FALSE(run_skill((root / "file").string(), env({}), plain_palette(), err).ok());
  EXPECT_EQ(err, "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace ko
