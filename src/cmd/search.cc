/*
 * Loads the live tasks, keeps those that filter_tasks_matching returns for the lower-cased query
 * and prints them as JSON or as a table of id and title.
 */
#include "src/cmd/search.h"

#include "src/cmd/cells.h"
#include "src/db/task_query.h"
#include "src/output/table.h"

namespace ko {

void format_search_results(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                           size_t width) {
  // Returns before a table is built, so `colour` and `width` affect the text form only.
  if (json) {
    serialize_tasks(tasks, out);
    out += '\n';
    return;
  }
  Table table;
  table.set_max_width(width);
  for (const Task& t : tasks)
    table.add_row(short_id_cell(t.id, colour), TableCell::of_view(t.title));
  out += table.render();
}

AppResult<void> cmd_search(const ProjectOpener& open, std::string_view query, bool json,
                           CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  // Lowered once, before the filter runs; the filter receives only this form, not the query as
  // typed.
  std::string needle = unicode_lower(query);
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  std::vector<Task> found = filter_tasks_matching(std::move(*tasks), needle);
  format_search_results(found, json, env.out_colour, env.out, env.out_width);
  return {};
}

}  // namespace ko
