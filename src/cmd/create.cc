/*
 * Turns parsed arguments into one stored task and reports it. cmd_create first gets the text from
 * creation_text, then opens the project, resolves the parent, fills a NewTask and writes it with a
 * single create_task call. Each step returns its error at once, so a failure before that call
 * stores nothing.
 */
#include "src/cmd/create.h"

#include "src/db/task_query.h"
#include "src/editor/editor.h"
#include "src/output/text_out.h"

namespace ko {

AppResult<EditedText> creation_text(const CreateArgs& args, CommandEnv& env) {
  if (!args.title && !args.description) {
    if (!env.editor_allowed()) return AppError(kTitleRequiredNoEditor);
    return env.edit(kCreateEditorTemplate);
  }
  if (!args.title) return AppError("title required");
  // A title given on the command line is stored exactly as typed.
  return EditedText{*args.title, args.description.value_or("")};
}

AppResult<void> cmd_create(const ProjectOpener& open, const CreateArgs& args, bool json,
                           CommandEnv& env) {
  // The text comes before open(), so a missing title or a failed edit ends the run with the
  // project unopened.
  auto text = creation_text(args, env);
  if (!text.ok()) return std::move(text).error();
  NewTask task;
  // Read after any editor session, so the timestamp marks when the text was finished, not when the
  // command began.
  task.timestamp = env.now();
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  task.id = env.fresh_id();
  if (args.parent) {
    // Deleted tasks are not loaded, so a reference to one cannot resolve as a parent.
    auto tasks = store.load_tasks(/*include_deleted=*/false);
    if (!tasks.ok()) return std::move(tasks).error();
    auto parent = resolve_task_in(*tasks, *args.parent);
    if (!parent.ok()) return std::move(parent).error();
    task.parent = std::move(*parent);
  }
  task.title = std::move(text->title);
  task.description = std::move(text->description);
  task.priority = args.priority;
  task.effort = args.effort;
  task.task_type = args.task_type;
  task.labels = args.labels;
  KELP_TRY(store.create_task(task));

  if (json) {
    auto created = store.find_task(task.id, /*include_deleted=*/false);
    if (!created.ok()) return std::move(created).error();
    if (!*created) return AppError("failed to reload created task");
    (*created)->serialize(env.out);
    env.out += '\n';
    return {};
  }
  // The text line needs nothing the store adds, so it is not read back.
  const Palette& p = *env.out_palette;
  env.out += p.green;
  env.out += "created";
  env.out += p.reset;
  env.out += ' ';
  fmt_short_id(env.out, task.id);
  env.out += ": ";
  append_text(env.out, task.title);
  env.out += '\n';
  return {};
}

}  // namespace ko
