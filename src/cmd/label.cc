/*
 * Changes one task's label set or prints labels. cmd_label opens the project, loads the live tasks
 * once and picks a branch by the command's type. Both changes go through change_label and both
 * listings through append_labels, so each pair shares one output format. References are resolved
 * within the loaded list before the store is asked to write.
 */
#include "src/cmd/label.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "src/db/task_query.h"
#include "src/output/text_out.h"

namespace ko {

namespace {

// A template, so that it takes a task's own labels as well as the std::set from all_labels.
template <class Labels>
void append_labels(const Labels& labels, bool json, std::string& out) {
  if (json) {
    append_json_line(out, nlohmann::json(labels));
    return;
  }
  for (const std::string& label : labels) {
    append_text(out, label);
    out += '\n';
  }
}

// add and rm: one change of one task's label set.
AppResult<void> change_label(ProjectAccess& store, const std::vector<Task>& live,
                             const std::string& reference, const std::string& label, bool adding,
                             bool json, CommandEnv& env) {
  auto id = resolve_task_in(live, reference);
  if (!id.ok()) return std::move(id).error();
  std::string timestamp = env.now();
  // The store is written before anything is printed. The text that follows depends on `adding`
  // alone, not on whether the set really changed.
  KELP_TRY(adding ? store.add_label(*id, label, timestamp)
                  : store.remove_label(*id, label, timestamp));
  if (json) {
    append_json_line(env.out, {{"id", short_id_value(*id)}, {"label", label}});
    return {};
  }
  const Palette& p = *env.out_palette;
  env.out += p.green;
  env.out += adding ? "added" : "removed";
  env.out += p.reset;
  env.out += " label ";
  append_text(env.out, label);
  env.out += '\n';
  return {};
}

}  // namespace

std::set<std::string> all_labels(const std::vector<Task>& tasks) {
  std::set<std::string> labels;
  // The set drops repeats and sorts: tasks labelled {b, a} and {a} give a, b.
  for (const Task& t : tasks) labels.insert(t.labels.begin(), t.labels.end());
  return labels;
}

AppResult<void> cmd_label(const ProjectOpener& open, const LabelCommand& command, bool json,
                          CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto live = store.load_tasks(/*include_deleted=*/false);
  if (!live.ok()) return std::move(live).error();
  return std::visit(
      [&](const auto& c) -> AppResult<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LabelCommand::Add>) {
          return change_label(store, *live, c.id, c.label, true, json, env);
        } else if constexpr (std::is_same_v<C, LabelCommand::Rm>) {
          return change_label(store, *live, c.id, c.label, false, json, env);
        } else if constexpr (std::is_same_v<C, LabelCommand::List>) {
          auto id = resolve_task_in(*live, c.id);
          if (!id.ok()) return std::move(id).error();
          const Task* task = find_task_in(*live, *id);
          // The id was resolved in this same vector, so the null check is a guard.
          if (task == nullptr) return AppError("task not found");
          append_labels(task->labels, json, env.out);
          return {};
        } else {
          // Every other command type lands here, so a new one needs its own branch above.
          append_labels(all_labels(*live), json, env.out);
          return {};
        }
      },
      command.value);
}

}  // namespace ko
