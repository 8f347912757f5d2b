// `ko next`: which open tasks to take up now, ranked by how much finishing
// each would unblock, weighted by its priority and its effort.
//
// The ranking looks only at open tasks and names each by its short form.
// A candidate is an open task blocked by no open task and parent of no open
// task. Its downstream score D sums the priority weights of the open tasks
// it blocks, transitively, each counted once. Scores:
//   impact: (D + 1) * P / E^0.25        effort: (D * 0.25 + 1) * P / (E * E)
// with P = 3/2/1 for high/medium/low priority and E = 1/2/3 for low/medium/
// high effort. Best first; equal scores by short form, byte order.
//
// Output on standard output:
//   text:  a table "#  ID  SCORE  TITLE" (score with two decimals, rounded
//          half to even from the exact double); with --verbose then
//          "\nmode: impact\n" and per row
//          "\n1. ko-XXXXXXX\n   (3.00 + 1.00) × 3.00 / 1.00^0.25 = 12.00\n"
//          "   Unblocks: 2 tasks (1 directly)\n"
//          (effort mode: "(D × 0.25 + 1.00) × P / E² = S").
//   JSON:  [{"direct_unblocked":1,"downstream_score":3.0,"effort":"low",
//           "effort_weight":1.0,"id":"ko-XXXXXXX","priority":"high",
//           "priority_weight":3.0,"rank":1,"score":12.0,"title":"..",
//           "total_unblocked":2},...]   numbers in shortest round-trip form
//   nothing to recommend: "No open tasks.\n" or "[]\n".
#ifndef KO_CMD_NEXT_H_
#define KO_CMD_NEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"
#include "src/output/palette.h"
#include "src/output/table.h"

namespace ko {

enum class ScoringMode : uint8_t { Impact, Effort };

// Exactly "impact" or "effort". Error: "invalid mode '{}': expected impact
// or effort".
AppResult<ScoringMode> parse_scoring_mode(std::string_view text);
std::string_view as_str(ScoringMode mode);

struct NextCandidate {
  std::string key;  // short form of the task id
  std::string title;
  std::string priority;         // "high", "medium", "low"
  std::string effort;           // "low", "medium", "high"
  uint32_t priority_level = 2;  // 1 high .. 3 low
  uint32_t effort_level = 2;    // 1 low .. 3 high
};

struct BlockerEdge {
  std::string task;     // short form of the blocked task
  std::string blocker;  // short form of its blocker (any id)
};

struct NextRecommendation {
  std::string id;  // short form
  std::string title;
  std::string priority;
  std::string effort;
  double score = 0;
  double downstream_score = 0;  // D
  double priority_weight = 0;   // P
  double effort_weight = 0;     // E
  uint64_t total_unblocked = 0;
  uint64_t direct_unblocked = 0;
};

// Weight of a level: P 3.0/2.0/1.0, E 1.0/2.0/3.0 for levels 1/2/3; 2.0 for
// any other level.
double priority_weight(uint32_t level);
double effort_weight(uint32_t level);

// One candidate per open task of `tasks`, in list order.
std::vector<NextCandidate> collect_next_candidates(const std::vector<Task>& tasks);
// (task, blocker) per blocker of each open task, in list order.
std::vector<BlockerEdge> collect_blocker_edges(const std::vector<Task>& tasks);
// Short forms of the parents of the open tasks.
std::unordered_set<std::string> collect_open_parent_keys(const std::vector<Task>& tasks);

// What the ranking knows of one open task; a later candidate with the same
// key replaces an earlier one.
struct NextNode {
  uint32_t priority_level = 2;
  uint32_t effort_level = 2;
  const NextCandidate* candidate = nullptr;  // title, priority, effort texts
};
using NextNodeTable = std::unordered_map<std::string_view, NextNode>;
// Blocker key -> keys of the open tasks it blocks directly.
using DependentsTable = std::unordered_map<std::string_view, std::vector<std::string_view>>;

struct DownstreamCounts {
  double downstream_score = 0;  // D
  uint64_t total_unblocked = 0;
  uint64_t direct_unblocked = 0;
};

// Breadth-first walk over the dependents of `key`; every reached task
// counts once, `key` itself never.
DownstreamCounts downstream_walk(std::string_view key, const DependentsTable& dependents,
                                 const NextNodeTable& nodes);

// One recommendation per key of `keys`, in that order.
std::vector<NextRecommendation> score_candidate(const std::vector<std::string_view>& keys,
                                                const DependentsTable& dependents,
                                                const NextNodeTable& nodes, ScoringMode mode);

// The whole ranking, best first, at most `limit` entries.
std::vector<NextRecommendation> build_unblock_graph(
    const std::vector<NextCandidate>& candidates, const std::vector<BlockerEdge>& edges,
    const std::unordered_set<std::string>& parent_keys, ScoringMode mode, uint64_t limit);

// The ranking of the live tasks `tasks` (the three collectors, then
// build_unblock_graph).
std::vector<NextRecommendation> rank_next_tasks(const std::vector<Task>& tasks, ScoringMode mode,
                                                uint64_t limit);

// `value` in fixed point with two decimals, rounded to nearest from the
// exact double, ties to even (0.625 -> "0.62").
std::string format_two_decimals(double value);
// Appends the shortest text that reads back as `value`, always with a
// fraction or an exponent ("3.0", "1.6817928305074292"); non-finite
// values, which JSON cannot hold, as null.
void append_json_double(std::string& out, double value);

// Appends the JSON object of one row (keys in byte order).
void next_row_json(const NextRecommendation& rec, uint64_t rank, std::string& out);

// Appends the whole output drawn above. `colour_on`: the ID cells are bold;
// table lines are at most `width` columns (table.h).
void format_next(const std::vector<NextRecommendation>& recs, ScoringMode mode, bool verbose,
                 bool json, bool colour_on, std::string& out,
                 size_t width = kOffTerminalTableWidth);

// The command once the project's live tasks are loaded. The handler checks
// the mode (before opening the project), loads with deleted tasks left out,
// then calls this.
void run_next(const std::vector<Task>& live_tasks, ScoringMode mode, bool verbose, uint64_t limit,
              bool json, bool colour_on, std::string& out, size_t width = kOffTerminalTableWidth);

// The handler: checks `mode_text` before anything else, then opens the
// project, loads the live tasks and runs run_next. Errors: "invalid mode
// '{}': expected impact or effort", those of opening and loading.
AppResult<void> cmd_next(const ProjectOpener& open, std::string_view mode_text, bool verbose,
                         uint64_t limit, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_NEXT_H_
