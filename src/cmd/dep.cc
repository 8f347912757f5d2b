/*
 * Adds, removes and lists task links. cmd_dep loads the tasks once, wraps the store's two blocker
 * calls in a DepStore and hands both to run_dep, which resolves the references, checks for cycles
 * and appends one result to the output. Changes go through the DepStore only, so run_dep itself
 * needs no open project. Blocker links drive add, rm and the cycle check, while the tree listing
 * follows the parent field instead.
 */
#include "src/cmd/dep.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "src/db/task_query.h"

namespace ko {

namespace {

// Copies the tasks, so the result stays valid apart from all_tasks; the order is kept.
std::vector<Task> live_tasks(const std::vector<Task>& all_tasks) {
  std::vector<Task> live;
  for (const Task& t : all_tasks) {
    if (!t.is_deleted()) live.push_back(t);
  }
  return live;
}

void append_link_line(std::string_view child, std::string_view middle, std::string_view parent,
                      const Palette& p, std::string& out) {
  out += p.green;
  fmt_short_id(out, child);
  out += p.reset;
  out += middle;
  out += p.yellow;
  fmt_short_id(out, parent);
  out += p.reset;
  out += '\n';
}

// Both ids are written in short form, and the blocker key comes first although child is the first
// parameter.
void append_link_json(std::string_view child, std::string_view parent, std::string& out) {
  out += "{\"blocker\":";
  append_json_string(out, short_id(parent));
  out += ",\"child\":";
  append_json_string(out, short_id(child));
  out += "}\n";
}

}  // namespace

bool dependency_would_cycle(const std::vector<Task>& all_tasks, const std::string& child,
                            const std::string& parent) {
  // The views point into all_tasks, child and parent, which must stay unchanged during the search.
  std::unordered_map<std::string_view, std::vector<std::string_view>> graph;
  for (const Task& t : all_tasks) {
    if (t.blockers.empty()) continue;
    auto& set = graph[t.id];
    set.insert(set.end(), t.blockers.begin(), t.blockers.end());
  }
  graph[child].push_back(parent);
  // The search walks from parent along blockers. With child A and parent B, where B is blocked by
  // C and C by A, the queue yields B, C, then A, which equals child, so the result is true.
  std::deque<std::string_view> queue{parent};
  std::unordered_set<std::string_view> visited;
  while (!queue.empty()) {
    std::string_view id = queue.front();
    queue.pop_front();
    if (id == child) return true;
    // An id seen before is not expanded again, so the search ends even when the stored links
    // already hold a cycle.
    if (!visited.insert(id).second) continue;
    if (auto it = graph.find(id); it != graph.end()) {
      queue.insert(queue.end(), it->second.begin(), it->second.end());
    }
  }
  return false;
}

std::vector<std::string> dep_tree_children(const std::vector<Task>& all_tasks,
                                           std::string_view id) {
  std::vector<std::string> out;
  for (const Task& t : all_tasks) {
    if (t.parent && *t.parent == id) out.push_back(t.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

AppResult<void> run_dep(const std::vector<Task>& all_tasks, const DepCommand& command, bool json,
                        const std::string& timestamp, const DepStore& store,
                        const Palette& out_palette, std::string& out) {
  if (const auto* add = std::get_if<DepCommand::Add>(&command.value)) {
    std::vector<Task> live = live_tasks(all_tasks);
    auto child = resolve_task_in(live, add->child);
    if (!child.ok()) return std::move(child).error();
    auto parent = resolve_task_in(live, add->parent);
    if (!parent.ok()) return std::move(parent).error();
    // A task blocking itself is refused with the same message. The check gets all_tasks, not live,
    // so links through tombstones count as well.
    if (*child == *parent || dependency_would_cycle(all_tasks, *child, *parent)) {
      return AppError("adding dependency would create a cycle");
    }
    KELP_TRY(store.add_blocker(*child, *parent, timestamp));
    if (json) {
      append_link_json(*child, *parent, out);
    } else {
      append_link_line(*child, " blocked by ", *parent, out_palette, out);
    }
    return {};
  }
  if (const auto* rm = std::get_if<DepCommand::Rm>(&command.value)) {
    auto child = resolve_task_in(live_tasks(all_tasks), rm->child);
    if (!child.ok()) return std::move(child).error();
    // The blocker may be a tombstone, so a link to a task deleted later can still be removed.
    auto parent = resolve_task_in(all_tasks, rm->parent);
    if (!parent.ok()) return std::move(parent).error();
    KELP_TRY(store.remove_blocker(*child, *parent, timestamp));
    if (json) {
      append_link_json(*child, *parent, out);
    } else {
      append_link_line(*child, " no longer blocked by ", *parent, out_palette, out);
    }
    return {};
  }
  const auto& tree = std::get<DepCommand::Tree>(command.value);
  auto id = resolve_task_in(all_tasks, tree.id);
  if (!id.ok()) return std::move(id).error();
  if (json) {
    out += "{\"children\":[";
    bool first = true;
    for (const std::string& child : dep_tree_children(all_tasks, *id)) {
      // Only the first element goes without a leading comma; with no children the array stays
      // empty.
      out += first ? "{\"id\":" : ",{\"id\":";
      first = false;
      append_json_string(out, short_id(child));
      out += '}';
    }
    out += "],\"id\":";
    append_json_string(out, short_id(*id));
    out += "}\n";
    return {};
  }
  fmt_short_id(out, *id);
  out += '\n';
  for (const std::string& child : dep_tree_children(all_tasks, *id)) {
    out += "  ";
    fmt_short_id(out, child);
    out += '\n';
  }
  return {};
}

AppResult<void> cmd_dep(const ProjectOpener& open, const DepCommand& command, bool json,
                        CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto tasks = store.load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  DepStore changes;
  // Both lambdas hold store by reference; that works because project lives until run_dep has
  // returned.
  changes.add_blocker = [&store](const std::string& child, const std::string& parent,
                                 const std::string& timestamp) {
    return store.add_blocker(child, parent, timestamp);
  };
  changes.remove_blocker = [&store](const std::string& child, const std::string& parent,
                                    const std::string& timestamp) {
    return store.remove_blocker(child, parent, timestamp);
  };
  return run_dep(*tasks, command, json, env.now(), changes, *env.out_palette, env.out);
}

}  // namespace ko
