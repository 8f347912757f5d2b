/*
 * Prints one task in full, as JSON or as text. cmd_show loads all tasks, resolves the reference
 * among them and hands format_task_detail both the task and the whole list, because a task stores
 * its blockers as bare ids and their state has to be looked up. Labels, blockers and log entries
 * leave no line when there are none.
 */
#include "src/cmd/show.h"

#include "src/db/task_query.h"
#include "src/output/text_out.h"

namespace ko {

namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";  // blank, U+00B7, blank

// The suffix follows each id, not the list as a whole: a and b with " [closed]" give "a [closed],
// b [closed]".
void append_joined_short_ids(std::string& out, const std::vector<std::string>& ids,
                             std::string_view suffix) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    fmt_short_id(out, ids[i]);
    out += suffix;
  }
}

void append_blocker_line(const Task& task, const std::vector<Task>& all_tasks, std::string& out) {
  if (task.blockers.empty()) return;
  BlockerPartition parts = partition_blockers_in(all_tasks, task.blockers);
  // Singular or plural goes by all stored blockers, not by the open ones. With A open and B closed
  // the line reads "blockers: A, B [closed]"; with both closed it reads "blockers: [all closed] A,
  // B", where the prefix replaces the mark on each id.
  out += task.blockers.size() == 1 ? "blocker: " : "blockers: ";
  if (parts.open.empty()) {
    out += "[all closed] ";
    append_joined_short_ids(out, parts.resolved, "");
  } else {
    append_joined_short_ids(out, parts.open, "");
    if (!parts.resolved.empty()) {
      out += ", ";
      append_joined_short_ids(out, parts.resolved, " [closed]");
    }
  }
  out += '\n';
}

}  // namespace

void format_task_detail(const Task& task, const std::vector<Task>& all_tasks, const Palette& p,
                        std::string& out) {
  out += p.bold;
  out += "# ";
  append_text(out, task.title);
  out += p.reset;
  out += ' ';
  out += p.yellow;
  out += '[';
  out += as_str(task.status);
  out += ']';
  out += p.reset;
  out += '\n';
  if (!task.description.empty()) {
    out += '\n';
    append_text_block(out, task.description);
    out += '\n';
  }
  // Written with or without a description, so one blank line always stands before the id line; a
  // description gets its own blank line above it.
  out += '\n';

  out += p.bold;
  fmt_short_id(out, task.id);
  out += p.reset;
  out += kDot;
  append_text(out, task.task_type);
  out += kDot;
  out += p.red;
  out += as_str(task.priority);
  out += p.reset;
  out += " priority";
  out += kDot;
  out += p.blue;
  out += as_str(task.effort);
  out += p.reset;
  out += " effort\n";

  if (!task.labels.empty()) {
    out += "labels: ";
    for (std::size_t i = 0; i < task.labels.size(); ++i) {
      if (i) out += ", ";
      append_text(out, task.labels[i]);
    }
    out += '\n';
  }
  append_blocker_line(task, all_tasks, out);

  out += "created ";
  append_text(out, task.created_at);
  out += kDot;
  out += "updated ";
  append_text(out, task.updated_at);
  out += '\n';

  if (!task.logs.empty()) {
    out += "\n--- log ---\n";
    for (const TaskLog& log : task.logs) {
      out += '[';
      append_text(out, log.timestamp);
      out += "] ";
      append_text_block(out, log.message);
      out += '\n';
    }
  }
}

AppResult<void> cmd_show(const ProjectOpener& open, std::string_view reference, bool json,
                         CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  // One read serves the reference, the task and all its blockers.
  auto tasks = (*project)->load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  // The list includes deleted tasks, so the reference is resolved against those too.
  auto id = resolve_task_in(*tasks, reference);
  if (!id.ok()) return std::move(id).error();
  // Points into `tasks`, so that list must stay alive and unchanged until the output is written.
  const Task* task = find_task_in(*tasks, *id);
  if (task == nullptr) return AppError("task " + std::string(reference) + " not found");
  if (json) {
    // The JSON form holds the task alone; the lookup of blocker states belongs to the text form.
    task->serialize(env.out);
    env.out += '\n';
  } else {
    format_task_detail(*task, *tasks, *env.out_palette, env.out);
  }
  return {};
}

}  // namespace ko
