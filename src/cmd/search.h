// `ko search QUERY`: the live tasks whose title, or else description,
// contains the query, compared after full Unicode lower-casing of both.
// Labels are not searched; "" matches every task. Store (id) order.
//
// Text form, a borderless table without header: short id, title.
// JSON form: one array of Task::serialize objects; "[]" when empty.
#ifndef KO_CMD_SEARCH_H_
#define KO_CMD_SEARCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/table.h"

namespace ko {

// Appends the search table, its lines at most `width` columns (table.h),
// or with `json` the array and a newline.
void format_search_results(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                           size_t width = kOffTerminalTableWidth);

// Errors: those of opening and loading.
AppResult<void> cmd_search(const ProjectOpener& open, std::string_view query, bool json,
                           CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_SEARCH_H_
