#include "src/cmd/doctor.h"

#include <algorithm>

#include "kelp/base/fatal.h"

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
      case FindingKind::WaitingChanges: break;  // counted in total alone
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

std::string short_ref(std::string_view id) {
  if (id.size() < 8) return "ko-" + std::string(id);
  return "ko-" + std::string(id.substr(id.size() - 7));
}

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
    const std::string& b = *top.next++;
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

AppResult<DoctorAnalysis> collect_doctor_findings(const std::vector<Task>& all_tasks) {
  DoctorAnalysis a;
  std::unordered_set<std::string> known;
  std::unordered_set<std::string> active;
  std::unordered_map<std::string_view, const Task*> by_id;
  known.reserve(all_tasks.size());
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
    if (parent == by_id.end()) {
      what = "parent references missing task ";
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
    std::unordered_set<std::string> visited;
    std::vector<std::string> cycle;
    for (const auto& [key, blockers] : graph) {
      if (visited.count(key) != 0) continue;
      cycle = find_blocker_cycle(key, graph, visited);
      if (!cycle.empty()) break;
    }
    if (cycle.empty()) break;
    if (cycle.size() < 2) kelp::fatal("cycle must have at least one edge");
    std::size_t edge = 0;
    for (std::size_t i = 1; i + 1 < cycle.size(); ++i) {
      if (cycle[i + 1] < cycle[edge + 1]) edge = i;
    }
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
      out += f.task;
    }
    out += " \u2014 ";
    out += f.detail;
    out += '\n';
  }
  out += '\n';
  out += std::to_string(report.summary.total);
  out += report.summary.total == 1 ? " issue" : " issues";
  if (fix) {
    out += " found, ";
    out += std::to_string(report.summary.fixed);
    out += " fixed\n";
  } else {
    out += " found. Run with --fix to repair.\n";
  }
}

std::optional<DoctorFinding> waiting_changes_finding(uint64_t count) {
  if (count == 0) return std::nullopt;
  DoctorFinding f;
  f.kind = FindingKind::WaitingChanges;
  f.detail = waiting_changes_text(count);
  f.active = false;
  return f;
}

AppResult<void> run_doctor(const std::vector<Task>& all_tasks, uint64_t waiting_changes, bool fix,
                           bool json, const RepairTasksFn& repair, const Palette& err_palette,
                           std::string& out, std::string& err) {
  auto analysis = collect_doctor_findings(all_tasks);
  if (!analysis.ok()) return std::move(analysis).error();
  DoctorReport report;
  report.findings = std::move(analysis->findings);
  if (auto waiting = waiting_changes_finding(waiting_changes)) {
    report.findings.push_back(std::move(*waiting));
  }
  if (fix && !analysis->repairs.empty()) {
    KELP_TRY(repair(analysis->repairs));
    for (DoctorFinding& f : report.findings) {
      if (f.active) f.fixed = true;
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

AppResult<void> cmd_doctor(const ProjectOpener& open, bool fix, bool json, CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  auto tasks = store.load_tasks(/*include_deleted=*/true);
  if (!tasks.ok()) return std::move(tasks).error();
  RepairTasksFn repair = [&store](const std::vector<TaskRepair>& repairs) {
    return store.repair_task(repairs);
  };
  return run_doctor(*tasks, store.waiting_change_count(), fix, json, repair, *env.err_palette,
                    env.out, env.err);
}

}  // namespace ko
