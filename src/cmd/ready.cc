/*
 * Keeps the open tasks that have no unclosed live blocker and prints them as a table or JSON.
 * cmd_ready moves the loaded list into ready_tasks and passes the result to format_ready_tasks.
 * The list must arrive sorted by id, because blocks looks up each blocker by binary search.
 */
#include "src/cmd/ready.h"

#include <algorithm>

#include "src/cmd/cells.h"
#include "src/cmd/list.h"
#include "src/output/table.h"

namespace ko {

namespace {

// Whether `id` names a task of `live` (sorted by id) that is not closed.
bool blocks(const std::vector<Task>& live, const std::string& id) {
  // The search yields the first task whose id is not less than `id`, which may be the end or a
  // different task, so both are ruled out before the status is read.
  auto it = std::lower_bound(live.begin(), live.end(), id,
                             [](const Task& t, const std::string& key) { return t.id < key; });
  return it != live.end() && it->id == id && it->status != TaskStatus::Closed;
}

}  // namespace

std::vector<Task> ready_tasks(std::vector<Task> live) {
  // Every verdict is reached before any task is moved. Moving a ready task out at once could empty
  // its id, and the lookups for later tasks would then search a damaged list.
  std::vector<bool> ready(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    const Task& t = live[i];
    // none_of is true for an empty list, so an open task without blockers is ready.
    ready[i] = t.status == TaskStatus::Open &&
               std::none_of(t.blockers.begin(), t.blockers.end(),
                            [&](const std::string& b) { return blocks(live, b); });
  }
  std::vector<Task> out;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (ready[i]) out.push_back(std::move(live[i]));
  }
  sort_tasks_for_list(out);
  return out;
}

void format_ready_tasks(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                        size_t width) {
  if (json) {
    serialize_tasks(tasks, out);
    out += '\n';
    return;
  }
  Table table;
  table.set_max_width(width);
  table.set_header({"ID", "PRIORITY", "EFFORT", "TITLE"});
  for (const Task& t : tasks) {
    table.add_row(
        short_id_cell(t.id, colour), text_cell(as_str(t.priority), CellColour::kLightRed, colour),
        text_cell(as_str(t.effort), CellColour::kLightBlue, colour), TableCell::of_view(t.title));
  }
  out += table.render();
}

AppResult<void> cmd_ready(const ProjectOpener& open, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  format_ready_tasks(ready_tasks(std::move(*tasks)), json, env.out_colour, env.out, env.out_width);
  return {};
}

}  // namespace ko
