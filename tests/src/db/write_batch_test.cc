/*
 * Checks that a WriteBatch writes files in two steps: stage puts the bytes in temporary files
 * beside the targets, and commit renames them into place in the order staged. The first test
 * follows a batch that succeeds, the second one that is refused at staging or fails midway through
 * the commit. In both, the batch is empty after commit, whatever the outcome.
 */
#include "src/db/write_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/db/delta_files.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// Sorted, because a directory iterator gives names in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteBatchTest, NothingIsSeenUnderATargetBeforeTheCommit) {
  TempDir tmp;
  fs::path changes = tmp.path() / "p" / "changes";
  const std::vector<std::string> targets = {"01KB0000000000000000000001.kelp",
                                            "01KB0000000000000000000002.kelp",
                                            "01KB0000000000000000000003.kelp"};
  // The third target exists beforehand, to show that its old content stays readable until commit
  // replaces it. The call also creates the directory.
  write_test_file(changes / targets[2], "old");
  WriteBatch batch;
  for (size_t i = 0; i < targets.size(); ++i) {
    ASSERT_TRUE(batch.stage(changes / targets[i], "bytes " + std::to_string(i)).ok());
  }
  EXPECT_EQ(batch.size(), 3u);
  // Staged: temporary files beside the targets, which readers ignore.
  EXPECT_EQ(names_in(changes).size(), 4u);
  std::vector<fs::path> listed;
  ASSERT_TRUE(collect_delta_files(changes, listed).ok());
  EXPECT_EQ(listed, std::vector<fs::path>{changes / targets[2]});
  EXPECT_EQ(read_test_file(changes / targets[2]), "old");

  ASSERT_TRUE(batch.commit().ok());
  EXPECT_TRUE(batch.empty());
  // The targets are listed in sorted order, so equality also proves that no temporary file is
  // left.
  EXPECT_EQ(names_in(changes), targets);
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(read_test_file(changes / targets[i]), "bytes " + std::to_string(i));
  }
  EXPECT_TRUE(batch.commit().ok()) << "an empty batch commits nothing";
}

TEST(WriteBatchTest, Errors) {
  TempDir tmp;
  WriteBatch batch;
  auto root = batch.stage("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "cannot atomically write root path '/'");
  write_test_file(tmp.path() / "file", "x");
  // The parent here is a regular file, so nothing can be staged under it. A refused stage adds
  // nothing to the batch.
  EXPECT_FALSE(batch.stage(tmp.path() / "file" / "child", "x").ok());
  EXPECT_TRUE(batch.empty());

  // A target that is a directory: its rename fails; the file staged
  // before it is in place, the one after it stays a temporary file.
  fs::create_directories(tmp.path() / "d" / "dir" / "inner");
  ASSERT_TRUE(batch.stage(tmp.path() / "d" / "a", "a").ok());
  ASSERT_TRUE(batch.stage(tmp.path() / "d" / "dir", "x").ok());
  ASSERT_TRUE(batch.stage(tmp.path() / "d" / "z", "z").ok());
  auto failed = batch.commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to atomically rename '"));
  // A failed commit also clears the batch, so calling it again would not retry the remaining
  // renames. Files renamed before the failure are not rolled back.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(read_test_file(tmp.path() / "d" / "a"), "a");
  EXPECT_FALSE(fs::exists(tmp.path() / "d" / "z"));
  EXPECT_EQ(names_in(tmp.path() / "d").size(), 4u);  // a, dir and two temporary files
}

}  // namespace
}  // namespace ko
