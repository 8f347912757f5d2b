// `ko stats`: the live tasks counted by status, always as one JSON line
// with its keys ascending:
//
//   {"closed":N,"in_progress":N,"open":N,"total":N}
//
// Tombstones are counted nowhere.
#ifndef KO_CMD_STATS_H_
#define KO_CMD_STATS_H_

#include <string>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"

namespace ko {

// Appends the line for the live tasks `tasks`.
void format_stats(const std::vector<Task>& tasks, std::string& out);

// Errors: those of opening and loading.
AppResult<void> cmd_stats(const ProjectOpener& open, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_STATS_H_
