#include "src/cmd/export.h"

#include <nlohmann/json.hpp>

namespace ko {

void append_export_line(const Task& task, std::string& out) {
  out += task_to_export_record(task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
}

void run_export(const std::vector<Task>& all_tasks, std::string& out) {
  for (const Task& t : all_tasks) append_export_line(t, out);
}

}  // namespace ko
