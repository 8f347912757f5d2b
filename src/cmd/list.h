// `ko list` (alias `ls`): the live tasks, filtered and ordered.
//
// Text form, a borderless table (nothing at all when no task qualifies):
//
//   ID          STATUS   PRIORITY  EFFORT  TITLE
//   ko-AAAAAAA  [open]   high      low     first
//
// JSON form: one array of the tasks' generic JSON values (keys ascending),
// each without "logs"; "[]" when empty.
//
// Order (also of `ready`): higher priority first, then the earlier
// created_at text; the sort is stable, so ties keep the load's id order.
#ifndef KO_CMD_LIST_H_
#define KO_CMD_LIST_H_

#include <optional>
#include <string>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/table.h"

namespace ko {

struct ListArgs {
  std::optional<std::string> status;  // not yet parsed
  std::optional<Priority> priority;
  std::optional<Effort> effort;
  std::optional<std::string> label;  // matched exactly
};

// True when `a` sorts before `b` in the order above.
bool compare_tasks_for_list(const Task& a, const Task& b);
// Stable sort by compare_tasks_for_list; each record is moved once.
void sort_tasks_for_list(std::vector<Task>& tasks);

// Keeps the tasks that every given filter admits, in their order. Error:
// "invalid status '{}'".
AppResult<std::vector<Task>> filter_tasks_for_list(std::vector<Task> tasks, const ListArgs& args);

// Appends the list table, its lines at most `width` columns (table.h), or
// with `json` the array and a newline.
void format_task_list(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                      size_t width = kOffTerminalTableWidth);

// Errors: those of opening and loading, "invalid status '{}'".
AppResult<void> cmd_list(const ProjectOpener& open, const ListArgs& args, bool json,
                         CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_LIST_H_
