/*
 * Loads all tasks, tombstones included, and appends each as one line of JSON to the output.
 */
#include "src/cmd/export.h"

#include <nlohmann/json.hpp>

namespace ko {

void append_export_line(const Task& task, std::string& out) {
  // Indent -1 keeps the record on one line; with the default error handler, dump would throw on
  // invalid UTF-8.
  out += task_to_export_record(task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
}

void run_export(const std::vector<Task>& all_tasks, std::string& out) {
  for (const Task& t : all_tasks) append_export_line(t, out);
}

AppResult<void> cmd_export(const ProjectOpener& open, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  run_export(*tasks, env.out);
  return {};
}

}  // namespace ko
