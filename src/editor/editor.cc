/*
 * Lets the user write a title and description in an external editor. The starting text goes into a
 * new temporary file, the editor command is taken from the environment and split into words, and
 * the program runs on that file while this process waits. The saved text is read back only after
 * an exit status of 0, then checked as UTF-8 and parsed. A failing step ends the run with its
 * error, and the file is removed on return.
 */
#include "src/editor/editor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>  // sigabbrev_np
#include <optional>
#include <utility>

#include "kelp/base/utf8.h"
#include "src/db/fs_error.h"
#include "src/db/ulid.h"
#include "src/editor/shell_words.h"
#include "src/output/escape.h"

extern char** environ;

namespace ko {

const char kCreateEditorTemplate[] =
    "\n"
    "KO: Please provide the task title on the first line, and an optional\n"
    "KO: description below. Lines starting with 'KO: ' will be ignored.\n"
    "KO: An empty message aborts.";

namespace {

// The trailing space is part of the prefix, so a line holding just "KO:" is kept as text.
constexpr std::string_view kCommentPrefix = "KO: ";
constexpr const char* kFallbackEditor = "vi";
// Attempts at a fresh file name before giving up on a directory where
// every name is taken (someone planting files there).
constexpr int kCreateAttempts = 4;

// The value of `name` when it is set to valid UTF-8.
std::optional<std::string_view> text_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!kelp::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Decoding an ill-formed sequence gives a negative value, which counts as text and stops the
// trimming.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// `s` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t begin = 0;
  while (begin < s.size()) {
    if (static_cast<unsigned char>(p[begin]) < 0x80) {
      if (!is_white_space(p[begin])) break;
      ++begin;
      continue;
    }
    // ASCII bytes skip the decoder; others are decoded in a window of at most 4 bytes, the longest
    // UTF-8 sequence.
    const int32_t window = static_cast<int32_t>(s.size() - begin < 4 ? s.size() - begin : 4);
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + begin, k, window, c);
    if (!is_white_space(c)) break;
    begin += static_cast<size_t>(k);
  }
  size_t end = s.size();
  while (end > begin) {
    if (p[end - 1] < 0x80) {
      if (!is_white_space(p[end - 1])) break;
      --end;
      continue;
    }
    // Steps back one character within the last 4 bytes. For "ab" followed by U+3000 (3 bytes), end
    // is 5, from is 1 and k starts at 4; U8_PREV moves k to 1, so end becomes 2.
    const size_t from = end - begin < 4 ? begin : end - 4;
    const int32_t len = static_cast<int32_t>(end - from);
    int32_t k = len;
    UChar32 c;
    U8_PREV(p + from, 0, k, c);
    if (!is_white_space(c)) break;
    end = from + static_cast<size_t>(k);
  }
  return s.substr(begin, end - begin);
}

std::string temp_dir() {
  const char* d = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so dir is never empty and front() below is valid.
  std::string dir = (d != nullptr && *d != '\0') ? d : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A relative directory such as "-x" would turn the path into an option.
  if (dir.front() != '/') dir.insert(0, "./");
  return dir;
}

// Removes the temporary file when the run ends, on every path.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  // A copy's destructor would remove the file while the original still needs it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A write may take only part of the data, so this loops over the rest; an interrupted call is
// repeated.
AppResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates a new file for `text` and returns its path. O_EXCL refuses an
// existing name, a planted symbolic link included.
AppResult<std::string> create_temp_file(std::string_view text) {
  const std::string dir = temp_dir();
  int err = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = dir + "/ko-edit-" + new_ulid().to_string() + ".md";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      // A taken name or an interruption is worth another attempt under a new name; for other
      // errors the loop stops and reports err.
      if (err == EEXIST || err == EINTR) continue;
      break;
    }
    AppResult<void> w = write_all(fd, text);
    // close can report a delayed write error, so it counts as a failure too; a failed write takes
    // precedence in the message.
    const int close_err = ::close(fd) == 0 ? 0 : errno;
    if (!w.ok() || close_err != 0) {
      ::unlink(path.c_str());
      AppError cause = w.ok() ? os_error(close_err) : std::move(w).error();
      return std::move(cause).context("failed to write temp file '" + path + "'");
    }
    return path;
  }
  return os_error(err).context("failed to create temp file in '" + dir + "'");
}

AppResult<std::string> read_file(const std::string& path) {
  auto failed = [&](int err) {
    return os_error(err).context("failed to read temp file '" + path + "'");
  };
  // An editor may save by renaming a new file over the old one, so the path is opened afresh.
  // O_NOFOLLOW makes this fail if the name is now a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Exit code 1 gives "exit status: 1" and death by signal 9 gives "signal: 9 (SIGKILL)"; a signal
// without an abbreviation shows its number alone.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown status " + std::to_string(status);
}

// While the editor owns the terminal, Ctrl-C and Ctrl-\ are the editor's:
// this process ignores them so that it survives to remove the temporary
// file and report. The child gets the default actions back.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction old_int_{};
  struct sigaction old_quit_{};
};

// Starts words[0] with words[1..] and `path` as arguments, with this
// process's standard streams and environment, and waits for it.
AppResult<void> run_editor(const std::vector<std::string>& words, const std::string& path) {
  // The pointers borrow from `words` and `path`, which must stay unchanged through the spawn. The
  // two extra slots hold the path and the closing null.
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // Placed before the spawn and held until the wait ends, so the editor never runs while Ctrl-C
  // could still kill this process.
  IgnoreTerminalSignals ignore;
  pid_t pid = 0;
  // Returns the error number directly instead of setting errno.
  const int err = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return editor_failure_error(words[0], err);

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return os_error(errno).context("failed to wait for the editor");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return AppError("editor exited with status " + exit_status_text(status));
}

}  // namespace

std::string update_editor_template(std::string_view title, std::string_view description) {
  static constexpr std::string_view kComments =
      "\n\n"
      "KO: Edit the title and description above. The first line is the\n"
      "KO: title; everything after the blank line is the description.\n"
      "KO: Lines starting with 'KO: ' will be ignored. Saving an empty\n"
      "KO: message aborts the update.";
  std::string text;
  text.reserve(title.size() + description.size() + kComments.size() + 2);
  text.append(title);
  // When the message is parsed, this blank line lands at the start of the description and is
  // trimmed off again.
  text.append("\n\n");
  text.append(description);
  text.append(kComments);
  return text;
}

// An empty KO_FORCE_EDITOR is enough, since only its presence and encoding are tested.
bool editor_allowed() { return text_env("KO_FORCE_EDITOR").has_value() || ::isatty(STDIN_FILENO); }

AppResult<std::vector<std::string>> resolve_editor_command() {
  std::string_view command = kFallbackEditor;
  for (const char* name : {"KO_FORCE_EDITOR", "VISUAL", "EDITOR"}) {
    // Unset and non-UTF-8 variables are passed over, but one set to empty text still wins, and
    // then neither later variables nor the fallback are tried.
    if (auto v = text_env(name)) {
      command = *v;
      break;
    }
  }
  AppResult<std::vector<std::string>> words = split_shell_words(command);
  if (!words.ok()) {
    return AppError("could not parse editor command " + quote_escaped(command) + ": " +
                    words.error().message());
  }
  // run_editor reads words[0], so an empty list must not get through.
  if (words->empty()) {
    return AppError("editor command is empty; set $VISUAL or $EDITOR to a valid command");
  }
  return words;
}

// For example, "\n Fix \nKO: x\n\na\n\nb\n" gives the title "Fix" and the description "a\n\nb":
// blank lines inside the description survive, those around it do not.
AppResult<EditedText> parse_editor_message(std::string_view text) {
  EditedText out;
  bool have_title = false;
  // The description runs from the first kept line after the title to the
  // last; joined lines are collected, then trimmed once at the end.
  std::string description;
  bool first_description_line = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Drops the \r of a CRLF ending. On a last line without a newline it stays here, and the later
    // trimming removes it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Tested on the untrimmed line, so an indented "KO: " is kept as text.
    if (line.substr(0, kCommentPrefix.size()) == kCommentPrefix) continue;
    if (!have_title) {
      std::string_view t = trim_white_space(line);
      if (t.empty()) continue;
      out.title.assign(t);
      have_title = true;
      continue;
    }
    if (!first_description_line) description.push_back('\n');
    description.append(line);
    first_description_line = false;
  }
  // Reached when every line was blank or a comment; a title without a description is accepted.
  if (!have_title) return AppError("editor returned an empty message; task creation aborted");
  out.description.assign(trim_white_space(description));
  return out;
}

AppError editor_failure_error(std::string_view program, int err) {
  return AppError("failed to launch editor " + quote_escaped(program) + ": " +
                  os_error(err).message());
}

AppResult<EditedText> edit_in_editor(std::string_view initial_text) {
  AppResult<std::string> path = create_temp_file(initial_text);
  if (!path.ok()) return std::move(path).error();
  // Declared before the steps that can fail, so that their early returns also remove the file.
  RemoveOnExit file(std::move(*path));

  AppResult<std::vector<std::string>> words = resolve_editor_command();
  if (!words.ok()) return std::move(words).error();
  if (words->empty()) return AppError("editor command resolved to an empty list");

  AppResult<void> ran = run_editor(*words, file.path());
  if (!ran.ok()) return std::move(ran).error();

  AppResult<std::string> text = read_file(file.path());
  if (!text.ok()) return std::move(text).error();
  if (!kelp::is_valid_utf8(*text)) return AppError("stream did not contain valid UTF-8");
  return parse_editor_message(*text);
}

}  // namespace ko
