// Queries over task lists already read from a project (task_reader.h):
// reference resolution, blocker partition, search, and id sets. All keep
// the order of their input.
#ifndef KO_DB_TASK_QUERY_H_
#define KO_DB_TASK_QUERY_H_

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/task.h"
#include "src/error.h"

namespace ko {

// The first task whose id equals `id` byte for byte, or nullptr. Valid while
// `tasks` is unchanged.
const Task* find_task_in(const std::vector<Task>& tasks, std::string_view id);

// The full id of the one task of `tasks` that `reference` names: a leading
// lower-case "ko-" is dropped; the rest r names a task when it is that
// task's id read as a ULID, or else when it is, with ASCII letters upper-
// cased, a suffix of exactly one id. Errors: "task '{}' not found", "task
// reference '{}' is ambiguous" (slot: r). An empty r names no task.
// `tasks` is the load with or without tombstones, as the caller allows.
AppResult<std::string> resolve_task_in(const std::vector<Task>& tasks, std::string_view reference);

struct BlockerPartition {
  std::vector<std::string> open;      // live blockers not closed
  std::vector<std::string> resolved;  // missing, closed or deleted blockers
};

// Splits `ids` by the state of their tasks in `all_tasks`, which must
// include tombstones.
BlockerPartition partition_blockers_in(const std::vector<Task>& all_tasks,
                                       const std::vector<std::string>& ids);

// The tasks whose title, or else description, lower-cased (full Unicode
// lower-casing) contains `lower_query`. An empty query keeps every task.
std::vector<Task> filter_tasks_matching(std::vector<Task> tasks, std::string_view lower_query);

// `text` lower-cased with full Unicode case mapping (the form the search
// query is given in).
std::string unicode_lower(std::string_view text);

// Ids of the tasks whose parent is `id`.
std::vector<std::string> child_task_ids(const std::vector<Task>& tasks, std::string_view id);
// Ids of the live tasks that are not closed.
std::set<std::string> open_task_ids(const std::vector<Task>& tasks);
// Every id.
std::set<std::string> all_task_ids(const std::vector<Task>& tasks);
// The short id of each id.
std::vector<std::string> collect_short_ids(const std::vector<std::string>& ids);

}  // namespace ko

#endif  // KO_DB_TASK_QUERY_H_
