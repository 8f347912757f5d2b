/*
 * Checks how open tasks are ranked for what to do next and how the ranking is printed. Task
 * vectors are built in memory and passed straight to rank_next_tasks, which scores, orders and
 * cuts them, or to run_next, which writes the result to a string as a table or as JSON. Tasks and
 * their blockers get ids from the same id(), while results are compared in the short form from
 * key().
 */
#include "src/cmd/next.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/src/cmd/task_rows.h"

namespace ko {
namespace {

using testing_rows::id;

// A blocker is just an id, so a letter with no task of its own, such as Z, gives a missing
// blocker.
Task task(char c, Priority p = Priority::Medium, Effort e = Effort::Medium,
          std::vector<char> blockers = {}, TaskStatus s = TaskStatus::Open) {
  Task t;
  t.id = id(c);
  t.title = std::string("task ") + c;
  t.priority = p;
  t.effort = e;
  t.status = s;
  for (char b : blockers) t.blockers.push_back(id(b));
  return t;
}

std::string key(char c) { return "ko-000000" + std::string(1, c); }

// The worked example: A (high, low effort) blocks B (medium), B blocks C
// (low priority).
std::vector<Task> chain() {
  // Only A can be recommended, since B and C have open blockers. Finishing A leads to B and C,
  // worth 2 + 1 = 3 by priority, and that 3 is the downstream score the tests expect.
  return {task('A', Priority::High, Effort::Low),
          task('B', Priority::Medium, Effort::Medium, {'A'}),
          task('C', Priority::Low, Effort::Medium, {'B'})};
}

TEST(NextRanking, Scores) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    ScoringMode mode;
    double score;  // of the first recommendation
    double d;
    // The total counts tasks reached over one or more steps, direct only those blocked by the task
    // itself: 3 and 2 in the diamond.
    uint64_t total, direct;
  };
  // The weights behind these numbers are 1, 2 and 3 for low, medium and high, for priority and
  // effort alike. With D the summed priority weights of the open tasks downstream, impact is (D +
  // 1) × priority / effort^0.25 and effort is (0.25 × D + 1) × priority / effort². The chain has D
  // = 3, priority 3 and effort 1: 4 × 3 / 1 = 12 and 1.75 × 3 / 1 = 5.25.
  std::vector<Case> cases = {
      {"chain impact", chain(), ScoringMode::Impact, 12.0, 3.0, 2, 1},
      {"chain effort", chain(), ScoringMode::Effort, 5.25, 3.0, 2, 1},
      {"medium alone impact", {task('A')}, ScoringMode::Impact, 1.6817928305074292, 0, 0, 0},
      {"medium alone effort", {task('A')}, ScoringMode::Effort, 0.5, 0, 0, 0},
      {"high priority high effort",
       {task('A', Priority::High, Effort::High)},
       ScoringMode::Impact,
       3.0 / std::pow(3.0, 0.25),
       0,
       0,
       0},
      {"high/high effort mode",
       {task('A', Priority::High, Effort::High)},
       ScoringMode::Effort,
       3.0 / 9.0,
       0,
       0,
       0},
      // Three low-priority dependents weigh as much as one high-priority one.
      {"three low dependents",
       {task('A'), task('B', Priority::Low, Effort::Medium, {'A'}),
        task('C', Priority::Low, Effort::Medium, {'A'}),
        task('D', Priority::Low, Effort::Medium, {'A'})},
       ScoringMode::Impact,
       4.0 * 2.0 / std::pow(2.0, 0.25),
       3.0,
       3,
       3},
      // B and C both block D; D is counted once.
      {"diamond counts once",
       {task('A'), task('B', Priority::Low, Effort::Medium, {'A'}),
        task('C', Priority::Low, Effort::Medium, {'A'}),
        task('D', Priority::High, Effort::Medium, {'B', 'C'})},
       ScoringMode::Impact,
       6.0 * 2.0 / std::pow(2.0, 0.25),
       5.0,
       3,
       2},
      // A blocks B; B and C block each other: the walk ends.
      {"cycle downstream",
       {task('A'), task('B', Priority::Medium, Effort::Medium, {'A', 'C'}),
        task('C', Priority::Medium, Effort::Medium, {'B'})},
       ScoringMode::Impact,
       5.0 * 2.0 / std::pow(2.0, 0.25),
       4.0,
       2,
       1},
  };
  for (const Case& c : cases) {
    auto recs = rank_next_tasks(c.tasks, c.mode, 5);
    ASSERT_FALSE(recs.empty()) << c.name;
    EXPECT_EQ(recs[0].id, key('A')) << c.name;
    // The comparison has no tolerance, so the expected expression must round just as the ranking
    // does; mind its order of operations when adding a case.
    EXPECT_EQ(recs[0].score, c.score) << c.name;
    EXPECT_EQ(recs[0].downstream_score, c.d) << c.name;
    EXPECT_EQ(recs[0].total_unblocked, c.total) << c.name;
    EXPECT_EQ(recs[0].direct_unblocked, c.direct) << c.name;
  }
}

TEST(NextRanking, Candidates) {
  auto child_of = [](Task t, char parent) {
    t.parent = id(parent);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    uint64_t limit;
    std::vector<std::string> ids;
  };
  // A task is offered only if it is open, no open task blocks it and it has no open child. Equal
  // scores come in order of the short id, whatever the input order. In a cycle of open tasks, or
  // with a task blocking itself, nothing becomes free and the result is empty.
  std::vector<Case> cases = {
      {"no tasks", {}, 5, {}},
      {"all closed", {task('A', Priority::High, Effort::Low, {}, TaskStatus::Closed)}, 5, {}},
      {"limit 0", chain(), 0, {}},
      {"limit above count", {task('A'), task('B')}, 9, {key('A'), key('B')}},
      {"limit cuts", {task('A'), task('B'), task('C')}, 2, {key('A'), key('B')}},
      {"ties by short form", {task('C'), task('A'), task('B')}, 5, {key('A'), key('B'), key('C')}},
      {"in-progress blocker does not block",
       {task('A', Priority::Medium, Effort::Medium, {}, TaskStatus::InProgress),
        task('B', Priority::Medium, Effort::Medium, {'A'})},
       5,
       {key('B')}},
      {"closed and missing blockers do not block",
       {task('A', Priority::Medium, Effort::Medium, {}, TaskStatus::Closed),
        task('B', Priority::Medium, Effort::Medium, {'A', 'Z'})},
       5,
       {key('B')}},
      {"self blocked", {task('A', Priority::Medium, Effort::Medium, {'A'})}, 5, {}},
      {"open cycle",
       {task('A', Priority::Medium, Effort::Medium, {'B'}),
        task('B', Priority::Medium, Effort::Medium, {'A'})},
       5,
       {}},
      {"parent with open child", {task('A'), child_of(task('B'), 'A')}, 5, {key('B')}},
      {"parent with closed child",
       {task('A'), child_of(task('B', Priority::Low, Effort::Medium, {}, TaskStatus::Closed), 'A')},
       5,
       {key('A')}},
      {"higher score first",
       {task('A', Priority::Low), task('B', Priority::High)},
       5,
       {key('B'), key('A')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : rank_next_tasks(c.tasks, ScoringMode::Impact, c.limit))
      got.push_back(r.id);
    EXPECT_EQ(got, c.ids) << c.name;
  }
}

TEST(NextRanking, InProgressAddsNothingDownstream) {
  // B would add 3 to the downstream score of A if it were open; in progress it counts neither
  // there nor as a candidate, hence the single result.
  std::vector<Task> tasks = {
      task('A'), task('B', Priority::High, Effort::Medium, {'A'}, TaskStatus::InProgress)};
  auto recs = rank_next_tasks(tasks, ScoringMode::Impact, 5);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].downstream_score, 0.0);
  EXPECT_EQ(recs[0].total_unblocked, 0u);
}

TEST(NextRanking, ModeText) {
  EXPECT_TRUE(parse_scoring_mode("impact").ok());
  EXPECT_TRUE(parse_scoring_mode("effort").ok());
  // The match is exact, with no case folding or trimming, and the rejected text is quoted
  // unchanged, even when empty.
  for (const char* bad : {"Impact", " impact", ""}) {
    auto r = parse_scoring_mode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid mode '" + std::string(bad) + "': expected impact or effort");
  }
}

TEST(NextOutput, Numbers) {
  struct Case {
    double v;
    const char* two;
    const char* json;
  };
  // 0.625 and 0.375 are exact in binary, so they are true ties at two decimals and go to the even
  // digit: 0.62 and 0.38. The JSON form has enough digits to give back the same double, keeps .0
  // on whole numbers and turns to an exponent for 1e21.
  Case cases[] = {{12.0, "12.00", "12.0"},
                  {0.625, "0.62", "0.625"},
                  {0.375, "0.38", "0.375"},
                  {1.6817928305074292, "1.68", "1.6817928305074292"},
                  {3.0, "3.00", "3.0"},
                  {5.25, "5.25", "5.25"},
                  {1.0 / 3.0, "0.33", "0.3333333333333333"},
                  {1e21, "1000000000000000000000.00", "1e+21"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_two_decimals(c.v), c.two) << c.json;
    std::string out;
    append_json_double(out, c.v);
    EXPECT_EQ(out, c.json);
  }
}

TEST(NextOutput, TableAndBreakdown) {
  std::string out;
  run_next(chain(), ScoringMode::Impact, /*verbose=*/true, 5, /*json=*/false, false, out);
  EXPECT_EQ(out,
            " #  ID          SCORE  TITLE  \n"
            " 1  ko-000000A  12.00  task A \n"
            "\nmode: impact\n"
            "\n1. ko-000000A\n"
            "   (3.00 + 1.00) \u00d7 3.00 / 1.00^0.25 = 12.00\n"
            "   Unblocks: 2 tasks (1 directly)\n");

  out.clear();
  std::vector<Task> one = {task('A'), task('B', Priority::Medium, Effort::Medium, {'A'})};
  run_next(one, ScoringMode::Effort, true, 5, false, false, out);
  // Here D is 2, from B alone: (2 × 0.25 + 1) × 2 / 4 = 0.75. A single unblocked task also takes
  // the singular wording.
  EXPECT_NE(out.find("   (2.00 \u00d7 0.25 + 1.00) \u00d7 2.00 / 2.00\u00b2 = 0.75\n"
                     "   Unblocks: 1 task (1 directly)\n"),
            std::string::npos)
      << out;

  out.clear();
  run_next({task('A')}, ScoringMode::Impact, true, 5, false, /*colour_on=*/true, out);
  EXPECT_NE(out.find("\x1b[1mko-000000A\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("Unblocks: 0 tasks (0 directly)"), std::string::npos);
}

TEST(NextOutput, Json) {
  // Low priority, medium effort, D = 6.0: effort score 0.625.
  std::vector<Task> tasks = {task('A', Priority::Low, Effort::Medium),
                             task('B', Priority::High, Effort::High, {'A'}),
                             task('C', Priority::High, Effort::High, {'A'})};
  std::string out;
  // A has D = 3 + 3 = 6, so the score is (6 × 0.25 + 1) × 1 / 2² = 0.625. JSON keeps that value in
  // full, while the text table below rounds it to 0.62. The verbose flag adds nothing to the JSON.
  run_next(tasks, ScoringMode::Effort, /*verbose=*/true, 1, /*json=*/true, false, out);
  EXPECT_EQ(out,
            "[{\"direct_unblocked\":2,\"downstream_score\":6.0,\"effort\":\"medium\","
            "\"effort_weight\":2.0,\"id\":\"ko-000000A\",\"priority\":\"low\","
            "\"priority_weight\":1.0,\"rank\":1,\"score\":0.625,\"title\":\"task A\","
            "\"total_unblocked\":2}]\n");
  out.clear();
  run_next(tasks, ScoringMode::Effort, false, 5, false, false, out);
  EXPECT_NE(out.find(" 0.62 "), std::string::npos) << out;
}

TEST(NextOutput, Empty) {
  std::string text, json;
  // The message follows from an empty ranking, not from an empty project: chain() has open tasks,
  // but a limit of 0 keeps none.
  run_next(chain(), ScoringMode::Impact, false, 0, false, false, text);
  run_next({}, ScoringMode::Impact, true, 5, true, false, json);
  EXPECT_EQ(text, "No open tasks.\n");
  EXPECT_EQ(json, "[]\n");
}

}  // namespace
}  // namespace ko
