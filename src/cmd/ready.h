// `ko ready`: the open tasks that no open task blocks, in the list order.
// A blocker holds a task back only while it names a live task that is not
// closed; a closed, deleted or missing blocker does not. Tasks in progress
// are never ready.
//
// Text form, a borderless table:
//
//   ID          PRIORITY  EFFORT  TITLE
//   ko-AAAAAAA  high      low     first
//
// JSON form: one array of Task::serialize objects; "[]" when empty.
#ifndef KO_CMD_READY_H_
#define KO_CMD_READY_H_

#include <string>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/table.h"

namespace ko {

// The ready tasks of `live` (the live tasks ordered by id, as loaded), in
// the list order. Each blocker is looked up in `live` by binary search, so
// the cost is O(blockers · log tasks).
std::vector<Task> ready_tasks(std::vector<Task> live);

// Appends the ready table, its lines at most `width` columns (table.h), or
// with `json` the array and a newline.
void format_ready_tasks(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                        size_t width = kOffTerminalTableWidth);

// Errors: those of opening and loading.
AppResult<void> cmd_ready(const ProjectOpener& open, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_READY_H_
