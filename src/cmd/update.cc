/*
 * Changes one task in three stages: cmd_update resolves the reference against the live tasks,
 * build_update turns the arguments or the editor's result into a TaskUpdate, and the store applies
 * it. Nothing is written until the whole update has been built.
 */
#include "src/cmd/update.h"

#include "src/db/task_query.h"
#include "src/editor/editor.h"

namespace ko {

AppResult<TaskUpdate> build_update(const Task& task, const UpdateArgs& args, std::string timestamp,
                                   CommandEnv& env) {
  TaskUpdate update;
  update.id = task.id;
  update.timestamp = std::move(timestamp);
  if (args.status) {
    auto status = parse_status(*args.status);
    if (!status.ok()) return std::move(status).error();
    update.status = *status;
  }
  // Tests whether each field is present, not its content, so an empty description still counts as
  // a change and keeps the editor closed. A bad status has already returned above.
  if (!args.status && !args.title && !args.description && !args.priority && !args.effort) {
    if (!env.editor_allowed()) return AppError(kNothingToUpdate);
    auto edited = env.edit(update_editor_template(task.title, task.description));
    if (!edited.ok()) return std::move(edited).error();
    update.title = std::move(edited->title);
    update.description = std::move(edited->description);
    return update;
  }
  update.priority = args.priority;
  update.effort = args.effort;
  update.title = args.title;
  update.description = args.description;
  return update;
}

AppResult<void> cmd_update(const ProjectOpener& open, std::string_view reference,
                           const UpdateArgs& args, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto tasks = store.load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  auto id = resolve_task_in(*tasks, reference);
  if (!id.ok()) return std::move(id).error();
  const Task* task = find_task_in(*tasks, *id);
  if (task == nullptr) return AppError("task not found");
  // The clock is read before build_update may open the editor, so the stamp does not include the
  // time spent editing.
  auto update = build_update(*task, args, env.now(), env);
  if (!update.ok()) return std::move(update).error();
  KELP_TRY(store.update_task(*update));

  if (json) {
    // Read again from the store, because `task` points into the list loaded before the change.
    auto changed = store.find_task(*id, /*include_deleted=*/false);
    if (!changed.ok()) return std::move(changed).error();
    if (!*changed) return AppError("task not found");
    (*changed)->serialize(env.out);
    env.out += '\n';
    return {};
  }
  const Palette& p = *env.out_palette;
  env.out += p.green;
  env.out += "updated";
  env.out += p.reset;
  env.out += ' ';
  fmt_short_id(env.out, *id);
  env.out += '\n';
  return {};
}

}  // namespace ko
