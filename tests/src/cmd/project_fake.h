// An in-memory project for the command tests: tasks kept ordered by id, the
// mutations applied to them, and a record of every change the command made
// (one entry per change file the real store would write).
#ifndef KO_TESTS_SRC_CMD_PROJECT_FAKE_H_
#define KO_TESTS_SRC_CMD_PROJECT_FAKE_H_

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/editor/editor.h"

namespace ko::testing {

// A canonical id ending in "TASK" and `c` (short id "ko-00TASK<c>"); ids
// made with larger `c` sort later.
inline std::string tid(char c) { return std::string("01J000000000000000000TASK") + c; }

// Tasks made here share one creation time, so tests that care about order by age have to set
// created_at themselves. Effort is left at the default of Task, which the tables print as medium.
inline Task make_task(char c, std::string title, TaskStatus status = TaskStatus::Open,
                      Priority priority = Priority::Medium) {
  Task t;
  t.id = tid(c);
  t.title = std::move(title);
  t.task_type = "task";
  t.status = status;
  t.priority = priority;
  t.created_at = "2026-01-01T00:00:00Z";
  t.updated_at = t.created_at;
  return t;
}

// State lives here and not in the Access objects, so it outlasts them: a test can open the project
// several times, then look at tasks, changes and the counters. Access and the opener keep a
// pointer to this object, so it must stay in place and outlive both.
struct FakeProject {
  std::vector<Task> tasks;
  // A line is written before the tasks are touched, so it shows that change() accepted the
  // mutation, not that the task was found.
  std::vector<std::string> changes;  // one line per mutation
  std::optional<std::string> open_error;
  int fail_at_change = -1;  // index of the mutation that fails
  int opens = 0;
  int loads = 0;
  uint64_t waiting = 0;  // changes that wait for missing ones

  // Sorting after the insert keeps the store order by id that search results are checked against.
  // It moves tasks around, so pointers from find() must not be used after a call to add().
  void add(Task t) {
    tasks.push_back(std::move(t));
    std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.id < b.id; });
  }
  // Deleted tasks are found too; a caller that must hide them checks is_deleted(), as find_task
  // does.
  Task* find(std::string_view id) {
    for (Task& t : tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  class Access : public ProjectAccess {
   public:
    explicit Access(FakeProject* p) : p_(p) {}
    AppResult<std::vector<Task>> load_tasks(bool include_deleted) override {
      ++p_->loads;
      std::vector<Task> out;
      for (const Task& t : p_->tasks) {
        if (include_deleted || !t.is_deleted()) out.push_back(t);
      }
      return out;
    }
    uint64_t waiting_change_count() override { return p_->waiting; }
    // Not finding a task is a success holding an empty optional, and a hidden deleted task looks
    // the same as an unknown id.
    AppResult<std::optional<Task>> find_task(std::string_view id, bool include_deleted) override {
      Task* t = p_->find(id);
      if (t == nullptr || (!include_deleted && t->is_deleted())) return std::optional<Task>();
      return std::optional<Task>(*t);
    }
    // As in the other mutations, change() comes first, so a failure set up by the test leaves the
    // tasks as they were.
    AppResult<void> create_task(const NewTask& n) override {
      KELP_TRY(change("create " + n.id));
      Task t;
      t.id = n.id;
      t.title = n.title;
      t.description = n.description;
      t.task_type = n.task_type;
      t.priority = n.priority;
      t.effort = n.effort;
      t.parent = n.parent;
      t.created_at = t.updated_at = n.timestamp;
      if (n.labels) t.labels = {*n.labels};  // unsplit: the store's job
      p_->add(std::move(t));
      return {};
    }
    AppResult<void> update_task(const TaskUpdate& u) override {
      KELP_TRY(change("update " + u.id));
      Task* t = p_->find(u.id);
      if (u.status) t->status = *u.status;
      if (u.priority) t->priority = *u.priority;
      if (u.effort) t->effort = *u.effort;
      if (u.title) t->title = *u.title;
      if (u.description) t->description = *u.description;
      t->updated_at = u.timestamp;
      return {};
    }
    AppResult<void> append_log(std::string_view id, std::string_view log_id,
                               std::string_view timestamp, std::string_view message) override {
      KELP_TRY(change("log " + std::string(id)));
      Task* t = p_->find(id);
      t->logs.push_back({std::string(log_id), std::string(timestamp), std::string(message)});
      t->updated_at = timestamp;
      return {};
    }
    AppResult<void> close_task(std::string_view id, std::string_view ts) override {
      return set_status(id, ts, TaskStatus::Closed, "close ");
    }
    AppResult<void> reopen_task(std::string_view id, std::string_view ts) override {
      return set_status(id, ts, TaskStatus::Open, "reopen ");
    }
    // Adding a label that is already there changes no labels but still records a line and moves
    // updated_at. The sort keeps labels in byte order, whatever order they arrive in.
    AppResult<void> add_label(std::string_view id, std::string_view label,
                              std::string_view ts) override {
      KELP_TRY(change("label+ " + std::string(id) + " " + std::string(label)));
      Task* t = p_->find(id);
      if (std::find(t->labels.begin(), t->labels.end(), label) == t->labels.end()) {
        t->labels.emplace_back(label);
        std::sort(t->labels.begin(), t->labels.end());
      }
      t->updated_at = ts;
      return {};
    }
    AppResult<void> remove_label(std::string_view id, std::string_view label,
                                 std::string_view ts) override {
      KELP_TRY(change("label- " + std::string(id) + " " + std::string(label)));
      Task* t = p_->find(id);
      std::erase(t->labels, std::string(label));
      t->updated_at = ts;
      return {};
    }
    AppResult<void> add_blocker(std::string_view id, std::string_view blocker,
                                std::string_view ts) override {
      KELP_TRY(change("block+ " + std::string(id) + " " + std::string(blocker)));
      Task* t = p_->find(id);
      if (t == nullptr) return AppError("task not found");
      if (std::find(t->blockers.begin(), t->blockers.end(), blocker) == t->blockers.end()) {
        t->blockers.emplace_back(blocker);
        std::sort(t->blockers.begin(), t->blockers.end());
      }
      t->updated_at = ts;
      return {};
    }
    AppResult<void> remove_blocker(std::string_view id, std::string_view blocker,
                                   std::string_view ts) override {
      KELP_TRY(change("block- " + std::string(id) + " " + std::string(blocker)));
      Task* t = p_->find(id);
      if (t == nullptr) return AppError("task not found");
      std::erase(t->blockers, std::string(blocker));
      t->updated_at = ts;
      return {};
    }
    // A batch is one line in changes, with the ids in the order of the vector, while the set
    // answers the lookups, so both must hold the same ids. Deleted tasks stay in the project as
    // closed tombstones, and the remaining tasks drop them from their blockers without a new
    // updated_at.
    AppResult<void> delete_tasks(const std::vector<std::string>& ids,
                                 const std::unordered_set<std::string>& id_set,
                                 std::string_view ts) override {
      std::string what = "delete";
      for (const std::string& id : ids) what += " " + id;
      KELP_TRY(change(std::move(what)));
      for (Task& t : p_->tasks) {
        if (id_set.count(t.id) != 0) {
          t.deleted_at = std::string(ts);
          t.updated_at = ts;
          t.status = TaskStatus::Closed;
        } else {
          std::erase_if(t.blockers, [&](const std::string& b) { return id_set.count(b) != 0; });
        }
      }
      return {};
    }
    // Replaces the whole task if the id is known, so nothing of the old one is left; the order by
    // id holds either way.
    AppResult<void> insert_task(const Task& task) override {
      KELP_TRY(change("insert " + task.id));
      if (Task* t = p_->find(task.id)) {
        *t = task;
      } else {
        p_->add(task);
      }
      return {};
    }
    // One line stands for the whole batch and gives only its size. Repairs are applied in order,
    // so when a task is missing, the ones before it have already taken effect.
    AppResult<void> repair_task(const std::vector<TaskRepair>& repairs) override {
      KELP_TRY(change("repair " + std::to_string(repairs.size())));
      for (const TaskRepair& r : repairs) {
        Task* t = p_->find(r.task_id);
        if (t == nullptr) return AppError("task " + r.task_id + " not found during repair");
        if (r.kind == TaskRepair::Kind::ClearParent) {
          t->parent.reset();
        } else {
          std::erase(t->blockers, r.blocker_id);
        }
      }
      return {};
    }

   private:
    // The number of recorded lines is the index of the next mutation. With fail_at_change = 1 the
    // first passes and the second fails; since a failure adds no line, the count stays at 1 and
    // later tries fail too. The default of -1 equals no count.
    AppResult<void> change(std::string what) {
      if (static_cast<int>(p_->changes.size()) == p_->fail_at_change) {
        return AppError("failed to export kelp update delta");
      }
      p_->changes.push_back(std::move(what));
      return {};
    }
    // Unlike the other lines, those for close and reopen carry the timestamp, so a test can check
    // the time that was passed.
    AppResult<void> set_status(std::string_view id, std::string_view ts, TaskStatus s,
                               std::string word) {
      KELP_TRY(change(word + std::string(id) + " " + std::string(ts)));
      Task* t = p_->find(id);
      t->status = s;
      t->updated_at = ts;
      return {};
    }
    FakeProject* p_;
  };

  // Counts the attempt before looking at open_error, so failed opens are in opens as well.
  ProjectOpener opener() {
    return [this]() -> AppResult<std::unique_ptr<ProjectAccess>> {
      ++opens;
      if (open_error) return AppError(*open_error);
      return std::unique_ptr<ProjectAccess>(new Access(this));
    };
  }
};

// A plain environment with a fixed clock and numbered ids; the editor is
// refused unless a test sets it up.
inline CommandEnv test_env() {
  CommandEnv env;
  env.now = [] { return std::string("2026-02-03T04:05:06Z"); };
  // The counter lives in the lambda, so a new environment starts again at NEW00; the tenth id,
  // NEW09, is the last that ends in a digit.
  env.fresh_id = [n = 0]() mutable {
    return std::string("01J000000000000000000NEW0") + char('0' + n++);
  };
  env.editor_allowed = [] { return false; };
  env.edit = [](std::string_view) -> AppResult<EditedText> { return AppError("no editor"); };
  return env;
}

// Sets the palettes of both streams as well as the separate out_colour flag; to colour one stream
// only, set its palette on test_env().
inline CommandEnv colour_env() {
  CommandEnv env = test_env();
  env.out_palette = &colour_palette();
  env.err_palette = &colour_palette();
  env.out_colour = true;
  return env;
}

}  // namespace ko::testing

#endif  // KO_TESTS_SRC_CMD_PROJECT_FAKE_H_
