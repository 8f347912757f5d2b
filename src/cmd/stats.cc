/*
 * Tallies tasks by status into one JSON line: cmd_stats opens and loads the project, and
 * format_stats does the counting and skips tombstones itself, even though the load already leaves
 * them out.
 */
#include "src/cmd/stats.h"

#include <nlohmann/json.hpp>

#include "src/output/text_out.h"

namespace ko {

void format_stats(const std::vector<Task>& tasks, std::string& out) {
  uint64_t counts[3] = {0, 0, 0};  // by TaskStatus code
  for (const Task& t : tasks) {
    // The status code is the array index, so the codes must stay within 0 to 2; a new status needs
    // a larger array.
    if (!t.is_deleted()) ++counts[static_cast<int>(t.status)];
  }
  nlohmann::json obj = nlohmann::json::object();
  obj["total"] = counts[0] + counts[1] + counts[2];
  obj["open"] = counts[static_cast<int>(TaskStatus::Open)];
  obj["in_progress"] = counts[static_cast<int>(TaskStatus::InProgress)];
  obj["closed"] = counts[static_cast<int>(TaskStatus::Closed)];
  append_json_line(out, obj);
}

AppResult<void> cmd_stats(const ProjectOpener& open, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  format_stats(*tasks, env.out);
  return {};
}

}  // namespace ko
