/*
 * Checks how a directory and the environment pick a project. The fixture saves bindings for two
 * nested directories in a temporary data directory, and its tests resolve paths at, below and
 * beside them. The override is first passed in as an argument; the last test instead sets HOME and
 * KO_PROJECT and goes through select_project, which also has to find the data directory.
 */
#include "src/db/project_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/db/bindings.h"
#include "src/db/data_dir.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// Empty parts and a "." inside the path vanish, but a leading "." and a ".." stay: "/a/../b" gives
// four parts, so the split does not resolve parents.
TEST(PathComponentsTest, Cases) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* path;
    V parts;
  };
  const Case cases[] = {
      {"/", V{"/"}},
      {"/a/app", V{"/", "a", "app"}},
      {"/a//app/", V{"/", "a", "app"}},
      {"/a/./app", V{"/", "a", "app"}},
      {"/a/../b", V{"/", "a", "..", "b"}},
      {"./a", V{".", "a"}},
      {"a/b", V{"a", "b"}},
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : root_(tmp_.path() / "data") {
    for (const char* d : {"a/app/src/deep", "a/apple", "a/other", "b"}) {
      fs::create_directories(tmp_.path() / d);
    }
    BindingsFile file;
    file.bindings[(tmp_.path() / "a").string()] = "outer";
    file.bindings[(tmp_.path() / "a/app").string()] = "inner";
    // A binding matches by its text alone: this one is never looked up.
    file.bindings[(tmp_.path() / "gone").string()] = "gone";
    EXPECT_TRUE(save_bindings(root_, file).ok());
  }
  // Leaving out env means no override at all. That differs from an empty string, which is refused
  // as a project name.
  std::optional<std::string> select(const char* dir, std::optional<std::string_view> env = {}) {
    auto r = resolve_project_name(tmp_.path() / dir, root_, env);
    EXPECT_TRUE(r.ok()) << dir;
    return r.ok() ? *r : std::nullopt;
  }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(SelectionTest, NearestBoundAncestorByComponents) {
  struct Case {
    const char* dir;
    std::optional<std::string> project;
  };
  // The last case needs the path resolved before the walk up: a/app/src/../../apple is a/apple,
  // whose nearest bound ancestor is a, while the text as written passes through a/app and would
  // give "inner".
  const Case cases[] = {
      {"a/app", "inner"},   {"a/app/src/deep", "inner"},
      {"a/apple", "outer"},  // not below a/app, although its text begins so
      {"a/other", "outer"}, {"a", "outer"},
      {"b", std::nullopt},  {"a/app/src/../../apple", "outer"},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.dir), c.project) << c.dir;
}

TEST_F(SelectionTest, KoProjectWins) {
  EXPECT_EQ(select("a/app", "chosen"), "chosen");
  // Nothing else is looked at: not even whether the directory exists.
  EXPECT_EQ(resolve_project_name(tmp_.path() / "missing", root_, "chosen").value(), "chosen");
  // A bad override is an error even here, where a/app has a binding to fall back on.
  auto bad = resolve_project_name(tmp_.path() / "a/app", root_, "x/y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid project name 'x/y'");
  auto empty = resolve_project_name(tmp_.path() / "a/app", root_, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
}

TEST_F(SelectionTest, Errors) {
  auto missing = resolve_project_name(tmp_.path() / "missing", root_, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to canonicalize '" + (tmp_.path() / "missing").string() + "'");
  // No bindings file: nothing matches.
  EXPECT_EQ(resolve_project_name(tmp_.path() / "a", tmp_.path() / "nodata", std::nullopt).value(),
            std::nullopt);
}

TEST_F(SelectionTest, SelectProjectReadsHomeAndKoProject) {
  // The data directory of HOME=<tmp>/h is <tmp>/h/.local/share/ko.
  fs::path home = tmp_.path() / "h";
  fs::create_directories(home / ".local/share");
  // The link makes the fixture's bindings reachable through HOME. The root reported below is the
  // path through the link, not the link's target.
  fs::create_directory_symlink(root_, home / ".local/share/ko");
  ScopedEnv h("HOME", home.string());
  {
    ScopedEnv p("KO_PROJECT", std::nullopt);
    auto sel = select_project(tmp_.path() / "a/app");
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->root, home / ".local/share/ko");
    EXPECT_EQ(sel->name, "inner");
    EXPECT_EQ(select_project(tmp_.path() / "b")->name, std::nullopt);
  }
  {
    ScopedEnv p("KO_PROJECT", "env");
    EXPECT_EQ(select_project(tmp_.path() / "b")->name, "env");
  }
  {
    ScopedEnv p("KO_PROJECT", "\xFF");
    EXPECT_EQ(select_project(tmp_.path() / "b")->name, std::nullopt) << "not UTF-8: unset";
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(select_project(tmp_.path() / "b").error().message(), "HOME is not set");
}

}  // namespace
}  // namespace ko
