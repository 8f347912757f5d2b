// Sandbox: one temporary world for end-to-end runs of the real ko binary.
//
// Layout under the sandbox root (shown as "$ROOT" in expectations):
//
//   $ROOT/home/          HOME; the data directory is home/.local/share/ko
//   $ROOT/work/          the default working directory of a run
//   $ROOT/tmp/           TMPDIR, where the editor's file lives while it runs
//
// Every run gets a small fixed environment: HOME, TMPDIR, PATH, NO_COLOR=1
// and the sanitizer settings of the test process; nothing else leaks in.
//
// Task names. Outputs hold ULIDs and short ids that change from run to
// run, so tests name tasks by one upper-case letter X and write
//   <X>          for the task's full id
//   ko-XXXXXXX   for its short id (the letter seven times)
//   XXXXXXX      for the bare seven-character suffix, xxxxxxx lower-cased
// in arguments, standard input and expectations alike. A name is bound to
// its id by the step that creates the task, or, when it is first used
// unbound, to the fixed id "01JE2E0000000000000" + XXXXXXX, whose short id
// is then literally ko-XXXXXXX (imports use these). In outputs, other
// ULIDs print as <ULID> and timestamps as <TS>.
#ifndef KO_TESTS_SRC_E2E_SANDBOX_H_
#define KO_TESTS_SRC_E2E_SANDBOX_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ko_e2e {

struct RunResult {
  std::string out;  // raw standard output
  std::string err;  // raw standard error
  int status = -1;  // exit status; -1 when the process did not exit normally
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;

  // Runs ko with `args` in `cwd` (relative to the root, created when
  // missing). `env` entries "K=V" set a variable, "K" removes one. `stdin`
  // present: standard input is a pipe that carries that text, else /dev/null.
  RunResult run(const std::vector<std::string>& args, const std::string& cwd = "work",
                const std::vector<std::string>& env = {},
                const std::optional<std::string>& stdin_text = std::nullopt);

  // Replaces the placeholders of the header ("$ROOT", <X>, ko-XXXXXXX,
  // XXXXXXX, xxxxxxx) by real paths and ids, binding unbound names to their
  // fixed ids.
  std::string expand(const std::string& text);

  // The inverse for outputs: the root path, known ids, other ULIDs and
  // timestamps become placeholders. A ULID ending in the suffix of a task
  // known only by its short id binds that task's full id.
  std::string normalize(const std::string& text);

  // Binds `name` to a full id, or to a short id only ("ko-" + 7).
  void bind_full(char name, const std::string& id);
  void bind_short(char name, const std::string& suffix);
  // The full id of `name` (binding the fixed id when unbound).
  std::string full_id(char name);
  static std::string fixed_id(char name);

  // Number of files below every project's changes/ and staging directories.
  int change_file_count() const;
  // Every path below HOME with its size and modification time, for checking
  // that a run touched nothing (lock files left out).
  std::map<std::string, std::string> home_snapshot() const;
  // Paths of files left in TMPDIR.
  std::vector<std::string> tmp_leftovers() const;

  // Writes a file (parents created), relative to the root.
  void write_file(const std::string& rel, const std::string& content);
  std::optional<std::string> read_file(const std::string& rel) const;

 private:
  struct Ids {
    std::string full;    // empty while only the short id is known
    std::string suffix;  // last seven characters
  };
  std::filesystem::path root_;
  std::string root_text_;
  std::map<char, Ids> ids_;
};

}  // namespace ko_e2e

#endif  // KO_TESTS_SRC_E2E_SANDBOX_H_
