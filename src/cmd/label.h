// `ko label add|rm|list|list-all`: the labels of tasks. A task's labels are
// a set of texts taken exactly as typed (case-sensitive, no trimming or
// splitting), kept in ascending byte order.
//
// Output on standard output:
//   add       text {green}added{reset} label <label>    JSON {"id":<short id>,"label":..}
//   rm        text {green}removed{reset} label <label>  JSON as add
//   list      one label a line (none: nothing)         JSON array, "[]" when none
//   list-all  every label of a live task once, ascending, as list
#ifndef KO_CMD_LABEL_H_
#define KO_CMD_LABEL_H_

#include <set>
#include <string>
#include <vector>

#include "src/cli/cli.h"
#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"

namespace ko {

// Every label of `tasks`, each once, ascending.
std::set<std::string> all_labels(const std::vector<Task>& tasks);

// Errors: those of opening and loading, of the reference, of the store,
// "task not found" (list).
AppResult<void> cmd_label(const ProjectOpener& open, const LabelCommand& command, bool json,
                          CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_LABEL_H_
