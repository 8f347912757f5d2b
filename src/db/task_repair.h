// TaskRepair: one repair found by the doctor and applied by the project
// store, all of one run in one change: the links between tasks, and the
// records of tasks that do not read (unreadable_task.h).
#ifndef KO_DB_TASK_REPAIR_H_
#define KO_DB_TASK_REPAIR_H_

#include <cstdint>
#include <string>

namespace ko {

struct TaskRepair {
  enum class Kind : uint8_t {
    ClearParent,    // the task gets no parent ("parent" set to "")
    RemoveBlocker,  // blocker_id leaves the task's blockers
    SetText,        // the task's key `field` set to the text `value`
    RemoveEntry,    // the entry `value` leaves the task's child map `field`
    RemoveTask,     // the task's key leaves "tasks"
  };
  Kind kind = Kind::ClearParent;
  // Full canonical id; for SetText, RemoveEntry and RemoveTask the task's
  // key as stored, which need not be one.
  std::string task_id;
  std::string blocker_id;  // full canonical id; RemoveBlocker only
  std::string field;       // SetText, RemoveEntry
  std::string value;       // SetText: the text; RemoveEntry: the entry's key

  static TaskRepair clear_parent(std::string task_id) {
    return {Kind::ClearParent, std::move(task_id), {}, {}, {}};
  }
  static TaskRepair remove_blocker(std::string task_id, std::string blocker_id) {
    return {Kind::RemoveBlocker, std::move(task_id), std::move(blocker_id), {}, {}};
  }
  static TaskRepair set_text(std::string key, std::string field, std::string text) {
    return {Kind::SetText, std::move(key), {}, std::move(field), std::move(text)};
  }
  static TaskRepair remove_entry(std::string key, std::string field, std::string entry) {
    return {Kind::RemoveEntry, std::move(key), {}, std::move(field), std::move(entry)};
  }
  static TaskRepair remove_task(std::string key) {
    return {Kind::RemoveTask, std::move(key), {}, {}, {}};
  }
  bool operator==(const TaskRepair&) const = default;
};

}  // namespace ko

#endif  // KO_DB_TASK_REPAIR_H_
