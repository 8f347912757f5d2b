// `ko dep add CHILD PARENT` (CHILD is blocked by PARENT), `dep rm CHILD
// PARENT`, `dep tree ID` (the tasks whose parent is ID). A dependency is
// stored on the blocked task, as the blocker's id in its blockers.
//
// Output on standard output:
//   add:   {green}<child>{reset} blocked by {yellow}<parent>{reset}
//          JSON: {"blocker":<parent short id>,"child":<child short id>}
//   rm:    {green}<child>{reset} no longer blocked by {yellow}<parent>{reset}
//          JSON: the same two keys as add
//   tree:  <id short form>, then "  <child short form>" per child, id order
//          JSON: {"children":[{"id":<child short id>},...],"id":<short id>}
#ifndef KO_CMD_DEP_H_
#define KO_CMD_DEP_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/cli/cli.h"
#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// True when `child` can be reached from `parent` over the blockers of
// `all_tasks` (tombstones included) once `parent` is added to `child`'s
// blockers: the new dependency would close a cycle. Breadth first, with
// its own queue.
bool dependency_would_cycle(const std::vector<Task>& all_tasks, const std::string& child,
                            const std::string& parent);

// Full ids of the tasks whose parent is `id` (any status, tombstones too),
// ascending.
std::vector<std::string> dep_tree_children(const std::vector<Task>& all_tasks, std::string_view id);

// The store's add_blocker / remove_blocker: blocked task, blocker, time.
using BlockerChangeFn =
    std::function<AppResult<void>(const std::string&, const std::string&, const std::string&)>;

struct DepStore {
  BlockerChangeFn add_blocker;
  BlockerChangeFn remove_blocker;
};

// The command once every task is loaded (tombstones included). add and
// the child of rm resolve among live tasks, the rest among all. Errors:
// resolution, "adding dependency would create a cycle", the store's.
AppResult<void> run_dep(const std::vector<Task>& all_tasks, const DepCommand& command, bool json,
                        const std::string& timestamp, const DepStore& store,
                        const Palette& out_palette, std::string& out);

// The handler: opens the project, loads every task once (tombstones
// included) and runs run_dep over the store's blocker changes.
AppResult<void> cmd_dep(const ProjectOpener& open, const DepCommand& command, bool json,
                        CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_DEP_H_
