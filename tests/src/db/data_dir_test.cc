/*
 * Checks which project names are accepted, how the data directory follows from HOME, and which
 * paths are built below a given root. The name and HOME tests walk tables of inputs and compare
 * error messages exactly, so a change of wording in the code has to be made here too. The layout
 * test compares path strings only and creates none of the directories.
 */
#include "src/db/data_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

// Every way a name reaches the store (KO_PROJECT, init, bind, delete, names
// sent by peers) goes through this one check.
TEST(ValidateProjectNameTest, Cases) {
  struct Case {
    std::string name;
    bool valid;
    const char* label;
  };
  // The two-byte rows bracket the end of the C1 controls: C2 9F (U+009F) is refused, while C2 A0
  // (U+00A0), the next code point, is accepted. The nul row passes its length, 3, because a string
  // built from the bare literal would end at the nul and become a valid "a".
  const Case cases[] = {
      {"app", true, "plain"},
      {"my app", true, "space"},
      {"v1.2", true, "inner dot"},
      {"...", true, "three dots"},
      {".hidden", true, "leading dot"},
      {"Caf\xC3\xA9", true, "non-ASCII"},
      {"C:", true, "drive-like text is one component here"},
      {"a\xC2\xA0", true, "U+00A0 is not a control"},
      {"a/b", false, "slash"},
      {"/etc", false, "absolute"},
      {"../x", false, "escapes upward"},
      {"a\\b", false, "backslash"},
      {".", false, "dot"},
      {"..", false, "dot dot"},
      {"a\tb", false, "tab"},
      {std::string("a\0b", 3), false, "nul"},
      {"a\x7F", false, "DEL"},
      {"a\xC2\x85", false, "U+0085"},
      {"a\xC2\x9F", false, "U+009F"},
      {"a\xFF", false, "not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = validate_project_name(c.name);
    // Must be an ASSERT: it ends the test on a mismatch, before error() is asked of a result that
    // is ok.
    ASSERT_EQ(r.ok(), c.valid) << c.label;
    if (!c.valid) {
      EXPECT_EQ(r.error().message(), "invalid project name '" + c.name + "'") << c.label;
    }
  }
  auto empty = validate_project_name("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
}

TEST(DataDirTest, FromHome) {
  struct Case {
    std::optional<std::string> home;
    const char* expected;  // nullptr: the error
    std::vector<std::string> error = {};
  };
  const std::vector<std::string> not_set = {"HOME is not set", "environment variable not found"};
  const Case cases[] = {
      {"/home/me", "/home/me/.local/share/ko"},
      {std::nullopt, nullptr, not_set},
      // Set but empty is told apart from unset.
      {"", nullptr, {"HOME is empty"}},
      {"/home/\xFF", nullptr, {"HOME is not set", "environment variable was not valid unicode"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOME", c.home);
    auto r = data_dir();
    if (c.expected) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->string(), c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.home.value_or("(unset)");
      // The whole chain is compared because unset and non-Unicode HOME share the outer message and
      // differ only in the cause.
      EXPECT_EQ(r.error().chain(), c.error) << c.home.value_or("(unset)");
    }
  }
}

TEST(DataDirTest, LayoutPaths) {
  std::filesystem::path root = "/d";
  auto dir = project_dir(root, "app");
  EXPECT_EQ(dir.string(), "/d/projects/app");
  EXPECT_EQ(base_snapshot_path(dir).string(), "/d/projects/app/base.kelp");
  EXPECT_EQ(changes_dir(dir).string(), "/d/projects/app/changes");
  // The id is written at its full 26 characters, so the value 1 is padded with 25 zeros.
  EXPECT_EQ(staging_dir(dir, Ulid{0, 1}).string(),
            "/d/projects/app/changes.compacting.00000000000000000000000001");
  EXPECT_EQ(bindings_path(root).string(), "/d/bindings.json");
  EXPECT_EQ(bindings_lock_path(root).string(), "/d/.bindings.lock");
  EXPECT_EQ(device_id_path(root).string(), "/d/device_id");
}

}  // namespace
}  // namespace ko
