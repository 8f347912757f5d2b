/*
 * Removes tasks in two stages: plan_rm works out from one loaded list which ids go and which tasks
 * lose a blocker, then run_rm hands the ids to a delete callback and reports the result. cmd_rm
 * ties that callback to the open store. One bad reference fails the whole plan before the callback
 * runs. The ids gather in a std::set, so repeated or overlapping references count once and the
 * order is ascending.
 */
#include "src/cmd/rm.h"

#include <unordered_map>

#include "src/db/task_query.h"
#include "src/output/escape.h"

namespace ko {

namespace {

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

}  // namespace

void collect_descendants(const std::vector<Task>& tasks, const std::string& id,
                         std::set<std::string>& set) {
  // The map and the stack hold views into `tasks` and `id`, which must stay unchanged during the
  // walk; an id is copied only when it enters `set`. A deleted child gets no entry under its
  // parent, so the walk cannot pass through it to its own children.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const Task& t : tasks) {
    if (t.parent && !t.is_deleted()) children[*t.parent].push_back(t.id);
  }
  std::vector<std::string_view> stack{id};
  while (!stack.empty()) {
    std::string_view next = stack.back();
    stack.pop_back();
    // `set` is both the result and the record of visited ids. An id already in it is not expanded
    // again, so a caller must not put an id in beforehand without its descendants, or they would
    // be missed. With p the parent of c, the references p and c walk c once: the second walk stops
    // at its first step.
    if (!set.emplace(next).second) continue;
    if (auto it = children.find(next); it != children.end()) {
      // Reversed, so children are taken in list order.
      stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    }
  }
}

std::vector<std::string> collect_unblocked_ids(const std::vector<Task>& tasks,
                                               const std::unordered_set<std::string>& removed) {
  std::vector<std::string> out;
  for (const Task& t : tasks) {
    if (removed.count(t.id) != 0) continue;
    for (const std::string& b : t.blockers) {
      if (removed.count(b) != 0) {
        out.push_back(t.id);
        // One removed blocker is enough; stopping here lists a task once even when several of its
        // blockers go.
        break;
      }
    }
  }
  return out;
}

void RmOutput::serialize(std::string& out) const {
  out += "{\"requested_ids\":";
  append_string_array(out, requested_ids);
  out += ",\"deleted_ids\":";
  append_string_array(out, deleted_ids);
  out += ",\"unblocked_ids\":";
  append_string_array(out, unblocked_ids);
  out += '}';
}

AppResult<RmPlan> plan_rm(const std::vector<Task>& all_tasks,
                          const std::vector<std::string>& references, bool recursive) {
  std::vector<Task> live;
  // These views point into `all_tasks`, not into the copies in `live`: that vector moves its tasks
  // as it grows, which could leave views of their strings dangling.
  std::unordered_set<std::string_view> live_parents;
  for (const Task& t : all_tasks) {
    if (t.is_deleted()) continue;
    live.push_back(t);
    if (t.parent) live_parents.insert(*t.parent);
  }
  std::set<std::string> removal;
  for (const std::string& ref : references) {
    auto id = resolve_task_in(live, ref);
    if (!id.ok()) return std::move(id).error();
    if (recursive) {
      // Gets the full list, since the walk leaves out deleted tasks by itself.
      collect_descendants(all_tasks, *id, removal);
    } else if (live_parents.count(*id) != 0) {
      return AppError("task '" + short_id(*id) +
                      "' has children; use --recursive to delete subtree");
    } else {
      removal.insert(std::move(*id));
    }
  }
  RmPlan plan;
  plan.ids.assign(removal.begin(), removal.end());
  plan.id_set.insert(plan.ids.begin(), plan.ids.end());
  // Needs `id_set` filled first: it decides both which tasks are skipped and which blockers count
  // as removed.
  plan.unblocked_ids = collect_unblocked_ids(all_tasks, plan.id_set);
  return plan;
}

AppResult<void> run_rm(const std::vector<Task>& all_tasks,
                       const std::vector<std::string>& references, bool recursive, bool force,
                       bool json, const std::string& timestamp, const DeleteTasksFn& remove,
                       const Palette& out_palette, std::string& out, std::string& err) {
  auto plan = plan_rm(all_tasks, references, recursive);
  if (!plan.ok()) return std::move(plan).error();
  KELP_TRY(remove(plan->ids, plan->id_set, timestamp));
  // Filled by position, so the order must match the fields of RmOutput: requested, deleted,
  // unblocked.
  RmOutput result{references, collect_short_ids(plan->ids), collect_short_ids(plan->unblocked_ids)};
  // `force` silences this warning and nothing else: the check for children still applies and the
  // JSON still lists the unblocked ids. The warning also appears with `json`, on the separate
  // error text.
  if (!force && !result.unblocked_ids.empty()) {
    err += "warning: removed blockers from ";
    for (std::size_t i = 0; i < result.unblocked_ids.size(); ++i) {
      if (i) err += ", ";
      append_escaped_control(&err, result.unblocked_ids[i]);
    }
    err += '\n';
  }
  if (json) {
    result.serialize(out);
    out += '\n';
    return {};
  }
  for (const std::string& id : result.deleted_ids) {
    out += out_palette.green;
    out += "deleted";
    out += out_palette.reset;
    out += ' ';
    out += id;
    out += '\n';
  }
  return {};
}

AppResult<void> cmd_rm(const ProjectOpener& open, const std::vector<std::string>& references,
                       bool recursive, bool force, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto tasks = store.load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  // Captures the store by reference, which holds because `project` lives until run_rm has
  // returned.
  DeleteTasksFn remove =
      [&store](const std::vector<std::string>& ids, const std::unordered_set<std::string>& id_set,
               const std::string& timestamp) { return store.delete_tasks(ids, id_set, timestamp); };
  return run_rm(*tasks, references, recursive, force, json, env.now(), remove, *env.out_palette,
                env.out, env.err);
}

}  // namespace ko
