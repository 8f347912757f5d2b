#include "src/db/task_reader.h"

namespace ko {
namespace task_reader_detail {

AppError missing_key(std::string_view key) {
  return AppError("missing or non-string key '" + std::string(key) + "'");
}

AppError not_an_object(std::string_view key) {
  return AppError("task '" + std::string(key) + "' is not an object");
}

AppError log_not_an_object(std::string_view log_key, std::string_view task_key) {
  return AppError("log '" + std::string(log_key) + "' on task '" + std::string(task_key) +
                  "' is not an object");
}

AppError missing_tasks_map() { return AppError("missing root tasks map"); }

void sort_tasks(std::vector<Task>& tasks) {
  // Read in key order, the records are mostly in id order already; a check
  // spares moving every record through a merge.
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  for (Task& t : tasks) {
    if (!std::is_sorted(t.logs.begin(), t.logs.end(), by_id)) {
      std::stable_sort(t.logs.begin(), t.logs.end(), by_id);
    }
  }
  if (!std::is_sorted(tasks.begin(), tasks.end(), by_id)) {
    std::stable_sort(tasks.begin(), tasks.end(), by_id);
  }
}

}  // namespace task_reader_detail
}  // namespace ko
