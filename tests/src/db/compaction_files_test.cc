/*
 * Runs a compaction's file moves against a real temporary project: the change files are staged out
 * of changes/, then the staging directories are removed. The first test checks the state between
 * the two steps, when staged files must still be listed, and after them, when only base.kelp keeps
 * its content. The second covers a project that has nothing to stage.
 */
#include "src/db/compaction_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// Goes by name alone, so a plain file that carries the prefix is counted too.
int count_staging(const fs::path& project) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(project)) {
    if (e.path().filename().string().starts_with(kStagingPrefix)) ++n;
  }
  return n;
}

TEST(CompactionFilesTest, StageThenRemoveCountsEveryStagedFile) {
  TempDir tmp;
  fs::path project = tmp.path() / "app";
  for (const char* id :
       {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAW", "01ARZ3NDEKTSV4RRFFQ69G5FAX"}) {
    write_test_file(changes_dir(project) / (std::string(id) + ".kelp"), id);
  }
  write_test_file(changes_dir(project) / "base.kelp.01ARZ3NDEKTSV4RRFFQ69G5FAX.tmp", "stray");
  // Left over by an interrupted compaction.
  fs::path old = project / "changes.compacting.01ARZ3NDEKTSV4RRFFQ69G5FA0";
  write_test_file(old / "01ARZ3NDEKTSV4RRFFQ69G5FA1.kelp", "1");
  write_test_file(old / "01ARZ3NDEKTSV4RRFFQ69G5FA2.kelp", "2");
  write_test_file(project / "base.kelp", "base");

  ASSERT_TRUE(stage_changes(project).ok());
  EXPECT_TRUE(fs::is_empty(changes_dir(project)));
  EXPECT_EQ(count_staging(project), 2);
  // Three files staged now plus two left over; the stray .tmp is no change file and is not listed.
  EXPECT_EQ(list_delta_files(project)->size(), 5u) << "staged files are still read";

  auto count = remove_staging_dirs(project);
  ASSERT_TRUE(count.ok());
  // Counts the stray as well: 3 change files + 1 .tmp + 2 left over = 6.
  EXPECT_EQ(*count, 6u);
  EXPECT_EQ(count_staging(project), 0);
  EXPECT_TRUE(fs::is_empty(changes_dir(project)));
  EXPECT_EQ(read_test_file(project / "base.kelp"), "base");
}

TEST(CompactionFilesTest, NoChangesDirectory) {
  TempDir tmp;
  fs::path project = tmp.path() / "app";
  fs::create_directories(project);
  ASSERT_TRUE(stage_changes(project).ok());
  EXPECT_TRUE(fs::is_directory(changes_dir(project)));
  EXPECT_EQ(count_staging(project), 0);
  EXPECT_EQ(*remove_staging_dirs(project), 0u);
  // A file with a staging name is not a staging directory.
  write_test_file(project / "changes.compacting.x", "");
  EXPECT_EQ(*remove_staging_dirs(project), 0u);
  EXPECT_TRUE(fs::exists(project / "changes.compacting.x"));
  // A missing project directory is an error, whereas a missing changes/ is not.
  EXPECT_EQ(remove_staging_dirs(tmp.path() / "missing").error().message(),
            "failed to read project dir '" + (tmp.path() / "missing").string() + "'");
}

}  // namespace
}  // namespace ko
