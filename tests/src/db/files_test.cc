/*
 * Exercises atomic writing, whole-file reading and tree removal on real files under a temporary
 * directory. Each test brings about the actual condition, such as a size limit, a FIFO or a
 * dangling link, and then checks the contents, the exact error text and what is left on disk. The
 * numbered error texts are those of Linux.
 */
#include "src/db/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

// Counts one level only, without going into subdirectories.
int count_entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteAtomicTest, CreatesReplacesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // Neither a nor b exists yet, so the first write also has to create the parents.
  fs::path target = tmp.path() / "a" / "b" / "base.kelp";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  EXPECT_EQ(read_test_file(target), "first");
  ASSERT_TRUE(write_atomic(target, std::string("x\0y", 3)).ok());
  EXPECT_EQ(read_test_file(target), std::string("x\0y", 3));
  ASSERT_TRUE(write_atomic(target, "").ok());
  EXPECT_EQ(read_test_file(target), "");
  // Three writes, one entry: each temporary file was renamed onto the target and none was left
  // over.
  EXPECT_EQ(count_entries(target.parent_path()), 1);
}

TEST(WriteAtomicTest, Errors) {
  TempDir tmp;
  auto root = write_atomic("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "cannot atomically write root path '/'");

  // The target is a directory: the rename fails, the temp file stays.
  fs::create_directories(tmp.path() / "dir" / "inner");
  // The chain has two parts, the step that failed and the system error beneath it.
  auto onto_dir = write_atomic(tmp.path() / "dir", "x");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_TRUE(onto_dir.error().message().starts_with("failed to atomically rename '"));
  EXPECT_EQ(onto_dir.error().chain().size(), 2u);

  // A parent that cannot be created is named.
  write_test_file(tmp.path() / "file", "x");
  // A regular file stands where the parent directory should be, so the failure comes before a
  // temporary file is opened.
  auto under_file = write_atomic(tmp.path() / "file" / "child", "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().chain(),
            (std::vector<std::string>{
                "failed to create directory '" + (tmp.path() / "file").string() + "'",
                "Not a directory (os error 20)"}));

  // A write that fails (a full disk; here the file size limit) names the
  // temporary file, which stays behind.
  {
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 20 bytes
    // written below go past it.
    small.rlim_cur = 4;
    // By default this signal ends the process. Ignored, it lets the write return an error that can
    // be checked.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto too_big = write_atomic(tmp.path() / "big", "more than four bytes");
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler apply to the whole process, so both are put back before the result is
    // asserted on; a failing ASSERT returns at once and would leave them changed for later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(too_big.ok());
    const std::vector<std::string>& chain = too_big.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(
        chain[0].starts_with("failed to write temp file '" + (tmp.path() / "big.").string()))
        << chain[0];
    // The name begins with the target's and ends in .tmp; what lies between is left open.
    EXPECT_TRUE(chain[0].ends_with(".tmp'")) << chain[0];
    EXPECT_EQ(chain[1], "File too large (os error 27)");
    // A failed write must not show up under the target's name.
    EXPECT_FALSE(fs::exists(tmp.path() / "big"));
  }

  // Root is not held back by permission bits, so the open would succeed there.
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
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it. read_file
  // returns it unchanged; only read_text_file refuses.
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

TEST(ReadFileTest, BytesMatchText) {
  TempDir tmp;
  std::string varied(200 * 1024, '\0');
  // Without the second term the pattern would repeat every 256 bytes and all 64 KiB blocks would
  // look alike. With it, byte 0 is 0 and byte 65536 is 5, so a block read twice or out of place
  // shows up.
  for (size_t i = 0; i < varied.size(); ++i)
    varied[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"small with a nul", std::string("a\0b\xff", 4)},
      {"one read buffer exactly", varied.substr(0, 64 * 1024)},
      {"one byte past a read buffer", varied.substr(0, 64 * 1024 + 1)},
      {"200 KiB", varied},
  };
  for (const auto& c : cases) {
    fs::path p = tmp.path() / "f";
    write_test_file(p, c.content);
    auto bytes = read_file_bytes(p);
    ASSERT_TRUE(bytes.ok()) << c.name;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content) << c.name;
    EXPECT_EQ(*read_file(p), c.content) << c.name;
  }
  // A file whose size fstat does not tell is read to its end all the same.
  auto proc = read_file_bytes("/proc/self/cmdline");
  ASSERT_TRUE(proc.ok());
  EXPECT_FALSE(proc->empty());
  // The command line stays the same while the test runs, so the two reads can be compared.
  EXPECT_EQ(std::string(proc->begin(), proc->end()), *read_file("/proc/self/cmdline"));
}

TEST(ReadFileTest, BytesErrorsAreThePlatformErrors) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "dir");
  // Neither is waited on nor read without end.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0644), 0);
  // The link is followed before the type is checked, so the device behind it is what gets refused.
  fs::create_symlink("/dev/zero", tmp.path() / "zero");
  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {tmp.path() / "missing", "No such file or directory (os error 2)"},
      {tmp.path() / "dir", "Is a directory (os error 21)"},
      {tmp.path() / "fifo", "not a regular file"},
      {tmp.path() / "zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto bytes = read_file_bytes(c.path);
    auto text = read_file(c.path);
    ASSERT_FALSE(bytes.ok()) << c.path;
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(bytes.error().message(), c.error);
    // Both readers must report the same causes, not just the same outer message.
    EXPECT_EQ(bytes.error().chain(), text.error().chain());
  }
}

TEST(RemoveTreeTest, NeverFollowsLinks) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_test_file(outside / "keep.txt", "keep");
  fs::path victim = tmp.path() / "data" / "projects" / "app";
  write_test_file(victim / "base.kelp", "b");
  write_test_file(victim / "changes" / "deep" / "er" / "x.kelp", "c");
  // One link to a directory, one to a file deeper down and one to nothing. Following the first
  // would delete keep.txt.
  fs::create_directory_symlink(outside, victim / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", victim / "changes" / "link-to-file");
  fs::create_symlink(tmp.path() / "nowhere", victim / "dangling");

  ASSERT_TRUE(remove_tree(victim).ok());
  // symlink_status looks at the entry itself; a plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(read_test_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "projects"));

  // The tree root itself a link: only the link goes.
  fs::create_directory_symlink(outside, tmp.path() / "data" / "projects" / "linked");
  ASSERT_TRUE(remove_tree(tmp.path() / "data" / "projects" / "linked").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "data" / "projects" / "linked")));
  EXPECT_EQ(read_test_file(outside / "keep.txt"), "keep");

  // A root that does not exist is reported as an error and not as a removal with nothing to do.
  auto missing = remove_tree(tmp.path() / "missing");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace ko
