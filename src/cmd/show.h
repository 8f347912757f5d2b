// `ko show ID`: one task in full, as text or as its JSON record.
//
// Text form (colour names are the standard-output palette's sequences):
//
//   {bold}# <title>{reset} {yellow}[<status>]{reset}
//   <empty line>                                  | only when the
//   <description, its lines as stored>            | description is not empty
//   <empty line>
//   {bold}<short id>{reset} · <type> · {red}<priority>{reset} priority · {blue}<effort>{reset}
//   effort labels: <label>, <label>                      only with labels blocker(s): <open id>,
//   <resolved id> [closed] some blocker open blocker(s): [all closed] <id>, <id>           every
//   blocker resolved created <created_at> · updated <updated_at> <empty line> | only with log
//   entries,
//   --- log ---                                   |
//   [<timestamp>] <message>                       | one line per entry
//
// "blocker" when the task has exactly one, else "blockers". A blocker is
// resolved when its task is closed, deleted or missing. Text from outside
// is printed with control characters escaped (line feeds of the description
// and of log messages are kept).
#ifndef KO_CMD_SHOW_H_
#define KO_CMD_SHOW_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// Appends the text form of `task`. `all_tasks` is the project's whole list,
// tombstones included, from which the blockers' states are read.
void format_task_detail(const Task& task, const std::vector<Task>& all_tasks, const Palette& p,
                        std::string& out);

// The show arm: resolves `reference` among all tasks, tombstones included,
// and appends the text form or, with `json`, the task's JSON record and a
// newline. Errors: those of opening and loading, "task '{}' not found",
// "task reference '{}' is ambiguous".
AppResult<void> cmd_show(const ProjectOpener& open, std::string_view reference, bool json,
                         CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_SHOW_H_
