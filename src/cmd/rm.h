// `ko rm IDS... [--recursive] [--force]`: tombstones tasks. The store marks
// each removed task deleted and closed and strips the removed ids from the
// blockers of every other task, all in one change. Every reference is
// resolved and every check made before anything changes.
//
// Output on standard output:
//   text:  {green}deleted{reset} <short id>       per removed task, id order
//   JSON:  {"requested_ids":[as typed],"deleted_ids":[short ids],
//           "unblocked_ids":[short ids]}        (keys in this order)
// Standard error, unless --force: "warning: removed blockers from A, B".
#ifndef KO_CMD_RM_H_
#define KO_CMD_RM_H_

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// Adds `id` and every live descendant of it (closed ones too) to `set`. A
// deleted child and everything below it are left out; a loop of parent
// links ends at the first repeated id. Walks with its own stack, so a long
// chain cannot overflow the call stack.
void collect_descendants(const std::vector<Task>& tasks, const std::string& id,
                         std::set<std::string>& set);

// Ids, in list order, of the tasks outside `removed` (deleted or closed
// ones too) whose blockers hold an id of `removed`.
std::vector<std::string> collect_unblocked_ids(const std::vector<Task>& tasks,
                                               const std::unordered_set<std::string>& removed);

struct RmOutput {
  std::vector<std::string> requested_ids;  // as typed, repeats kept
  std::vector<std::string> deleted_ids;    // short ids, removal order
  std::vector<std::string> unblocked_ids;  // short ids, list order

  // Appends the compact JSON drawn above (no newline).
  void serialize(std::string& out) const;
};

struct RmPlan {
  std::vector<std::string> ids;            // full ids to remove, ascending
  std::unordered_set<std::string> id_set;  // the same ids
  std::vector<std::string> unblocked_ids;  // full ids, list order
};

// What removing `references` changes, from every task of the project
// (tombstones included). References name live tasks only. Errors: those of
// resolution, "task '{}' has children; use --recursive to delete subtree"
// (short id) for a task with a live child when `recursive` is off.
AppResult<RmPlan> plan_rm(const std::vector<Task>& all_tasks,
                          const std::vector<std::string>& references, bool recursive);

// The store's delete_tasks: ids in order, the same ids as a set, the time.
using DeleteTasksFn = std::function<AppResult<void>(
    const std::vector<std::string>&, const std::unordered_set<std::string>&, const std::string&)>;

// The command once every task is loaded: plans, removes through `remove`
// with `timestamp`, then appends the warning to `err` and the result to
// `out`. Nothing is appended when a step fails.
AppResult<void> run_rm(const std::vector<Task>& all_tasks,
                       const std::vector<std::string>& references, bool recursive, bool force,
                       bool json, const std::string& timestamp, const DeleteTasksFn& remove,
                       const Palette& out_palette, std::string& out, std::string& err);

// The handler: opens the project, loads every task once (tombstones
// included) and runs run_rm over the store's delete_tasks.
AppResult<void> cmd_rm(const ProjectOpener& open, const std::vector<std::string>& references,
                       bool recursive, bool force, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_RM_H_
