#include "src/db/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

int count_entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteAtomicTest, CreatesReplacesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "a" / "b" / "base.kelp";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  EXPECT_EQ(read_test_file(target), "first");
  ASSERT_TRUE(write_atomic(target, std::string("x\0y", 3)).ok());
  EXPECT_EQ(read_test_file(target), std::string("x\0y", 3));
  ASSERT_TRUE(write_atomic(target, "").ok());
  EXPECT_EQ(read_test_file(target), "");
  EXPECT_EQ(count_entries(target.parent_path()), 1);
}

TEST(WriteAtomicTest, Errors) {
  TempDir tmp;
  auto root = write_atomic("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "cannot atomically write root path '/'");

  // The target is a directory: the rename fails, the temp file stays.
  fs::create_directories(tmp.path() / "dir" / "inner");
  auto onto_dir = write_atomic(tmp.path() / "dir", "x");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_TRUE(onto_dir.error().message().starts_with("failed to atomically rename '"));
  EXPECT_EQ(onto_dir.error().chain().size(), 2u);

  // A parent that cannot be created is a bare platform error.
  write_test_file(tmp.path() / "file", "x");
  auto under_file = write_atomic(tmp.path() / "file" / "child", "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().chain().size(), 1u);

  if (::geteuid() != 0) {
    fs::create_directories(tmp.path() / "ro");
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = write_atomic(tmp.path() / "ro" / "f", "x");
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(ro.error().message().starts_with("failed to open temp file '" +
                                                 (tmp.path() / "ro" / "f.").string()));
    EXPECT_TRUE(ro.error().message().ends_with(".tmp'"));
    fs::permissions(tmp.path() / "ro", fs::perms::owner_all);
  }
}

TEST(ReadFileTest, TextMustBeUtf8) {
  TempDir tmp;
  write_test_file(tmp.path() / "ok", "caf\xC3\xA9");
  write_test_file(tmp.path() / "bad", "caf\xE9");
  EXPECT_EQ(*read_text_file(tmp.path() / "ok"), "caf\xC3\xA9");
  EXPECT_EQ(*read_file(tmp.path() / "bad"), "caf\xE9");
  auto bad = read_text_file(tmp.path() / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  auto missing = read_file(tmp.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(RemoveTreeTest, NeverFollowsLinks) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_test_file(outside / "keep.txt", "keep");
  fs::path victim = tmp.path() / "data" / "projects" / "app";
  write_test_file(victim / "base.kelp", "b");
  write_test_file(victim / "changes" / "deep" / "er" / "x.kelp", "c");
  fs::create_directory_symlink(outside, victim / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", victim / "changes" / "link-to-file");
  fs::create_symlink(tmp.path() / "nowhere", victim / "dangling");

  ASSERT_TRUE(remove_tree(victim).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(read_test_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "projects"));

  // The tree root itself a link: only the link goes.
  fs::create_directory_symlink(outside, tmp.path() / "data" / "projects" / "linked");
  ASSERT_TRUE(remove_tree(tmp.path() / "data" / "projects" / "linked").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "data" / "projects" / "linked")));
  EXPECT_EQ(read_test_file(outside / "keep.txt"), "keep");

  auto missing = remove_tree(tmp.path() / "missing");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace ko
