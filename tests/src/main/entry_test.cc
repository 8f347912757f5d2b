// The whole process: exit statuses, the streams written, the error report.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "src/main/dispatch.h"
#include "src/main/entry.h"

extern char** environ;

namespace ko {
namespace {

struct RunResult {
  // Stays -1 when the process could not be started or waited for, or was ended by a signal, so it
  // matches none of the expected statuses.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built ko with `args`; stdout and stderr are pipes, or stderr is
// `err_fd` when given (its output is then not captured).
RunResult run_ko(const std::vector<std::string>& args,
                 const std::vector<std::string>& env_extra = {}, int err_fd = -1) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd >= 0 ? err_fd : err_pipe[1], 2);
  std::vector<std::string> argv_s = {KO_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, so argv_s must be complete before this loop: growing
  // it later could move them. The same holds for envp and env_s. Both arrays must end with a null
  // pointer.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The caller's NO_COLOR and KO_PROJECT are dropped so they cannot change the results. The extra
  // entries are added after the filter, so a test can still pass its own NO_COLOR.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("NO_COLOR=", 0) == 0 || kv.rfind("KO_PROJECT=", 0) == 0) continue;
    env_s.push_back(kv);
  }
  env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  RunResult r;
  int rc = posix_spawn(&pid, KO_EXE, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write ends. While one stays open here, read never reports end of
  // file and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  EXPECT_EQ(rc, 0);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are drained together, and before waitpid. A child blocked on a full pipe would
  // never exit if the parent were waiting for it or reading only the other pipe.
  while (rc == 0 && open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Finds something to close only when the spawn or poll failed; otherwise the loop above closed
  // both.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int ws = 0;
  if (rc == 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

enum Stream { kNone, kOut, kErr };

struct ProcessCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  Stream stream;     // the one stream written
  const char* text;  // what it holds: all of it when `whole`, else a fragment
  bool whole;
};

class ProcessTest : public testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessTest, Runs) {
  const ProcessCase& c = GetParam();
  RunResult r = run_ko(c.args);
  EXPECT_EQ(r.status, c.status);
  const std::string& written = c.stream == kOut ? r.out : r.err;
  const std::string& other = c.stream == kOut ? r.err : r.out;
  if (c.whole) {
    EXPECT_EQ(written, c.text);
  } else {
    EXPECT_NE(written.find(c.text), std::string::npos) << written;
  }
  EXPECT_EQ(other, "");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "escape sequence on a pipe";
}

// Help that was asked for goes to stdout with status 0. A command line that cannot be used gives
// 2, and a command that was understood but then failed gives 1, both on stderr.
const ProcessCase kProcesses[] = {
    {"nothing", {}, 2, kErr, "Todo tracker for AI agents", false},
    {"help", {"--help"}, 0, kOut, "Todo tracker for AI agents", false},
    {"help_create", {"help", "create"}, 0, kOut, "Create a new task", false},
    {"version", {"--version"}, 0, kOut, "0.1.3", false},
    {"usage_error", {"lis"}, 2, kErr, "lis", false},
    {"dep_alone", {"dep"}, 2, kErr, "Manage dependencies / blockers", false},
    // Both fail before any project is looked up.
    {"command_error",
     {"create", "--priority", "urgent", "t"},
     1,
     kErr,
     "error: invalid priority 'urgent'\n",
     true},
    {"command_error_with_project",
     {"--project=work", "next", "--mode", "Impact"},
     1,
     kErr,
     "error: invalid mode 'Impact': expected impact or effort\n",
     true},
};

// The row names become part of the test names, where gtest accepts only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Entry, ProcessTest, testing::ValuesIn(kProcesses),
                         [](const auto& info) { return std::string(info.param.name); });

// Colour is judged per stream: stderr on a terminal is coloured, unless
// NO_COLOR is present with any value.
TEST(ProcessColourTest, ErrorLabelOnTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  const Case cases[] = {{{}, true}, {{"NO_COLOR="}, false}, {{"NO_COLOR=1"}, false}};
  for (const Case& c : cases) {
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    RunResult r = run_ko({"create", "--priority", "urgent", "t"}, c.env, slave);
    close(slave);
    EXPECT_EQ(r.status, 1);
    std::string tty;
    pollfd p{master, POLLIN, 0};
    // The child has exited by now and its output waits on the master side. One newline completes
    // the report, which has a single line here; the 200 ms limit ends the loop when nothing
    // arrives.
    while (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      tty.append(buf, static_cast<size_t>(n));
      if (tty.find('\n') != std::string::npos) break;
    }
    std::string want_label = c.coloured ? "\x1b[31merror:\x1b[0m " : "error: ";
    EXPECT_EQ(tty.rfind(want_label, 0), 0u) << tty;
    EXPECT_EQ(tty.find('\x1b') != std::string::npos, c.coloured) << tty;
  }
  close(master);
}

TEST(ErrorReportTest, OneLinePerElement) {
  struct Case {
    AppError error;
    const char* plain;
    const char* coloured;
  };
  // The last context added is printed first, after "error:", and the original message last: "disk
  // full", wrapped twice, ends up on the third line. The colour covers the label and its colon but
  // not the blank or the message.
  const Case cases[] = {
      {AppError("task 'x' not found"), "error: task 'x' not found\n",
       "\x1b[31merror:\x1b[0m task 'x' not found\n"},
      {AppError("No such file or directory").context("cannot read bindings"),
       "error: cannot read bindings\ncaused by: No such file or directory\n",
       "\x1b[31merror:\x1b[0m cannot read bindings\n\x1b[31mcaused by:\x1b[0m No such file or "
       "directory\n"},
      {AppError("disk full").context("cannot write change").context("failed to save task"),
       "error: failed to save task\ncaused by: cannot write change\ncaused by: disk full\n",
       "\x1b[31merror:\x1b[0m failed to save task\n\x1b[31mcaused by:\x1b[0m cannot write change\n"
       "\x1b[31mcaused by:\x1b[0m disk full\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_error_report(c.error, plain_palette()), c.plain);
    EXPECT_EQ(format_error_report(c.error, colour_palette()), c.coloured);
  }
}

// The stream decides: a file gets the plain report, three causes three lines.
TEST(ErrorReportTest, WrittenPlainToAFile) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The innermost message is "c", so the chain reads a, b, c from the outside in.
  write_error_report(f, AppError("c").context("b").context("a"));
  std::rewind(f);
  std::string got;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(got, "error: a\ncaused by: b\ncaused by: c\n");
}

// Running out of memory anywhere in a command is an error with status 1,
// not an uncaught exception (status 134).
TEST(RunGuardedTest, OutOfMemoryBecomesAnError) {
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  auto out_of_memory = run_guarded([]() -> AppResult<void> { throw std::bad_alloc(); });
  ASSERT_FALSE(out_of_memory.ok());
  EXPECT_EQ(format_error_report(out_of_memory.error(), plain_palette()), "error: out of memory\n");
  auto failed = run_guarded([]() -> AppResult<void> { return AppError("task 'x' not found"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "task 'x' not found");
  EXPECT_TRUE(run_guarded([]() -> AppResult<void> { return {}; }).ok());
}

TEST(DispatchTest, ProjectOptionSetsVariableBeforeRouting) {
  // Cleared first, so that finding the variable afterwards shows dispatch_command set it. It is
  // set although the command itself fails, and it is removed at the end so that later tests in
  // this process do not inherit it.
  unsetenv("KO_PROJECT");
  // An invalid mode fails before any project is looked up.
  Cli cli{false, "work", CliCommand{CliCommand::Next{"bogus", false, 5}}};
  AppResult<void> r = dispatch_command(cli);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid mode 'bogus': expected impact or effort");
  ASSERT_NE(std::getenv("KO_PROJECT"), nullptr);
  EXPECT_STREQ(std::getenv("KO_PROJECT"), "work");
  unsetenv("KO_PROJECT");
}

}  // namespace
}  // namespace ko
