/*
 * Ranks the open tasks by their own weight and by the work that waits on them. rank_next_tasks
 * reduces the tasks to candidates, blocker edges and parent keys, all under short ids.
 * build_unblock_graph links them, leaves out blocked tasks and parents of open tasks, has
 * score_candidate walk downstream from each remaining key, then sorts and cuts the result.
 * format_next renders those records as a table, with an optional explanation, or as JSON. Graph
 * nodes point into the candidate vector, so it must stay in place while the graph is in use.
 */
#include "src/cmd/next.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>

#include "src/cmd/cells.h"
#include "src/db/task.h"
#include "src/output/table.h"

namespace ko {

AppResult<ScoringMode> parse_scoring_mode(std::string_view text) {
  if (text == "impact") return ScoringMode::Impact;
  if (text == "effort") return ScoringMode::Effort;
  return AppError("invalid mode '" + std::string(text) + "': expected impact or effort");
}

std::string_view as_str(ScoringMode mode) {
  return mode == ScoringMode::Effort ? "effort" : "impact";
}

// Level 1 is the highest priority and weighs most. Levels other than 1 and 3 weigh as the middle
// one.
double priority_weight(uint32_t level) {
  if (level == 1) return 3.0;
  if (level == 3) return 1.0;
  return 2.0;
}

// Runs opposite to priority_weight: level 1 weighs least, because effort divides the score.
double effort_weight(uint32_t level) {
  if (level == 1) return 1.0;
  if (level == 3) return 3.0;
  return 2.0;
}

std::vector<NextCandidate> collect_next_candidates(const std::vector<Task>& tasks) {
  std::vector<NextCandidate> out;
  for (const Task& t : tasks) {
    // Tasks in progress or closed get no node, so they are neither recommended nor counted as
    // blockers.
    if (t.status != TaskStatus::Open) continue;
    NextCandidate& c = out.emplace_back();
    c.key = short_id(t.id);
    c.title = t.title;
    c.priority = as_str(t.priority);
    c.effort = as_str(t.effort);
    // The enum code plus one gives the levels the weight functions test, so reordering either enum
    // would change the scores.
    c.priority_level = static_cast<uint32_t>(t.priority) + 1;
    c.effort_level = static_cast<uint32_t>(t.effort) + 1;
  }
  return out;
}

std::vector<BlockerEdge> collect_blocker_edges(const std::vector<Task>& tasks) {
  std::vector<BlockerEdge> out;
  for (const Task& t : tasks) {
    if (t.status != TaskStatus::Open) continue;
    // The blocker's own status is not looked at here; build_unblock_graph drops edges whose
    // blocker is not an open task.
    for (const std::string& b : t.blockers) out.push_back({short_id(t.id), short_id(b)});
  }
  return out;
}

// Holds a parent back while a child is open. Once no child is open, the parent can be recommended
// itself.
std::unordered_set<std::string> collect_open_parent_keys(const std::vector<Task>& tasks) {
  std::unordered_set<std::string> out;
  for (const Task& t : tasks) {
    if (t.status == TaskStatus::Open && t.parent) out.insert(short_id(*t.parent));
  }
  return out;
}

// Walks breadth first through everything that waits on `key`, directly or not. If A blocks B and
// C, and both block D, then A has 2 direct and 3 total; with all three at middle priority the
// downstream score is 6.0.
DownstreamCounts downstream_walk(std::string_view key, const DependentsTable& dependents,
                                 const NextNodeTable& nodes) {
  DownstreamCounts c;
  // Starting with `key` in the set keeps the task from counting itself. Marking keys when they are
  // queued counts a task reached by two paths once and ends the walk on a cycle.
  std::unordered_set<std::string_view> visited{key};
  std::deque<std::string_view> queue;
  if (auto it = dependents.find(key); it != dependents.end()) {
    for (std::string_view d : it->second) {
      if (visited.insert(d).second) {
        queue.push_back(d);
        ++c.direct_unblocked;
      }
    }
  }
  while (!queue.empty()) {
    std::string_view x = queue.front();
    queue.pop_front();
    if (auto n = nodes.find(x); n != nodes.end()) {
      c.downstream_score += priority_weight(n->second.priority_level);
    }
    if (auto it = dependents.find(x); it != dependents.end()) {
      for (std::string_view y : it->second) {
        if (visited.insert(y).second) queue.push_back(y);
      }
    }
    ++c.total_unblocked;
  }
  return c;
}

std::vector<NextRecommendation> score_candidate(const std::vector<std::string_view>& keys,
                                                const DependentsTable& dependents,
                                                const NextNodeTable& nodes, ScoringMode mode) {
  std::vector<NextRecommendation> out;
  out.reserve(keys.size());
  for (std::string_view k : keys) {
    DownstreamCounts c = downstream_walk(k, dependents, nodes);
    NextRecommendation& r = out.emplace_back();
    r.id = k;
    // Middle weights stand in for a key without a node. Keys from build_unblock_graph come from
    // the node table, so they do not need them.
    double p = 2.0;
    double e = 2.0;
    if (auto n = nodes.find(k); n != nodes.end()) {
      p = priority_weight(n->second.priority_level);
      e = effort_weight(n->second.effort_level);
      if (const NextCandidate* cand = n->second.candidate) {
        r.title = cand->title;
        r.priority = cand->priority;
        r.effort = cand->effort;
      }
    }
    double d = c.downstream_score;
    // The added 1.0 lets a task that unblocks nothing still score by its own weights. With d = 4,
    // p = 3 and e = 2, impact gives 5 * 3 / 2^0.25 = 12.61 and effort gives 2 * 3 / 4 = 1.50.
    // Going from effort weight 1 to 3 divides the score by about 1.32 in impact mode but by 9 in
    // effort mode.
    r.score = mode == ScoringMode::Impact ? (d + 1.0) * p / std::pow(e, 0.25)
                                          : (d * 0.25 + 1.0) * p / (e * e);
    r.downstream_score = d;
    r.priority_weight = p;
    r.effort_weight = e;
    r.total_unblocked = c.total_unblocked;
    r.direct_unblocked = c.direct_unblocked;
  }
  return out;
}

std::vector<NextRecommendation> build_unblock_graph(
    const std::vector<NextCandidate>& candidates, const std::vector<BlockerEdge>& edges,
    const std::unordered_set<std::string>& parent_keys, ScoringMode mode, uint64_t limit) {
  if (limit == 0) return {};
  NextNodeTable nodes;
  nodes.reserve(candidates.size());
  for (const NextCandidate& c : candidates) {
    // The address of `c` is kept, so the loop variable must remain a reference.
    nodes[c.key] = NextNode{c.priority_level, c.effort_level, &c};
  }
  // Both ends must be open tasks: any other blocker blocks nobody.
  std::unordered_set<std::string_view> blocked;
  DependentsTable dependents;
  for (const BlockerEdge& e : edges) {
    auto t = nodes.find(e.task);
    auto b = nodes.find(e.blocker);
    if (t == nodes.end() || b == nodes.end()) continue;
    blocked.insert(t->first);
    // Edges are turned round here: "B is blocked by A" adds B to A's dependents, the direction
    // downstream_walk follows.
    std::vector<std::string_view>& deps = dependents[b->first];
    // The table is a set: an edge listed twice links once.
    if (std::find(deps.begin(), deps.end(), t->first) == deps.end()) deps.push_back(t->first);
  }
  std::vector<std::string_view> keys;
  for (const auto& [key, node] : nodes) {
    // Tasks on a blocker cycle all count as blocked, so none of them is offered, though a walk
    // from a task outside can still reach them.
    if (blocked.count(key) != 0 || parent_keys.count(std::string(key)) != 0) continue;
    keys.push_back(key);
  }
  std::vector<NextRecommendation> recs = score_candidate(keys, dependents, nodes, mode);
  // The id settles equal scores, so the order does not depend on how the node table iterates.
  std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  // Cut only after sorting, so the best are kept. The cast loses nothing, as `limit` is below the
  // size here.
  if (recs.size() > limit) recs.resize(static_cast<std::size_t>(limit));
  return recs;
}

std::vector<NextRecommendation> rank_next_tasks(const std::vector<Task>& tasks, ScoringMode mode,
                                                uint64_t limit) {
  std::vector<NextCandidate> candidates = collect_next_candidates(tasks);
  return build_unblock_graph(candidates, collect_blocker_edges(tasks),
                             collect_open_parent_keys(tasks), mode, limit);
}

std::string format_two_decimals(double value) {
  // Large enough for any finite double: up to 309 integer digits, a sign, the point and two
  // decimals.
  char buf[400];
  // Fixed notation with a precision rounds the exact binary value, ties to
  // even, as printf does.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return "nan";
  return std::string(buf, r.ptr);
}

void append_json_double(std::string& out, double value) {
  // JSON has no infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // The shortest form of a whole number has no point: 3.0 comes out as "3" and is completed to
  // "3.0", so readers still see a float. A text with an exponent is left alone.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Keys are written by hand in ascending order, each later one carrying its own leading comma; a
// new field has to go in at its sorted place.
void next_row_json(const NextRecommendation& rec, uint64_t rank, std::string& out) {
  auto number = [&](const char* key, double v) {
    out += key;
    append_json_double(out, v);
  };
  auto text = [&](const char* key, std::string_view v) {
    out += key;
    append_json_string(out, v);
  };
  out += "{\"direct_unblocked\":";
  out += std::to_string(rec.direct_unblocked);
  number(",\"downstream_score\":", rec.downstream_score);
  text(",\"effort\":", rec.effort);
  number(",\"effort_weight\":", rec.effort_weight);
  text(",\"id\":", rec.id);
  text(",\"priority\":", rec.priority);
  number(",\"priority_weight\":", rec.priority_weight);
  out += ",\"rank\":";
  out += std::to_string(rank);
  number(",\"score\":", rec.score);
  text(",\"title\":", rec.title);
  out += ",\"total_unblocked\":";
  out += std::to_string(rec.total_unblocked);
  out += '}';
}

void format_next(const std::vector<NextRecommendation>& recs, ScoringMode mode, bool verbose,
                 bool json, bool colour_on, std::string& out, size_t width) {
  // Handled before the empty check, so no recommendations give "[]" and not the sentence below.
  if (json) {
    out += '[';
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (i) out += ',';
      next_row_json(recs[i], i + 1, out);
    }
    out += "]\n";
    return;
  }
  if (recs.empty()) {
    out += "No open tasks.\n";
    return;
  }
  Table table;
  table.set_max_width(width);
  table.set_header({"#", "ID", "SCORE", "TITLE"});
  for (std::size_t i = 0; i < recs.size(); ++i) {
    table.add_row({TableCell{std::to_string(i + 1)}, short_id_cell(recs[i].id, colour_on),
                   TableCell{format_two_decimals(recs[i].score)}, TableCell{recs[i].title}});
  }
  out += table.render();
  if (!verbose) return;
  out += "\nmode: ";
  out += as_str(mode);
  out += '\n';
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const NextRecommendation& r = recs[i];
    out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    fmt_short_id(out, r.id);
    out += "\n   (";
    out += format_two_decimals(r.downstream_score);
    // Spells out the formula of score_candidate and must change with it. For the weights 4, 3 and
    // 2, impact mode prints "(4.00 + 1.00) × 3.00 / 2.00^0.25 = 12.61".
    out += mode == ScoringMode::Impact ? " + 1.00) \u00d7 " : " \u00d7 0.25 + 1.00) \u00d7 ";
    out += format_two_decimals(r.priority_weight);
    out += " / ";
    out += format_two_decimals(r.effort_weight);
    out += mode == ScoringMode::Impact ? "^0.25 = " : "\u00b2 = ";
    out += format_two_decimals(r.score);
    out += "\n   Unblocks: ";
    out += std::to_string(r.total_unblocked);
    out += r.total_unblocked == 1 ? " task (" : " tasks (";
    out += std::to_string(r.direct_unblocked);
    out += " directly)\n";
  }
}

void run_next(const std::vector<Task>& live_tasks, ScoringMode mode, bool verbose, uint64_t limit,
              bool json, bool colour_on, std::string& out, size_t width) {
  // Ranking and rendering get the same mode, otherwise the explanation would not match the scores.
  format_next(rank_next_tasks(live_tasks, mode, limit), mode, verbose, json, colour_on, out, width);
}

AppResult<void> cmd_next(const ProjectOpener& open, std::string_view mode_text, bool verbose,
                         uint64_t limit, bool json, CommandEnv& env) {
  // Parsed first, so a bad mode is reported without opening the project.
  auto mode = parse_scoring_mode(mode_text);
  if (!mode.ok()) return std::move(mode).error();
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  run_next(*tasks, *mode, verbose, limit, json, env.out_colour, env.out, env.out_width);
  return {};
}

}  // namespace ko
