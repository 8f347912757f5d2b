// Helpers for the tests that talk to real peers: child processes, and the
// Debian mailbox server run on a free loopback port.
#ifndef WORMHOLE_TEST_PROCESSES_H_
#define WORMHOLE_TEST_PROCESSES_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wormhole/config.h"

namespace wormhole::testing {

// A child process; killed and reaped by the destructor if still running.
class Process {
 public:
  // Starts `argv` in `dir` with stderr to `log_path`, and stdout to a pipe
  // (read_line) when `capture_stdout`, else to the log too. Nothing when fork
  // fails.
  static std::optional<Process> spawn(const std::vector<std::string>& argv, const std::string& dir,
                                      const std::string& log_path, bool capture_stdout);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  // One line of stdout without its newline; nothing at EOF or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The exit status, or -1 when the process had to be killed at the timeout.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  void kill();

 private:
  Process(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_;
  int out_fd_;
  std::string pending_;  // stdout read past the last line
  std::optional<int> status_;
};

// A loopback port nobody listens on at the time of the call.
int free_port();

// A mailbox server on 127.0.0.1, stopped by the destructor.
class MailboxServer {
 public:
  // Starts the server with `extra_args` and waits until it accepts
  // connections; nothing when it does not come up in time.
  static std::optional<MailboxServer> start(const std::vector<std::string>& extra_args = {});
  // The server shared by every test of this binary, started on first use.
  static MailboxServer* shared();

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Kills the server at once, as a crash would.
  void kill() { process_.kill(); }

  MailboxServer(MailboxServer&& other) noexcept
      : process_(std::move(other.process_)), port_(other.port_), dir_(std::move(other.dir_)) {
    other.dir_.clear();
  }
  ~MailboxServer();

 private:
  MailboxServer(Process process, int port, std::string dir)
      : process_(std::move(process)), port_(port), dir_(std::move(dir)) {}
  Process process_;
  int port_;
  std::string dir_;
};

// A fresh temporary directory, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string make_temp_dir();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Settings for a test side: short server waits, and a peer wait bound so a
// failing peer never hangs the test.
inline AppConfig test_config(const std::string& url, const std::string& app_id) {
  using namespace std::chrono_literals;
  AppConfig c;
  c.app_id = app_id;
  c.rendezvous_url = url;
  c.app_version = {{"v", 1}};
  c.server_timeout = 10s;
  c.peer_timeout = 30s;
  return c;
}

}  // namespace wormhole::testing

#endif  // WORMHOLE_TEST_PROCESSES_H_
