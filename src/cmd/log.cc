/*
 * Finds the task among the live ones, has the store append one entry to its log, and prints the
 * result afterwards.
 */
#include "src/cmd/log.h"

#include "src/db/task_query.h"

namespace ko {

AppResult<void> cmd_log(const ProjectOpener& open, std::string_view reference,
                        std::string_view message, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto tasks = store.load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  auto id = resolve_task_in(*tasks, reference);
  if (!id.ok()) return std::move(id).error();
  // Built once, so that the stored entry and the JSON output share the same id and timestamp.
  TaskLog entry{env.fresh_id(), env.now(), std::string(message)};
  KELP_TRY(store.append_log(*id, entry.id, entry.timestamp, entry.message));
  if (json) {
    entry.serialize(env.out);
  } else {
    env.out += "logged to ";
    fmt_short_id(env.out, *id);
  }
  env.out += '\n';
  return {};
}

}  // namespace ko
