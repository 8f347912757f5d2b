// `ko doctor [--fix]`: checks the links between the tasks of a project.
// Merged change files from several machines can hold links no single
// command would make: a parent or blocker naming a missing task, a
// tombstoned parent, a loop of blockers or of parents.
//
// Findings, in this order, each with the repair that removes it:
//   1. dangling parents (live tasks, list order)         ClearParent
//   2. dangling blockers (live tasks, their blocker order) RemoveBlocker
//   3. blocker cycles, one per pass of a sorted depth-first search; each
//      pass breaks the edge whose blocker id is smallest  RemoveBlocker
//      (only when every task on the cycle is live and not closed: active)
//   4. parent cycles, walking parent chains in list order ClearParent of
//      the smallest id on the cycle
//   5. tasks whose records do not read (by key), the faults in the detail:
//      a bad or missing status, priority, effort, description or type is
//      set to its default ("open", "medium", "medium", "", "task"), a parent
//      that is no id cleared, a blocker or log entry that does not read
//      removed: SetText / RemoveEntry; a task missing its title or a time,
//      or not a map, or under a key that is no id, is removed: RemoveTask.
//      Links to such a task are not dangling: the task may come back.
//   6. change files holding changes that wait for changes the project
//      lacks, one finding per file ("'<path>' holds changes that wait for
//      changes this project does not have"): set aside (moved into the
//      project's changes.set-aside/, never deleted), after what else they
//      held is saved as a change of its own. When the files are not known,
//      one finding "N change(s) wait ...", which nothing repairs.
// Cycle details list the ids as "ko-A → ko-B → ko-A". A fixed finding's
// detail ends in what was done ("; status set to 'open'", "; removed the
// task: title has no default", "; set aside as '<path>'").
//
// JSON report (declared key order):
//   {"findings":[{"kind":"dangling_parent","task":"ko-XXXXXXX","detail":"..",
//     "active":true,"fixed":false},...],
//    "summary":{"dangling_parents":N,"dangling_blockers":N,
//     "blocker_cycles":N,"parent_cycles":N,"unreadable_tasks":N,
//     "waiting_changes":N,"total":N,"fixed":N}}
//   "unreadable_tasks" and "waiting_changes" only when not 0, so the report
//   of a project without such findings keeps its form.
// Text report, on standard error:
//   {green}info:{reset} no issues found
// or one line per finding (": <task>" left out when it names none)
//   {yellow}issue:{reset} <label>: <task> — <detail>
//   {green}fixed:{reset} <label>: <task> — <detail>
// then an empty line and "N issue(s) found. Run with --fix to repair." (or
// "N issue(s) found." when --fix would repair none of them) or, with --fix,
// "N issue(s) found, M fixed". Task and detail are escaped for the terminal.
#ifndef KO_CMD_DOCTOR_H_
#define KO_CMD_DOCTOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/db/task_repair.h"
#include "src/db/unreadable_task.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

enum class FindingKind : uint8_t {
  DanglingParent,
  DanglingBlocker,
  BlockerCycle,
  ParentCycle,
  WaitingChanges,
  UnreadableTask,
};

// "dangling_parent", "dangling_blocker", "blocker_cycle", "parent_cycle",
// "waiting_changes", "unreadable_task".
std::string_view json_name(FindingKind kind);

struct DoctorFinding {
  FindingKind kind = FindingKind::DanglingParent;
  std::string task;    // short form of the task the finding is attached to, or ""
  std::string detail;  // what is wrong, one line
  bool active = true;  // repairable; false for a cycle through a closed or tombstoned task
  bool fixed = false;

  // "dangling parent", "dangling blocker", "blocker cycle (active)" /
  // "blocker cycle (inert)", "parent cycle", "waiting changes",
  // "unreadable task".
  std::string_view label() const;
  void serialize(std::string& out) const;
  bool operator==(const DoctorFinding&) const = default;
};

struct DoctorSummary {
  uint64_t dangling_parents = 0;
  uint64_t dangling_blockers = 0;
  uint64_t blocker_cycles = 0;
  uint64_t parent_cycles = 0;
  uint64_t unreadable_tasks = 0;
  uint64_t waiting_changes = 0;  // findings of waiting change files
  uint64_t total = 0;
  uint64_t fixed = 0;

  static DoctorSummary count(const std::vector<DoctorFinding>& findings);
  void serialize(std::string& out) const;
  bool operator==(const DoctorSummary&) const = default;
};

struct DoctorReport {
  std::vector<DoctorFinding> findings;
  DoctorSummary summary;

  // Appends the compact JSON drawn above (no newline).
  void serialize(std::string& out) const;
};

struct DoctorAnalysis {
  std::vector<DoctorFinding> findings;
  std::vector<TaskRepair> repairs;
};

// "ko-" and the last seven characters of `id`, or "ko-" and all of an id
// shorter than eight characters.
std::string short_ref(std::string_view id);

// Task id -> its blocker ids that name tasks of the list (tombstones too).
// Ordered, so the searches over it are the same from run to run.
using BlockerGraph = std::map<std::string, std::set<std::string>>;

// Depth-first search from `start` over `graph` in ascending id order,
// marking `visited`; returns the first cycle met as c0..ck with ck == c0,
// or an empty list. Uses its own stack, so a long chain cannot overflow the
// call stack.
std::vector<std::string> find_blocker_cycle(const std::string& start, const BlockerGraph& graph,
                                            std::unordered_set<std::string>& visited);

// Task id -> parent id, for every task whose parent names a task of `known`.
std::unordered_map<std::string, std::string> build_parent_map(
    const std::vector<Task>& tasks, const std::unordered_set<std::string>& known);

// The findings and repairs of every task of the project, tombstones
// included, ordered by id. `also_known`: ids of tasks that exist but do not
// read, which links may name without dangling. Error: "invalid task id '{}'"
// for a cycle id that is not a ULID (the store delivers none).
AppResult<DoctorAnalysis> collect_doctor_findings(
    const std::vector<Task>& all_tasks, const std::unordered_set<std::string>& also_known = {});

// The repairs of one task that does not read, and what they do, as the
// fixed finding says it ("status set to 'open'", "removed the task: title
// has no default").
struct UnreadableRepair {
  std::vector<TaskRepair> repairs;
  std::string done;
};
UnreadableRepair unreadable_task_repair(const UnreadableTask& task);

// Appends the text report drawn above.
void print_doctor_report(const DoctorReport& report, bool fix, const Palette& p, std::string& out);

// Applies the repairs, in order, as one change.
using RepairTasksFn = std::function<AppResult<void>(const std::vector<TaskRepair>&)>;

// The finding for `count` changes that wait for missing ones; none for 0.
std::optional<DoctorFinding> waiting_changes_finding(uint64_t count);

// Moves the waiting change files aside; returns where each went.
using SetAsideFn = std::function<AppResult<std::vector<std::string>>()>;

// What the doctor looks at.
struct DoctorInput {
  std::vector<Task> tasks;                 // every task that reads, tombstones included
  std::vector<UnreadableTask> unreadable;  // those that do not
  uint64_t waiting_changes = 0;            // changes that wait for missing ones
  std::vector<std::string> waiting_files;  // the change files holding them
};

// The command once the input is gathered: analyses, repairs with `fix`
// when there is anything to repair (all task repairs through `repair` in one
// call, then the waiting files through `set_aside`; an error of either is
// returned and nothing printed), then appends the JSON line to `out` or the
// text report to `err`.
AppResult<void> run_doctor(const DoctorInput& input, bool fix, bool json,
                           const RepairTasksFn& repair, const SetAsideFn& set_aside,
                           const Palette& err_palette, std::string& out, std::string& err);
// The same over tasks that all read and a count of waiting changes whose
// files are not known.
AppResult<void> run_doctor(const std::vector<Task>& all_tasks, uint64_t waiting_changes, bool fix,
                           bool json, const RepairTasksFn& repair, const Palette& err_palette,
                           std::string& out, std::string& err);

// The handler: opens the project, loads every task (tombstones included)
// and runs run_doctor over the store's repair_task.
AppResult<void> cmd_doctor(const ProjectOpener& open, bool fix, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_DOCTOR_H_
