// What the error report and the status lines tell: text from import files
// and stored documents shown escaped, never raw to the terminal; every
// operating-system error with the file or folder it concerns; a --project
// that cannot be a name refused; a writer that waits for a lock saying so.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

const std::string kData = "$ROOT/home/.local/share/ko";

TEST(MessagesE2E, OutsideTextIsEscaped) {
  Sandbox box;
  E2E_STEPS(box,
            {
                {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
                // Values of an import file, quoted in the error.
                {.args = {"import", "-"},
                 .err = "error: invalid priority '\\u{1b}[2J\\u{1b}[H'\n",
                 .status = 1,
                 .stdin_text = import_line('A', "t", R"("priority":"\u001b[2J\u001b[H")")},
                {.args = {"import", "-"},
                 .err = "error: invalid blocker id '\\u{1b}]0;pwned\\u{7}'\n",
                 .status = 1,
                 .stdin_text = import_line('A', "t", R"("blockers":["\u001b]0;pwned\u0007"])")},
                {.args = {"import", "-"},
                 .err = "error: invalid task id '\\u{9b}2J'\ncaused by: invalid length\n",
                 .status = 1,
                 .stdin_text = R"({"id":"\u009b2J","title":"t","created_at":"c","updated_at":"u"})"
                               "\n"},
            });
  // A stored project name, from a bindings file written by hand.
  box.write_file("home/.local/share/ko/bindings.json",
                 box.expand("{\"bindings\":{\"$ROOT/work\":\"a\\u001b]0;pwned\\u0007\"}}"));
  E2E_STEPS(box, {{.args = {"list"},
                   .err = "error: invalid project name 'a\\u{1b}]0;pwned\\u{7}'\n",
                   .status = 1}});
}

TEST(MessagesE2E, ProjectOptionThatIsNotUtf8IsRefused) {
  Sandbox box;
  // The directory is bound to demo: the write must not land there.
  E2E_STEPS(box, {
                     {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
                     {.args = {"--project", "bad\xff", "create", "x"},
                      .err = "error: invalid project name 'bad\\xff'\n",
                      .status = 1},
                     {.args = {"list", "--project", "\xc3"},
                      .err = "error: invalid project name '\\xc3'\n",
                      .status = 1},
                 });
}

TEST(MessagesE2E, SystemErrorsNameTheirPath) {
  Sandbox box;
  box.write_file("file", "a file where HOME should be a directory\n");
  E2E_STEPS(box,
            {
                {.args = {"project", "init", "demo"},
                 .err = "error: failed to create directory '$ROOT/file/.local/share/ko/projects'\n"
                        "caused by: Not a directory (os error 20)\n",
                 .status = 1,
                 .env = {"HOME=$ROOT/file"}},
                {.args = {"list"}, .err = "error: HOME is empty\n", .status = 1, .env = {"HOME="}},
                {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
                {.args = {"import", "/nonexistent/tasks.jsonl"},
                 .err = "error: failed to open '/nonexistent/tasks.jsonl'\n"
                        "caused by: No such file or directory (os error 2)\n",
                 .status = 1},
            });
  // A full disk, as the file size limit gives it: the write names the
  // temporary file it left (tidy clears such files later).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 40;  // room for the device's counter mark, not for a change
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  run_steps(box, {{.args = {"create", "x"},
                   .err = "error: failed to write temp file '" + kData +
                          "/projects/demo/changes/<ULID>.kelp.<ULID>.tmp'\n"
                          "caused by: File too large (os error 27)\n",
                   .status = 1,
                   .changes = 1,
                   .writes = true}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
}

// Holds the lock file `path` for `hold`, from another open file, as another
// ko process would.
class HeldLock {
 public:
  HeldLock(const std::filesystem::path& path, std::chrono::milliseconds hold)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    release_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      ::close(fd_);
    });
  }
  ~HeldLock() { release_.join(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
  std::thread release_;
};

TEST(MessagesE2E, WaitingForALockIsTold) {
  Sandbox box;
  E2E_STEPS(box, {{.args = {"project", "init", "demo"}, .err = kInit, .writes = true}});
  {
    HeldLock held(box.data_dir() / "projects/demo/.project.lock", std::chrono::seconds(2));
    E2E_STEPS(
        box, {{.args = {"create", "waited"},
               .out = "created ko-AAAAAAA: waited\n",
               .err = "info: waiting for the lock on '" + kData + "/projects/demo/.project.lock'\n",
               .changes = 1,
               .bind = 'A'}});
  }
  {
    HeldLock held(box.data_dir() / ".bindings.lock", std::chrono::seconds(2));
    E2E_STEPS(box, {{.args = {"project", "bind", "demo"},
                     .out = "bound $ROOT/elsewhere -> demo\n",
                     .err = "info: waiting for the lock on '" + kData + "/.bindings.lock'\n",
                     .writes = true,
                     .cwd = "elsewhere"}});
  }
  // A lock held briefly is waited for without a word.
  {
    HeldLock held(box.data_dir() / "projects/demo/.project.lock", std::chrono::milliseconds(100));
    E2E_STEPS(box, {{.args = {"done", "ko-AAAAAAA"}, .out = "closed ko-AAAAAAA\n", .changes = 1}});
  }
}

}  // namespace
}  // namespace ko_e2e
