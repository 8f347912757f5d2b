// The records of the two task changes that carry several fields at once:
// a new task (create) and an update of some of a task's fields (update).
// Commands build them from the parsed arguments; the project store writes
// them as one change each.
#ifndef KO_DB_TASK_RECORDS_H_
#define KO_DB_TASK_RECORDS_H_

#include <optional>
#include <string>

#include "src/db/task.h"

namespace ko {

struct NewTask {
  std::string id;  // a fresh ULID, canonical text
  std::string title;
  std::string description;
  Priority priority = Priority::Medium;
  Effort effort = Effort::Medium;
  std::string task_type;              // free text; "task" from the command line
  std::optional<std::string> labels;  // comma-separated as typed; the store splits it
  std::optional<std::string> parent;  // full id, already resolved
  std::string timestamp;              // becomes created_at and updated_at

  bool operator==(const NewTask&) const = default;
};

// Only the fields present are written; updated_at always becomes timestamp.
struct TaskUpdate {
  std::string id;  // full id
  std::optional<TaskStatus> status;
  std::optional<Priority> priority;
  std::optional<Effort> effort;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string timestamp;

  bool operator==(const TaskUpdate&) const = default;
};

}  // namespace ko

#endif  // KO_DB_TASK_RECORDS_H_
