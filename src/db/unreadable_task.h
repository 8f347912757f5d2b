// UnreadableTask: a task of the document whose record does not read (a
// status, priority or effort outside its value set, a required key missing
// or not text, an id that is not a ULID). Reading passes over such a task
// and says so; the doctor reports it and repairs or removes it; a peer's
// update that would bring one is refused.
#ifndef KO_DB_UNREADABLE_TASK_H_
#define KO_DB_UNREADABLE_TASK_H_

#include <string>
#include <vector>

namespace ko {

// One reason a task does not read.
struct TaskFault {
  std::string field;    // the task map's key at fault; "" for the task itself
  std::string entry;    // in "blockers" or "logs": the entry at fault
  std::string message;  // as the reader words it: "invalid status 'x'"

  // "status: invalid status 'x'", or the message alone for the task itself.
  std::string describe() const { return field.empty() ? message : field + ": " + message; }
  bool operator==(const TaskFault&) const = default;
};

struct UnreadableTask {
  std::string key;                // its key in "tasks", as stored
  std::vector<TaskFault> faults;  // never empty; the first is where a read stops
  bool operator==(const UnreadableTask&) const = default;
};

}  // namespace ko

#endif  // KO_DB_UNREADABLE_TASK_H_
