/*
 * Runs the ko binary in a temporary directory tree and translates between the stable names tests
 * use and the real ids and paths. Text going in, such as arguments, environment entries and
 * standard input, passes through expand; captured output is returned raw, and normalize turns it
 * back into placeholders. Both directions share one map from letter to id, which either of them
 * may fill, so a name has to be bound to a created task before its first use, or it takes its
 * fixed id. The remaining methods look at the files a run left behind.
 */
#include "tests/src/e2e/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>

extern char** environ;

namespace ko_e2e {

namespace fs = std::filesystem;

namespace {

// The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text can
// be where char is signed.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Crockford base-32 as written: digits and upper-case letters but I, L, O, U.
bool is_ulid_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "dddd-dd-ddTdd:dd:ddZ" at `i`.
bool timestamp_at(const std::string& s, size_t i) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  // sizeof counts the closing NUL, so the shape is 21 - 1 = 20 characters long; a text with fewer
  // left from `i` cannot match.
  if (i + sizeof(kShape) - 1 > s.size()) return false;
  for (size_t k = 0; k + 1 < sizeof(kShape); ++k) {
    char want = kShape[k];
    char c = s[i + k];
    if (want == 'd' ? !is_digit(c) : c != want) return false;
  }
  return true;
}

// Length of the run of letters and digits starting at `i`.
size_t run_length(const std::string& s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && is_alnum(s[i + n])) ++n;
  return n;
}

bool repeated(const std::string& s, size_t i, size_t n, char c) {
  if (i + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (s[i + k] != c) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // An empty search text is found at every position, so the loop below would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Going on behind the inserted text keeps a replacement that contains `from` from being
    // replaced again.
    pos += to.size();
  }
}

}  // namespace

Sandbox::Sandbox() {
  // mkdtemp writes the final name over the X's, so it needs a buffer of our own that can be
  // changed.
  std::string tmpl = (fs::temp_directory_path() / "ko-e2e-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  // Canonical, so it compares with the paths the program canonicalises.
  root_ = fs::canonical(fs::path(made));
  root_text_ = root_.string();
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "work");
  fs::create_directories(root_ / "tmp");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The root is empty when the constructor failed, and then there is nothing to remove. The
  // overload with an error code keeps a failed removal from throwing out of the destructor.
  if (!root_.empty()) fs::remove_all(root_, ec);
}

fs::path Sandbox::data_dir() const { return root_ / "home" / ".local" / "share" / "ko"; }

std::string Sandbox::fixed_id(char name) { return "01JE2E0000000000000" + std::string(7, name); }

void Sandbox::bind_full(char name, const std::string& id) {
  ids_[name] = Ids{id, id.size() >= 7 ? id.substr(id.size() - 7) : id};
}

// The empty full id marks the name as half known. normalize fills it in when it meets a ULID with
// this suffix; until then full_id reports a failure.
void Sandbox::bind_short(char name, const std::string& suffix) { ids_[name] = Ids{"", suffix}; }

std::string Sandbox::full_id(char name) {
  auto it = ids_.find(name);
  if (it == ids_.end()) {
    if (!is_ulid_char(name) || !std::isupper(static_cast<unsigned char>(name))) {
      ADD_FAILURE() << "task name '" << name << "' cannot form a fixed id";
    }
    // The binding is made even after the failure above, so the test goes on and reports further
    // mismatches.
    bind_full(name, fixed_id(name));
    it = ids_.find(name);
  }
  if (it->second.full.empty()) {
    ADD_FAILURE() << "only the short id of task " << name << " is known";
    return std::string("<") + name + ">";
  }
  return it->second.full;
}

// Walks the text once and tries the placeholders at each position. Looking up an unbound letter
// binds it to its fixed id as a side effect, so the order of calls decides which id a name gets.
std::string Sandbox::expand(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A stretch that no placeholder can start in is copied in one append: the
    // sanitized tests feed texts of many megabytes through here.
    size_t plain = i;
    while (plain < text.size() && text[plain] != '$' && text[plain] != '<' &&
           !is_alnum(text[plain]))
      ++plain;
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    char c = text[i];
    if (text.compare(i, 5, "$ROOT") == 0) {
      out += root_text_;
      i += 5;
      continue;
    }
    if (c == '<' && i + 2 < text.size() && std::isupper(static_cast<unsigned char>(text[i + 1])) &&
        text[i + 2] == '>') {
      out += full_id(text[i + 1]);
      i += 3;
      continue;
    }
    // Only a whole word of exactly seven equal letters is a name. AAAAAAA is replaced, while eight
    // A's or xAAAAAAA stay as they are. Seven equal digits pass this test too but fall through
    // both cases below and are copied.
    const bool word_start = i == 0 || !is_alnum(text[i - 1]);
    if (word_start && is_alnum(c) && run_length(text, i) == 7 && repeated(text, i, 7, c)) {
      if (std::isupper(static_cast<unsigned char>(c))) {
        if (!ids_.contains(c)) full_id(c);  // binds an unused name to its fixed id
        out += ids_[c].suffix;
        i += 7;
        continue;
      }
      if (std::islower(static_cast<unsigned char>(c))) {
        char name = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!ids_.contains(name)) full_id(name);
        out += lower(ids_[name].suffix);
        i += 7;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Replaces the root first, then scans for timestamps, full ids and short ids in that order. It
// also learns: a ULID that ends in the suffix of a half-known task completes that task's binding
// for later calls.
std::string Sandbox::normalize(const std::string& raw) {
  std::string text = raw;
  replace_all(text, root_text_, "$ROOT");
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // This has to come before the word handling, which would copy the leading year as a plain run
    // and lose the match.
    if (timestamp_at(text, i)) {
      out += "<TS>";
      i += 20;
      continue;
    }
    const bool word_start = i == 0 || !is_alnum(text[i - 1]);
    // Zero inside a word, so an id is recognised only where a whole run of letters and digits
    // begins and has the exact length.
    const size_t n = word_start ? run_length(text, i) : 0;
    if (n == 26) {
      std::string token = text.substr(i, 26);
      bool ulid = true;
      for (char c : token) ulid = ulid && is_ulid_char(c);
      if (ulid) {
        std::string replacement = "<ULID>";
        for (auto& [name, ids] : ids_) {
          if (ids.full == token || (ids.full.empty() && token.ends_with(ids.suffix))) {
            if (ids.full.empty()) ids.full = token;
            replacement = std::string("<") + name + ">";
            break;
          }
        }
        out += replacement;
        i += 26;
        continue;
      }
    }
    // The prefix is looked for in the output built so far, where it has just been copied. A bare
    // suffix without ko- stays as it is, and so does one that belongs to no known task.
    if (n == 7 && out.ends_with("ko-")) {
      std::string token = text.substr(i, 7);
      bool known = false;
      for (const auto& [name, ids] : ids_) {
        if (ids.suffix == token) {
          out += std::string(7, name);
          known = true;
          break;
        }
      }
      if (known) {
        i += 7;
        continue;
      }
    }
    if (n > 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env,
                       const std::optional<std::string>& stdin_text) {
  RunResult r;
  fs::path dir = root_ / cwd;
  std::error_code ec;
  fs::create_directories(dir, ec);

  std::vector<std::string> env_s;
  const char* path = ::getenv("PATH");
  env_s.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  env_s.push_back("HOME=" + (root_ / "home").string());
  env_s.push_back("TMPDIR=" + (root_ / "tmp").string());
  env_s.push_back("NO_COLOR=1");
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("ASAN_") || kv.starts_with("UBSAN_") || kv.starts_with("LSAN_")) {
      env_s.push_back(kv);
    }
  }
  for (const std::string& raw : env) {
    std::string kv = expand(raw);
    // Without an equals sign find gives npos and the key is the whole entry. Any earlier value is
    // then dropped below and no new one is added, which removes the variable.
    std::string key = kv.substr(0, kv.find('='));
    std::erase_if(
        env_s, [&](const std::string& x) { return x.compare(0, key.size() + 1, key + "=") == 0; });
    if (kv.find('=') != std::string::npos) env_s.push_back(kv);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env_s, so that vector must not change again before the
  // spawn. The same holds for argv and argv_s.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {KO_EXE};
  for (const auto& a : args) argv_s.push_back(expand(a));
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard input comes through a pipe the loop below fills, so a large
  // text needs no room on disk (a short write there would hand ko a cut
  // stream and fail the test on a full disk for the wrong reason).
  const std::string input = stdin_text ? expand(*stdin_text) : std::string();
  // Close-on-exec keeps the spare pipe ends out of ko. If it inherited the write end of its own
  // input, it would wait for an end of file that cannot come. The copies made by dup2 on 0, 1 and
  // 2 do not carry the flag.
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if ((stdin_text && pipe2(in_pipe, O_CLOEXEC) != 0) || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  // A write to a ko that stopped reading must fail with EPIPE here, not
  // end the test process; ko itself gets the default back.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the default has to be asked for here.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string dir_text = dir.string();
  posix_spawn_file_actions_addchdir_np(&fa, dir_text.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends. While it held a write end of an output pipe, the loop
  // below would not see end of file on it.
  if (stdin_text) close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv_s[0] << ": " << std::strerror(rc);
    if (stdin_text) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  // fds[0] and fds[1] drain ko's output, fds[2] feeds its input.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {-1, POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  size_t written = 0;
  if (stdin_text) {
    // With nothing to send, closing at once gives ko its end of file, and poll has only the two
    // outputs to watch.
    if (input.empty()) {
      close(in_pipe[1]);
    } else {
      // A blocking write of a large text could stop here while ko itself is stuck on a full output
      // pipe, and neither side would move. Non-blocking writes send what fits and return to
      // draining.
      fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
      fds[2].fd = in_pipe[1];
      ++open_fds;
    }
  }
  while (open_fds > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, a hang-up included, so data still in the pipe is collected
      // before the read that returns 0 closes it. poll skips entries whose descriptor is -1.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[8192];
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      } else {
        sinks[k]->append(buf, static_cast<size_t>(got));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put = write(fds[2].fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Done, or ko closed its input (EPIPE): either way the feeding ends.
      if (written == input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A process ended by a signal leaves the status at -1.
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

// Counts regular files in changes and in changes.compacting.* of each project, so changes that
// have been moved to such a directory still count. Without a projects directory the answer is 0.
int Sandbox::change_file_count() const {
  int n = 0;
  std::error_code ec;
  fs::path projects = data_dir() / "projects";
  if (!fs::is_directory(projects, ec)) return 0;
  for (const auto& project : fs::directory_iterator(projects, ec)) {
    if (!project.is_directory(ec)) continue;
    for (const auto& sub : fs::directory_iterator(project.path(), ec)) {
      std::string name = sub.path().filename().string();
      if (!sub.is_directory(ec) ||
          (name != "changes" && !name.starts_with("changes.compacting."))) {
        continue;
      }
      for (const auto& f : fs::directory_iterator(sub.path(), ec)) {
        if (f.is_regular_file(ec)) ++n;
      }
    }
  }
  return n;
}

std::map<std::string, std::string> Sandbox::home_snapshot() const {
  std::map<std::string, std::string> snap;
  std::error_code ec;
  fs::path home = root_ / "home";
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), home, ec).string();
    // Lock files are made by the first command that locks; they hold nothing.
    if (rel.ends_with(".lock")) continue;
    if (it->is_directory(ec)) {
      // Directories get no time, because making a lock file inside one would change it and make an
      // idle run look like a write.
      snap[rel] = "dir";
      continue;
    }
    auto size = it->file_size(ec);
    auto time = it->last_write_time(ec).time_since_epoch().count();
    // The time exposes a rewrite that leaves the size the same.
    snap[rel] = std::to_string(size) + "@" + std::to_string(time);
  }
  return snap;
}

std::vector<std::string> Sandbox::tmp_leftovers() const {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ / "tmp", ec)) {
    left.push_back(e.path().filename().string());
  }
  return left;
}

void Sandbox::write_file(const std::string& rel, const std::string& content) {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before a later run reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::optional<std::string> Sandbox::read_file(const std::string& rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  // A file that cannot be opened gives nullopt, an empty one an empty string.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ko_e2e
