// ProjectAccess: what the task commands and the show view ask of an opened
// project. The project store implements it over its document; tests hand
// the commands an in-memory project instead. Every mutation lands as one
// change file of the project.
//
// A command reads the task list once (load_tasks) and answers references,
// lookups and blocker questions from that list (src/db/task_query.h), so its
// cost does not grow with the number of references or blockers.
#ifndef KO_DB_PROJECT_ACCESS_H_
#define KO_DB_PROJECT_ACCESS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/db/task.h"
#include "src/db/task_records.h"
#include "src/db/task_repair.h"
#include "src/db/unreadable_task.h"
#include "src/error.h"

namespace ko {

class ProjectAccess {
 public:
  ProjectAccess() = default;
  ProjectAccess(const ProjectAccess&) = delete;
  ProjectAccess& operator=(const ProjectAccess&) = delete;
  virtual ~ProjectAccess() = default;

  // Every task ordered by id; tombstones only with `include_deleted`.
  virtual AppResult<std::vector<Task>> load_tasks(bool include_deleted) = 0;
  // The task with exactly this full id, or none.
  virtual AppResult<std::optional<Task>> find_task(std::string_view id, bool include_deleted) = 0;
  // How many loaded changes wait for changes the project does not have
  // (a change file lost or unreadable); their edits are not in any task.
  virtual uint64_t waiting_change_count() = 0;
  // The change files that hold those changes (full paths, replay order).
  virtual std::vector<std::string> waiting_change_files() { return {}; }
  // Moves the waiting change files out of the project's reach (into
  // kSetAsideDir, never deleted), first saving as a change of their own
  // whatever else they held, so the next load lacks only what waited.
  // Returns the paths they were moved to.
  virtual AppResult<std::vector<std::string>> set_aside_waiting_changes() {
    return std::vector<std::string>();
  }
  // The tasks the last load_tasks passed over: their records do not read.
  virtual std::vector<UnreadableTask> unreadable_tasks() { return {}; }

  // The mutations. `id` is a full id resolved by the caller.
  virtual AppResult<void> create_task(const NewTask& task) = 0;
  virtual AppResult<void> update_task(const TaskUpdate& update) = 0;
  virtual AppResult<void> append_log(std::string_view id, std::string_view log_id,
                                     std::string_view timestamp, std::string_view message) = 0;
  virtual AppResult<void> close_task(std::string_view id, std::string_view timestamp) = 0;
  virtual AppResult<void> reopen_task(std::string_view id, std::string_view timestamp) = 0;
  virtual AppResult<void> add_label(std::string_view id, std::string_view label,
                                    std::string_view timestamp) = 0;
  virtual AppResult<void> remove_label(std::string_view id, std::string_view label,
                                       std::string_view timestamp) = 0;
  virtual AppResult<void> add_blocker(std::string_view id, std::string_view blocker,
                                      std::string_view timestamp) = 0;
  virtual AppResult<void> remove_blocker(std::string_view id, std::string_view blocker,
                                         std::string_view timestamp) = 0;
  // Tombstones `ids` (`id_set` holds the same ids) and strips them from the
  // blockers of every other task, in one change.
  virtual AppResult<void> delete_tasks(const std::vector<std::string>& ids,
                                       const std::unordered_set<std::string>& id_set,
                                       std::string_view timestamp) = 0;
  // Writes one complete task as read from an import line.
  virtual AppResult<void> insert_task(const Task& task) = 0;
  // The doctor's repairs, in order, in one change.
  virtual AppResult<void> repair_task(const std::vector<TaskRepair>& repairs) = 0;

  // Mutations between begin_batch and end_batch save their change files
  // together, made durable and visible at the latest by end_batch, which
  // must follow (after a failed mutation too). end_batch's error: saving
  // them failed. A batch begun with `fold_after` > 0 that reaches that many
  // mutations writes no change file of its own: end_batch folds the
  // project into its base snapshot instead, as `tidy` does. (A project in
  // memory saves nothing.)
  virtual void begin_batch(std::size_t fold_after = 0) { (void)fold_after; }
  virtual AppResult<void> end_batch() { return {}; }
};

// "{count} change(s) wait for changes this project does not have": the
// load's warning and the doctor's finding.
inline std::string waiting_changes_text(uint64_t count) {
  return std::to_string(count) + " change(s) wait for changes this project does not have";
}

// The folder of a project (beside changes/) where the doctor sets aside
// change files whose changes wait for missing ones. No load reads it: a
// file is moved back into changes/ by hand once what it waits for is back.
inline constexpr std::string_view kSetAsideDir = "changes.set-aside";

// Opens the selected project of the command's directory (the errors of
// project selection and opening). A handler calls it at the step where the
// project is to be opened, so checks before that step touch nothing. The
// opener of a changing command holds the project's write lock from the
// open until the project is dropped.
using ProjectOpener = std::function<AppResult<std::unique_ptr<ProjectAccess>>()>;

}  // namespace ko

#endif  // KO_DB_PROJECT_ACCESS_H_
