/*
 * Carries out done and, through the shared run, reopen. The references are resolved against one
 * list of live tasks loaded up front, and each resolved task is written to the store before the
 * next reference is looked at. The full ids gather in a vector that is formatted only once the
 * loop has ended without an error.
 */
#include "src/cmd/done.h"

#include <nlohmann/json.hpp>

#include "src/db/task.h"
#include "src/db/task_query.h"
#include "src/output/text_out.h"

namespace ko {

namespace status_change_detail {

// Shared by done and reopen, which differ only in the store call.
AppResult<void> run(const ProjectOpener& open, const std::vector<std::string>& references,
                    bool closing, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  std::string timestamp = env.now();
  // Closing and reopening change no task's liveness, so one read answers
  // every reference.
  auto tasks = store.load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  std::vector<std::string> changed;
  changed.reserve(references.size());
  for (const std::string& ref : references) {
    // The list is not refreshed between store calls, so a reference given twice resolves both
    // times, reaches the store twice and, if the store accepts that, gives two result lines.
    auto id = resolve_task_in(*tasks, ref);
    if (!id.ok()) return std::move(id).error();
    KELP_TRY(closing ? store.close_task(*id, timestamp) : store.reopen_task(*id, timestamp));
    changed.push_back(std::move(*id));
  }
  // Verb and status word differ when reopening: the text line says "reopened" while the JSON
  // status is "open".
  format_status_changes(changed, closing ? "closed" : "reopened", closing ? "closed" : "open", json,
                        *env.out_palette, env.out);
  return {};
}

}  // namespace status_change_detail

void format_status_changes(const std::vector<std::string>& ids, std::string_view verb,
                           std::string_view status_word, bool json, const Palette& p,
                           std::string& out) {
  if (json) {
    // Starting from an explicit array makes an empty id list print as [] and not as null.
    nlohmann::json arr = nlohmann::json::array();
    for (const std::string& id : ids) {
      arr.push_back({{"id", short_id_value(id)}, {"status", status_word}});
    }
    append_json_line(out, arr);
    return;
  }
  for (const std::string& id : ids) {
    out += p.green;
    out += verb;
    out += p.reset;
    out += ' ';
    fmt_short_id(out, id);
    out += '\n';
  }
}

AppResult<void> cmd_done(const ProjectOpener& open, const std::vector<std::string>& references,
                         bool json, CommandEnv& env) {
  return status_change_detail::run(open, references, /*closing=*/true, json, env);
}

}  // namespace ko
