// Steps: the case tables of the end-to-end tests. A scenario is a list of
// steps run one after another in one sandbox; each step is one ko process
// whose normalised standard output, standard error and exit status must
// equal the expectation byte for byte (see sandbox.h for the placeholders).
//
// Beyond the streams, every step checks:
//   - the number of change files it added (`changes`; kTidied: all gone),
//   - that a step adding no change file and not marked `writes` left every
//     file under HOME as it was (a bad priority touches nothing),
//   - that no file is left in TMPDIR (the editor's file is always removed).
//
// Expectations may hold "{changes}" (the number of change files before the
// step, for tidy's count) and "{*}" (any text, for the platform's and the
// JSON reader's own wording).
#ifndef KO_TESTS_SRC_E2E_STEPS_H_
#define KO_TESTS_SRC_E2E_STEPS_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/src/e2e/sandbox.h"

namespace ko_e2e {

inline constexpr int kTidied = -1000;  // `changes` of a compaction
// What `ko project init demo` prints, and the header row of `ko list`.
inline const std::string kInit = "info: initialized project 'demo'\n";
inline const std::vector<std::string> kListHeader = {"ID", "STATUS", "PRIORITY", "EFFORT", "TITLE"};

struct Step {
  std::vector<std::string> args;
  std::string out = "";
  std::string err = "";
  int status = 0;
  int changes = 0;      // change files added
  bool writes = false;  // may write other files (bindings, snapshots, skill)
  char bind = 0;        // binds this name to the id the step printed
  std::string cwd = "work";
  std::vector<std::string> env = {};
  std::optional<std::string> stdin_text = std::nullopt;
  const char* skip = nullptr;  // known failure: the reason, with its finding
  const char* name = nullptr;  // shown in failures, for cases built in a loop
};

// Runs `steps` in order in `box`; failures name the step by its index and
// arguments. Returns the raw standard output of the last step.
std::string run_steps(Sandbox& box, const std::vector<Step>& steps);

// run_steps, then returns from the calling test when the run marked it
// skipped, so the checks after it do not fail on a scenario cut short.
#define E2E_STEPS(box, ...)                   \
  do {                                        \
    ::ko_e2e::run_steps(box, __VA_ARGS__);    \
    if (::testing::Test::IsSkipped()) return; \
  } while (0)

// True when `actual` matches `pattern`, in which "{*}" stands for any text.
bool glob_match(const std::string& pattern, const std::string& actual);

// The borderless table of list, ready, search and next: every cell padded
// with one blank on each side, each column as wide as its widest cell
// (counted in code points), every line ending in "\n"; "" for no rows.
std::string table(const std::vector<std::vector<std::string>>& rows);

// One task in the key order of its JSON record (id, title, description,
// type, priority, status, effort, parent, created_at, updated_at,
// deleted_at, labels, blockers, logs), which shows the short ids of the
// task, its parent, its blockers and its log entries. Timestamps print as
// <TS>; `raw_logs` is inserted as written (already JSON).
struct TaskJson {
  char id;
  std::string title;
  std::string description = "";
  std::string type = "task";
  std::string priority = "medium";
  std::string status = "open";
  std::string effort = "medium";
  char parent = 0;
  bool deleted = false;
  std::vector<std::string> labels = {};
  std::vector<char> blockers = {};
  std::string raw_logs = "[]";
};
std::string task_json(const TaskJson& t);
// The same task as `ko list --json` prints it: keys ascending, no logs.
std::string list_json(const TaskJson& t);

// A JSON string literal of `s` (quotes included).
std::string quoted(const std::string& s);

// The tasks of `ko export` run in `cwd`, keyed by task name (unknown ids
// under their own text), each as its JSON object.
std::map<std::string, nlohmann::json> exported_tasks(Sandbox& box, const std::string& cwd = "work");

// One import line of task `name` with the four required members (times
// derived from the name, so tasks order by name) and `extra` members
// appended as written, e.g. R"("priority":"high")".
std::string import_line(char name, const std::string& title, const std::string& extra = "");

}  // namespace ko_e2e

#endif  // KO_TESTS_SRC_E2E_STEPS_H_
