// `ko export`: every task of the project, deleted ones included, ascending
// by id, one compact JSON object per line with its members in byte order:
//   {"blockers":[..],"created_at":..,"deleted_at":..|null,"description":..,
//    "effort":..,"id":..,"labels":[..],"logs":[{"id":..,"message":..,
//    "timestamp":..}],"parent":..|null,"priority":..,"status":..,
//    "title":..,"type":..,"updated_at":..}
// Ids are full ids; `ko import` reads the lines back.
#ifndef KO_CMD_EXPORT_H_
#define KO_CMD_EXPORT_H_

#include <string>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"

namespace ko {

// Appends the line of one task, newline included. Text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes.
void append_export_line(const Task& task, std::string& out);

// Appends the lines of `all_tasks` (the load with tombstones), in order.
void run_export(const std::vector<Task>& all_tasks, std::string& out);

// The handler: opens the project and prints every task. Errors: those of
// opening and loading (nothing is printed then).
AppResult<void> cmd_export(const ProjectOpener& open, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_EXPORT_H_
