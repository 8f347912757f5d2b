// `ko list` over a project whose base.kelp or change file has one byte
// flipped, once with its checksum left broken and once re-sealed so the
// flipped byte reaches the decoders: the command succeeds or reports an
// error (status 0 or 1), and never stops on a signal or hangs. Every flip
// runs in this process through the command's own load path; a handful also
// run as real ko processes, for their exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/reseal.h"
#include "src/cmd/list.h"
#include "src/db/project_store.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs the real ko with `args` in `dir` under HOME=`home`; the raw status.
int run_ko(const fs::path& home, const fs::path& dir, std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(KO_EXE)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KO_EXE, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Standard error goes to /dev/null while held: a flipped change file makes
// every load warn.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

class ListByteFlipTest : public ::testing::Test {
 protected:
  // A project of one task compacted into base.kelp and a second in one
  // change file, made by ko itself.
  void SetUp() override {
    home_ = tmp_.path() / "home";
    work_ = home_ / "work";
    fs::create_directories(work_);
    ASSERT_EQ(run_ko(home_, work_, {"project", "init", "flips"}), 0);
    ASSERT_EQ(run_ko(home_, work_, {"create", "first", "-l", "a"}), 0);
    ASSERT_EQ(run_ko(home_, work_, {"tidy"}), 0);
    ASSERT_EQ(run_ko(home_, work_, {"create", "second", "-p", "high"}), 0);
    fs::path project = home_ / ".local/share/ko/projects/flips";
    base_ = project / "base.kelp";
    for (const auto& e : fs::directory_iterator(project / "changes")) change_ = e.path();
    ASSERT_FALSE(change_.empty());
  }

  // `ko list` in this process; false when it reported an error.
  bool list_in_process() {
    ScopedEnv home("HOME", home_.string());
    ScopedEnv project("KO_PROJECT", "flips");
    CommandEnv env;
    return cmd_list(selected_project_opener(work_, ProjectOpenMode::Read), ListArgs{}, false, env)
        .ok();
  }

  // Flips each byte of `file` in turn (^ 0xFF), as stored and re-sealed,
  // and lists; a few of the flips also run ko, whose raw statuses
  // are returned. `file` is put back afterwards.
  std::vector<int> flip_every_byte(const fs::path& file) {
    const Bytes good = read_bytes(file);
    const size_t step = std::max<size_t>(1, good.size() / 3);
    std::vector<int> statuses;
    for (size_t i = 0; i < good.size(); ++i) {
      for (bool reseal : {false, true}) {
        Bytes bad = good;
        bad[i] ^= 0xFF;
        if (reseal) kelp::fuzz::reseal_blob(bad);
        write_bytes(file, bad);
        {
          QuietStderr quiet;
          ::alarm(30);  // a load that hangs ends the test by its signal
          (void)list_in_process();
          ::alarm(0);
        }
        if (reseal && i % step == 0) statuses.push_back(run_ko(home_, work_, {"list"}));
      }
    }
    write_bytes(file, good);
    return statuses;
  }

  TempDir tmp_;
  fs::path home_, work_, base_, change_;
};

TEST_F(ListByteFlipTest, EveryFlipListsOrFailsCleanly) {
  ASSERT_TRUE(list_in_process());
  for (const fs::path& file : {base_, change_}) {
    SCOPED_TRACE(file.filename().string());
    for (int status : flip_every_byte(file)) {
      ASSERT_TRUE(WIFEXITED(status)) << "ko stopped by signal " << WTERMSIG(status);
      EXPECT_LE(WEXITSTATUS(status), 1);
    }
  }
  EXPECT_TRUE(list_in_process());
}

}  // namespace
}  // namespace ko
