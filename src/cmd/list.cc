#include "src/cmd/list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/output/cells.h"
#include "src/output/table.h"
#include "src/view/text_out.h"

namespace ko {

bool compare_tasks_for_list(const Task& a, const Task& b) {
  if (a.priority != b.priority) return a.priority < b.priority;  // High has the lowest code
  return a.created_at < b.created_at;
}

void sort_tasks_for_list(std::vector<Task>& tasks) {
  // Records are large: sort their positions, then move each into place.
  std::vector<uint32_t> order(tasks.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return compare_tasks_for_list(tasks[a], tasks[b]);
  });
  std::vector<Task> sorted;
  sorted.reserve(tasks.size());
  for (uint32_t i : order) sorted.push_back(std::move(tasks[i]));
  tasks = std::move(sorted);
}

AppResult<std::vector<Task>> filter_tasks_for_list(std::vector<Task> tasks, const ListArgs& args) {
  std::optional<TaskStatus> status;
  if (args.status) {
    auto s = parse_status(*args.status);
    if (!s.ok()) return std::move(s).error();
    status = *s;
  }
  auto rejected = [&](const Task& t) {
    if (status && t.status != *status) return true;
    if (args.priority && t.priority != *args.priority) return true;
    if (args.effort && t.effort != *args.effort) return true;
    if (args.label && std::find(t.labels.begin(), t.labels.end(), *args.label) == t.labels.end()) {
      return true;
    }
    return false;
  };
  tasks.erase(std::remove_if(tasks.begin(), tasks.end(), rejected), tasks.end());
  return tasks;
}

void format_task_list(const std::vector<Task>& tasks, bool json, bool colour, std::string& out) {
  if (json) {
    nlohmann::json arr = nlohmann::json::array();
    for (const Task& t : tasks) {
      nlohmann::json v = t.to_json();
      v.erase("logs");
      arr.push_back(std::move(v));
    }
    append_json_line(out, arr);
    return;
  }
  Table table;
  table.set_header({"ID", "STATUS", "PRIORITY", "EFFORT", "TITLE"});
  for (const Task& t : tasks) {
    std::string status = "[";
    status += as_str(t.status);
    status += ']';
    table.add_row({short_id_cell(t.id, colour),
                   text_cell(std::move(status), CellColour::kLightYellow, colour),
                   text_cell(as_str(t.priority), CellColour::kLightRed, colour),
                   text_cell(as_str(t.effort), CellColour::kLightBlue, colour),
                   TableCell{t.title}});
  }
  out += table.render();
}

AppResult<void> cmd_list(const ProjectOpener& open, const ListArgs& args, bool json,
                         CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  auto kept = filter_tasks_for_list(std::move(*tasks), args);
  if (!kept.ok()) return std::move(kept).error();
  sort_tasks_for_list(*kept);
  format_task_list(*kept, json, env.out_colour, env.out);
  return {};
}

}  // namespace ko
