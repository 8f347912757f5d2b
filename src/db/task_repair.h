// TaskRepair: one repair of the links between tasks, found by the doctor
// and applied by the project store, all of one run in one change.
#ifndef KO_DB_TASK_REPAIR_H_
#define KO_DB_TASK_REPAIR_H_

#include <cstdint>
#include <string>

namespace ko {

struct TaskRepair {
  enum class Kind : uint8_t {
    ClearParent,    // the task gets no parent ("parent" set to "")
    RemoveBlocker,  // blocker_id leaves the task's blockers
  };
  Kind kind = Kind::ClearParent;
  std::string task_id;     // full canonical id
  std::string blocker_id;  // full canonical id; RemoveBlocker only

  static TaskRepair clear_parent(std::string task_id) {
    return {Kind::ClearParent, std::move(task_id), {}};
  }
  static TaskRepair remove_blocker(std::string task_id, std::string blocker_id) {
    return {Kind::RemoveBlocker, std::move(task_id), std::move(blocker_id)};
  }
  bool operator==(const TaskRepair&) const = default;
};

}  // namespace ko

#endif  // KO_DB_TASK_REPAIR_H_
