/*
 * Runs child processes for the tests, and a mailbox server on top of them. Spawning yields a
 * Process that owns the pid and the read end of a pipe; the first call that reaps the child caches
 * its status in status_, and from then on the pid is neither signalled nor waited for. The server
 * start takes a free port, spawns the server in a temporary directory and polls until a connection
 * succeeds. Teardown goes the other way: the child is killed and reaped before its directory is
 * removed.
 */
#include "test_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace wormhole::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<Process> Process::spawn(const std::vector<std::string>& argv, const std::string& dir,
                                      const std::string& log_path, bool capture_stdout) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Opened before chdir, so a relative log_path is resolved against the parent's directory.
    // O_APPEND lets later server attempts add to the same log.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, STDERR_FILENO);
    if (capture_stdout) {
      dup2(pipe_fds[1], STDOUT_FILENO);
    } else if (log >= 0) {
      dup2(log, STDOUT_FILENO);
    }
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    close(pipe_fds[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork. The 127
    // reaches the parent as the exit status from wait.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // The system interpreter must see only its own packages.
    unsetenv("PYTHONPATH");
    unsetenv("PYTHONHOME");
    // execv needs a null-terminated array of pointers and does not search PATH. The pointers refer
    // to the strings in argv, which stay alive until the exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held its own write end, read_line could never see EOF.
  close(pipe_fds[1]);
  return Process(pid, pipe_fds[0]);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      pending_(std::move(other.pending_)),
      status_(other.status_) {
  // With pid and descriptor at -1 the moved-from object's destructor neither kills the child nor
  // closes the pipe.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill();
    wait(5s);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered text comes first, because one read may bring several lines: after "a\nb\n" this
    // call returns "a" and the next returns "b" without touching the pipe.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, which alone decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    // At EOF, text without a final newline stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal has no exit code and is reported as -1, like a timeout.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return *status_;
    }
    if (Clock::now() >= deadline) {
      kill();
      // This wait may block, since SIGKILL cannot be caught; it reaps the child so that no zombie
      // is left.
      waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // The check above reaps an exited child, so the status must be kept here: a later waitpid for
    // the same pid would find nothing.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

void Process::kill() {
  // Once the child is reaped the system may give its pid to another process, so status_ blocks the
  // signal.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning, so another process can take the port first; MailboxServer::start retries for
  // that reason.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

namespace {

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string make_temp_dir() {
  std::string tmpl = "/tmp/wormhole_test.XXXXXX";
  // mkdtemp fills in the X characters in place. On failure the result is the shared /tmp itself,
  // which the destructors must not delete, hence their prefix checks.
  if (mkdtemp(tmpl.data()) == nullptr) return "/tmp";
  return tmpl;
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  if (path_.starts_with("/tmp/wormhole_test.")) std::filesystem::remove_all(path_, ignored);
}

MailboxServer::~MailboxServer() {
  process_.kill();
  process_.wait(std::chrono::seconds(5));
  std::error_code ignored;
  if (dir_.starts_with("/tmp/wormhole_test.")) std::filesystem::remove_all(dir_, ignored);
}

std::optional<MailboxServer> MailboxServer::start(const std::vector<std::string>& extra_args) {
  std::string dir = make_temp_dir();
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = free_port();
    if (port <= 0) continue;
    std::vector<std::string> argv = {
        WORMHOLE_TEST_PYTHON, "-m", "twisted", "wormhole-mailbox",
        "--port=tcp:" + std::to_string(port) + ":interface=127.0.0.1", "--channel-db=:memory:",
        // Checking 20 MB of hex for UTF-8 costs the server seconds and tests nothing of ours.
        "--websocket-protocol-option=utf8validateIncoming=false"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::optional<Process> p = Process::spawn(argv, dir, dir + "/server.log", false);
    if (!p) return std::nullopt;
    auto deadline = Clock::now() + 30s;
    // running() ends the wait early when the server exits. On leaving this pass, p's destructor
    // kills a server that was merely slow, before the next port is tried.
    while (Clock::now() < deadline && p->running()) {
      if (accepts_connections(port)) return MailboxServer(std::move(*p), port, dir);
      std::this_thread::sleep_for(50ms);
    }
    // Exited (the port was taken meanwhile, say) or too slow: try another port.
  }
  return std::nullopt;
}

MailboxServer* MailboxServer::shared() {
  // The static is initialised once, so a failed start is remembered too: later calls get the same
  // null and do not try again.
  static std::unique_ptr<MailboxServer> server = [] {
    std::optional<MailboxServer> s = start();
    return s ? std::make_unique<MailboxServer>(std::move(*s)) : nullptr;
  }();
  return server.get();
}

}  // namespace wormhole::testing
