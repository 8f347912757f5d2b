/*
 * Finds broken links, cycles, unreadable tasks and waiting changes in a project, and repairs what
 * it can when asked. cmd_doctor gathers a DoctorInput from the store and passes the store's repair
 * and set-aside calls as functions to run_doctor. That calls collect_doctor_findings for the link
 * problems, adds the unreadable tasks and then the waiting changes, and keeps this order because
 * later steps locate their findings by index. Repairs are planned along with the findings but run
 * only with fix set; the summary is counted last and the report goes out as JSON or as text.
 */
#include "src/cmd/doctor.h"

#include <algorithm>

#include "kelp/base/fatal.h"
#include "src/output/escape.h"

namespace ko {

namespace {

constexpr std::string_view kArrow = " \u2192 ";

std::string join_refs(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += kArrow;
    out += short_ref(ids[i]);
  }
  return out;
}

}  // namespace

std::string_view json_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::DanglingParent: return "dangling_parent";
    case FindingKind::DanglingBlocker: return "dangling_blocker";
    case FindingKind::BlockerCycle: return "blocker_cycle";
    case FindingKind::ParentCycle: return "parent_cycle";
    case FindingKind::WaitingChanges: return "waiting_changes";
    case FindingKind::UnreadableTask: return "unreadable_task";
  }
  return "dangling_parent";
}

std::string_view DoctorFinding::label() const {
  switch (kind) {
    case FindingKind::DanglingParent: return "dangling parent";
    case FindingKind::DanglingBlocker: return "dangling blocker";
    case FindingKind::BlockerCycle:
      return active ? "blocker cycle (active)" : "blocker cycle (inert)";
    case FindingKind::ParentCycle: return "parent cycle";
    case FindingKind::WaitingChanges: return "waiting changes";
    case FindingKind::UnreadableTask: return "unreadable task";
  }
  return "";
}

void DoctorFinding::serialize(std::string& out) const {
  out += "{\"kind\":\"";
  out += json_name(kind);
  out += "\",\"task\":";
  append_json_string(out, task);
  out += ",\"detail\":";
  append_json_string(out, detail);
  out += active ? ",\"active\":true" : ",\"active\":false";
  out += fixed ? ",\"fixed\":true}" : ",\"fixed\":false}";
}

DoctorSummary DoctorSummary::count(const std::vector<DoctorFinding>& findings) {
  DoctorSummary s;
  for (const DoctorFinding& f : findings) {
    switch (f.kind) {
      case FindingKind::DanglingParent: ++s.dangling_parents; break;
      case FindingKind::DanglingBlocker: ++s.dangling_blockers; break;
      case FindingKind::BlockerCycle: ++s.blocker_cycles; break;
      case FindingKind::ParentCycle: ++s.parent_cycles; break;
      case FindingKind::WaitingChanges: ++s.waiting_changes; break;
      case FindingKind::UnreadableTask: ++s.unreadable_tasks; break;
    }
    if (f.fixed) ++s.fixed;
  }
  s.total = findings.size();
  return s;
}

void DoctorSummary::serialize(std::string& out) const {
  auto field = [&](const char* key, uint64_t v) {
    out += key;
    out += std::to_string(v);
  };
  field("{\"dangling_parents\":", dangling_parents);
  field(",\"dangling_blockers\":", dangling_blockers);
  field(",\"blocker_cycles\":", blocker_cycles);
  field(",\"parent_cycles\":", parent_cycles);
  // These two keys appear only when non-zero, while the others are written even at 0, so a reader
  // must treat a missing key as zero.
  if (unreadable_tasks != 0) field(",\"unreadable_tasks\":", unreadable_tasks);
  if (waiting_changes != 0) field(",\"waiting_changes\":", waiting_changes);
  field(",\"total\":", total);
  field(",\"fixed\":", fixed);
  out += '}';
}

void DoctorReport::serialize(std::string& out) const {
  out += "{\"findings\":[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) out += ',';
    findings[i].serialize(out);
  }
  out += "],\"summary\":";
  summary.serialize(out);
  out += '}';
}

// Keeps the last seven characters: "abcdefghij" gives "ko-defghij". An id of seven or fewer
// characters is used whole, which also keeps the subtraction from wrapping below zero.
std::string short_ref(std::string_view id) {
  if (id.size() < 8) return "ko-" + std::string(id);
  return "ko-" + std::string(id.substr(id.size() - 7));
}

// Depth-first search with its own stack, so a long chain cannot exhaust the call stack. The result
// starts and ends with the same id, or is empty when start reaches no cycle through unvisited
// nodes. The caller shares visited between calls, so a node is expanded once per pass.
std::vector<std::string> find_blocker_cycle(const std::string& start, const BlockerGraph& graph,
                                            std::unordered_set<std::string>& visited) {
  struct Frame {
    const std::string* node;
    const std::set<std::string>* blockers;  // null: no entry in the graph
    std::set<std::string>::const_iterator next;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::string_view, std::size_t> on_stack;  // id -> position
  auto push = [&](const std::string& node) {
    visited.insert(node);
    on_stack.emplace(node, stack.size());
    auto it = graph.find(node);
    if (it == graph.end()) {
      stack.push_back({&node, nullptr, {}});
    } else {
      stack.push_back({&it->first, &it->second, it->second.begin()});
    }
  };
  push(start);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.blockers == nullptr || top.next == top.blockers->end()) {
      on_stack.erase(*top.node);
      stack.pop_back();
      continue;
    }
    // The iterator moves on before push, which can reallocate the stack and leave top dangling; b
    // refers to the set's element and stays valid.
    const std::string& b = *top.next++;
    // This test must precede the visited test, since nodes on the stack are visited too. With A,
    // B, C on the stack and B among C's blockers, the position is 1 and the cycle is B, C, B.
    if (auto pos = on_stack.find(b); pos != on_stack.end()) {
      std::vector<std::string> cycle;
      for (std::size_t i = pos->second; i < stack.size(); ++i) cycle.push_back(*stack[i].node);
      cycle.push_back(b);
      return cycle;
    }
    if (visited.count(b) == 0) push(b);
  }
  return {};
}

std::unordered_map<std::string, std::string> build_parent_map(
    const std::vector<Task>& tasks, const std::unordered_set<std::string>& known) {
  std::unordered_map<std::string, std::string> out;
  for (const Task& t : tasks) {
    if (t.parent && known.count(*t.parent) != 0) out[t.id] = *t.parent;
  }
  return out;
}

// Findings and repairs are two separate lists, not pairs: an inert blocker cycle adds a finding
// without a repair. Each finding starts with fixed false; run_doctor sets it later.
AppResult<DoctorAnalysis> collect_doctor_findings(
    const std::vector<Task>& all_tasks, const std::unordered_set<std::string>& also_known) {
  DoctorAnalysis a;
  // Ids of tasks that exist but could not be read count as known, so links to them are not
  // reported as dangling.
  std::unordered_set<std::string> known = also_known;
  std::unordered_set<std::string> active;
  std::unordered_map<std::string_view, const Task*> by_id;
  known.reserve(all_tasks.size() + also_known.size());
  for (const Task& t : all_tasks) {
    known.insert(t.id);
    by_id[t.id] = &t;
    if (!t.is_deleted() && t.status != TaskStatus::Closed) active.insert(t.id);
  }

  // 1. Dangling parents.
  for (const Task& t : all_tasks) {
    if (t.is_deleted() || !t.parent) continue;
    auto parent = by_id.find(*t.parent);
    const char* what = nullptr;
    if (known.count(*t.parent) == 0) {
      what = "parent references missing task ";
    } else if (parent == by_id.end()) {
      continue;  // a task that does not read, found below
    } else if (parent->second->is_deleted()) {
      what = "parent references tombstoned task ";
    } else {
      continue;
    }
    a.findings.push_back(
        {FindingKind::DanglingParent, short_id(t.id), what + short_ref(*t.parent), true, false});
    a.repairs.push_back(TaskRepair::clear_parent(t.id));
  }

  // 2. Dangling blockers.
  for (const Task& t : all_tasks) {
    if (t.is_deleted()) continue;
    for (const std::string& b : t.blockers) {
      // Tombstones are in known, so a blocker that was deleted is no finding here, unlike a
      // deleted parent above.
      if (known.count(b) != 0) continue;
      a.findings.push_back({FindingKind::DanglingBlocker, short_id(t.id),
                            "blocker references missing task " + short_ref(b), true, false});
      a.repairs.push_back(TaskRepair::remove_blocker(t.id, b));
    }
  }

  // 3. Blocker cycles: one per pass, each pass breaking one edge.
  BlockerGraph graph;
  for (const Task& t : all_tasks) {
    for (const std::string& b : t.blockers) {
      if (known.count(b) != 0) graph[t.id].insert(b);
    }
  }
  for (;;) {
    // Starts afresh in each pass because the edge removed at the end changes what is reachable.
    // The loop ends since every pass that finds a cycle takes one edge away.
    std::unordered_set<std::string> visited;
    std::vector<std::string> cycle;
    for (const auto& [key, blockers] : graph) {
      if (visited.count(key) != 0) continue;
      cycle = find_blocker_cycle(key, graph, visited);
      if (!cycle.empty()) break;
    }
    if (cycle.empty()) break;
    if (cycle.size() < 2) kelp::fatal("cycle must have at least one edge");
    // Picks the edge with the smallest blocker id, so the choice does not depend on where the
    // search entered the cycle. For B, C, A, B the targets are C, A, B; A is smallest, so edge
    // becomes 1 and C loses its blocker A.
    std::size_t edge = 0;
    for (std::size_t i = 1; i + 1 < cycle.size(); ++i) {
      if (cycle[i + 1] < cycle[edge + 1]) edge = i;
    }
    // The graph also holds links of closed and deleted tasks. One such task on the cycle makes it
    // inert, and then no repair is planned.
    bool is_active = true;
    for (std::size_t i = 0; i + 1 < cycle.size(); ++i) {
      if (active.count(cycle[i]) == 0) is_active = false;
    }
    a.findings.push_back(
        {FindingKind::BlockerCycle, short_ref(cycle[edge]), join_refs(cycle), is_active, false});
    if (is_active) {
      auto from = normalize_task_id(cycle[edge]);
      if (!from.ok()) return std::move(from).error();
      auto to = normalize_task_id(cycle[edge + 1]);
      if (!to.ok()) return std::move(to).error();
      a.repairs.push_back(TaskRepair::remove_blocker(std::move(*from), std::move(*to)));
    }
    // The edge leaves the working graph even for an inert cycle; otherwise the next pass could
    // find the same cycle again and the loop would not end.
    graph[cycle[edge]].erase(cycle[edge + 1]);
  }

  // 4. Parent cycles: each chain holds at most one, reported once.
  std::unordered_map<std::string, std::string> parents = build_parent_map(all_tasks, known);
  std::unordered_set<std::string> visited;
  for (const Task& t : all_tasks) {
    if (visited.count(t.id) != 0) continue;
    std::vector<std::string> path;
    std::unordered_map<std::string, std::size_t> on_path;  // id -> position
    const std::string* current = &t.id;
    for (;;) {
      // Meeting an id of this walk closes a cycle, and the tail before it is cut off. For D, B, A
      // with B as A's parent, the position is 1 and the cycle B, A, B; the smallest id is A, so
      // A's parent is cleared.
      if (auto pos = on_path.find(*current); pos != on_path.end()) {
        std::vector<std::string> cycle(path.begin() + static_cast<std::ptrdiff_t>(pos->second),
                                       path.end());
        cycle.push_back(*current);
        if (cycle.size() < 2) kelp::fatal("cycle must have at least one node");
        const std::string& m = *std::min_element(cycle.begin(), cycle.end() - 1);
        a.findings.push_back(
            {FindingKind::ParentCycle, short_ref(m), join_refs(cycle), true, false});
        auto id = normalize_task_id(m);
        if (!id.ok()) return std::move(id).error();
        a.repairs.push_back(TaskRepair::clear_parent(std::move(*id)));
        break;
      }
      // An id from an earlier walk ends this one, because a cycle beyond it was already reported
      // then.
      if (visited.count(*current) != 0) break;
      on_path.emplace(*current, path.size());
      path.push_back(*current);
      auto next = parents.find(*current);
      if (next == parents.end()) break;
      current = &next->second;
    }
    for (std::string& id : path) visited.insert(std::move(id));
  }
  return a;
}

// Goes through the faults in order: a bad blocker or log entry is removed, a field with a default
// is reset, and anything else costs the whole task. done is the matching text, joined with commas.
UnreadableRepair unreadable_task_repair(const UnreadableTask& task) {
  // The keys with a default: what a new task or a task without them gets.
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"description", ""},    {"type", "task"},     {"status", "open"},
      {"priority", "medium"}, {"effort", "medium"}, {"parent", ""},
  };
  UnreadableRepair out;
  for (const TaskFault& f : task.faults) {
    if (!out.done.empty()) out.done += ", ";
    if (f.field == "blockers" || f.field == "logs") {
      out.repairs.push_back(TaskRepair::remove_entry(task.key, f.field, f.entry));
      out.done += (f.field == "logs" ? "removed log '" : "removed blocker '") + f.entry + "'";
      continue;
    }
    const auto* d = std::find_if(std::begin(kDefaults), std::end(kDefaults),
                                 [&](const auto& e) { return e.first == f.field; });
    if (f.field.empty() || d == std::end(kDefaults)) {
      // Assigns rather than appends, since removing the task makes the earlier repairs pointless.
      // Faults in priority and then title leave one remove_task and the text "removed the task:
      // title has no default".
      out.repairs = {TaskRepair::remove_task(task.key)};
      out.done =
          f.field.empty() ? "removed the task" : "removed the task: " + f.field + " has no default";
      return out;
    }
    out.repairs.push_back(TaskRepair::set_text(task.key, f.field, std::string(d->second)));
    out.done += f.field == "parent" ? std::string("parent cleared")
                                    : f.field + " set to '" + std::string(d->second) + "'";
  }
  return out;
}

void print_doctor_report(const DoctorReport& report, bool fix, const Palette& p, std::string& out) {
  if (report.findings.empty()) {
    out += p.green;
    out += "info:";
    out += p.reset;
    out += " no issues found\n";
    return;
  }
  for (const DoctorFinding& f : report.findings) {
    out += f.fixed ? p.green : p.yellow;
    out += f.fixed ? "fixed:" : "issue:";
    out += p.reset;
    out += ' ';
    out += f.label();
    if (!f.task.empty()) {
      out += ": ";
      // task may be a raw key and detail may hold a file name, so control characters in them are
      // escaped before they reach the terminal.
      append_escaped_control(&out, f.task);
    }
    out += " \u2014 ";
    append_escaped_control(&out, f.detail);
    out += '\n';
  }
  out += '\n';
  out += std::to_string(report.summary.total);
  out += report.summary.total == 1 ? " issue" : " issues";
  const bool repairable = std::any_of(report.findings.begin(), report.findings.end(),
                                      [](const DoctorFinding& f) { return f.active; });
  if (fix) {
    out += " found, ";
    out += std::to_string(report.summary.fixed);
    out += " fixed\n";
  } else if (repairable) {
    out += " found. Run with --fix to repair.\n";
  } else {
    out += " found.\n";
  }
}

// Left inactive, so on its own it does not bring up the hint to run with --fix.
std::optional<DoctorFinding> waiting_changes_finding(uint64_t count) {
  if (count == 0) return std::nullopt;
  DoctorFinding f;
  f.kind = FindingKind::WaitingChanges;
  f.detail = waiting_changes_text(count);
  f.active = false;
  return f;
}

AppResult<void> run_doctor(const DoctorInput& input, bool fix, bool json,
                           const RepairTasksFn& repair, const SetAsideFn& set_aside,
                           const Palette& err_palette, std::string& out, std::string& err) {
  std::unordered_set<std::string> unread_ids;
  for (const UnreadableTask& u : input.unreadable) {
    if (auto id = normalize_task_id(u.key); id.ok()) unread_ids.insert(std::move(*id));
  }
  auto analysis = collect_doctor_findings(input.tasks, unread_ids);
  if (!analysis.ok()) return std::move(analysis).error();
  DoctorReport report;
  report.findings = std::move(analysis->findings);
  std::vector<TaskRepair> repairs = std::move(analysis->repairs);
  // Findings before this index are about links, those from here to waiting_at about unreadable
  // tasks, the rest about waiting changes. The steps below rely on that layout, so a new kind must
  // not be put in between.
  const size_t link_findings = report.findings.size();

  // What each unreadable task's finding says once it is fixed.
  std::vector<std::string> done;
  for (const UnreadableTask& u : input.unreadable) {
    DoctorFinding f;
    f.kind = FindingKind::UnreadableTask;
    auto id = normalize_task_id(u.key);
    f.task = id.ok() ? short_id(*id) : u.key;
    for (const TaskFault& fault : u.faults) {
      if (!f.detail.empty()) f.detail += "; ";
      f.detail += fault.describe();
    }
    UnreadableRepair r = unreadable_task_repair(u);
    for (TaskRepair& t : r.repairs) repairs.push_back(std::move(t));
    done.push_back(std::move(r.done));
    report.findings.push_back(std::move(f));
  }
  const size_t waiting_at = report.findings.size();
  for (const std::string& file : input.waiting_files) {
    DoctorFinding f;
    f.kind = FindingKind::WaitingChanges;
    f.detail = "'" + file + "' holds changes that wait for changes this project does not have";
    report.findings.push_back(std::move(f));
  }
  // The plain count is used only when no files are listed, so the same changes are not reported
  // twice.
  if (input.waiting_files.empty()) {
    if (auto waiting = waiting_changes_finding(input.waiting_changes)) {
      report.findings.push_back(std::move(*waiting));
    }
  }

  if (fix && !repairs.empty()) {
    // All repairs go in one call, and no finding is marked fixed until it has succeeded.
    KELP_TRY(repair(repairs));
    for (size_t i = 0; i < waiting_at; ++i) {
      DoctorFinding& f = report.findings[i];
      if (!f.active) continue;
      f.fixed = true;
      // done has one entry per unreadable task: with 3 link findings, finding 4 takes done[1].
      if (i >= link_findings) f.detail += "; " + done[i - link_findings];
    }
  }
  // set_aside may be null, as in the overload below. The returned names are matched to the waiting
  // findings by position, and the loop stops at the shorter of the two.
  if (fix && !input.waiting_files.empty() && set_aside) {
    auto moved = set_aside();
    if (!moved.ok()) return std::move(moved).error();
    for (size_t i = 0; i < moved->size() && waiting_at + i < report.findings.size(); ++i) {
      DoctorFinding& f = report.findings[waiting_at + i];
      f.fixed = true;
      f.detail += "; set aside as '" + (*moved)[i] + "'";
    }
  }
  report.summary = DoctorSummary::count(report.findings);
  if (json) {
    report.serialize(out);
    out += '\n';
  } else {
    print_doctor_report(report, fix, err_palette, err);
  }
  return {};
}

// Passes no file list and no set-aside function, so waiting changes are only counted and the
// unreadable list is empty.
AppResult<void> run_doctor(const std::vector<Task>& all_tasks, uint64_t waiting_changes, bool fix,
                           bool json, const RepairTasksFn& repair, const Palette& err_palette,
                           std::string& out, std::string& err) {
  DoctorInput input;
  input.tasks = all_tasks;
  input.waiting_changes = waiting_changes;
  return run_doctor(input, fix, json, repair, nullptr, err_palette, out, err);
}

AppResult<void> cmd_doctor(const ProjectOpener& open, bool fix, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  DoctorInput input;
  auto tasks = store.load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  input.tasks = std::move(*tasks);
  input.unreadable = store.unreadable_tasks();
  input.waiting_changes = store.waiting_change_count();
  if (input.waiting_changes != 0) input.waiting_files = store.waiting_change_files();
  // Both functions hold store by reference and are used only while project is alive in this call.
  RepairTasksFn repair = [&store](const std::vector<TaskRepair>& repairs) {
    return store.repair_task(repairs);
  };
  SetAsideFn set_aside = [&store] { return store.set_aside_waiting_changes(); };
  return run_doctor(input, fix, json, repair, set_aside, *env.err_palette, env.out, env.err);
}

}  // namespace ko
