/*
 * Runs the done, reopen and stats commands against a fake project and compares their exact output,
 * the changes they record and the tasks they leave behind. The fixture fills the project with an
 * open, an in-progress, a closed and a deleted task, then hands it to a command through opener().
 * Output collects in env.out, so a test that runs several commands on one env has to clear it
 * between checks.
 */
#include "src/cmd/done.h"

#include <gtest/gtest.h>

#include "src/cmd/reopen.h"
#include "src/cmd/stats.h"
#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

struct DoneTest : ::testing::Test {
  FakeProject project;
  CommandEnv env = testing::test_env();
  void SetUp() override {
    project.add(make_task('1', "a"));
    project.add(make_task('2', "b", TaskStatus::InProgress));
    project.add(make_task('3', "c", TaskStatus::Closed));
    // The fourth task stays in the project but carries a deletion time, so a command that looks up
    // TASK4 must answer as if it did not exist.
    Task gone = make_task('4', "d");
    gone.deleted_at = "2026-01-09T00:00:00Z";
    project.add(gone);
  }
};

TEST_F(DoneTest, ClosesInOrderWithOneTimestamp) {
  // The references mix the short form, the full id and lower case: ko-00task1 and TASK1 name the
  // same task. TASK3 is closed already and is still reported and recorded.
  ASSERT_TRUE(
      cmd_done(project.opener(), {"TASK3", "ko-00task1", "TASK2", "TASK1"}, false, env).ok());
  EXPECT_EQ(env.out,
            "closed ko-00TASK3\nclosed ko-00TASK1\nclosed ko-00TASK2\nclosed ko-00TASK1\n");
  ASSERT_EQ(project.changes.size(), 4u);  // one change per reference, repeats included
  for (char c : {'1', '2', '3'}) {
    EXPECT_EQ(project.find(tid(c))->status, TaskStatus::Closed);
    EXPECT_EQ(project.find(tid(c))->updated_at, "2026-02-03T04:05:06Z");
  }
  EXPECT_EQ(project.loads, 1);
}

TEST_F(DoneTest, JsonAndColour) {
  ASSERT_TRUE(cmd_reopen(project.opener(), {"TASK3", "TASK2"}, true, env).ok());
  EXPECT_EQ(env.out,
            "[{\"id\":\"ko-00TASK3\",\"status\":\"open\"},{\"id\":\"ko-00TASK2\",\"status\":"
            "\"open\"}]\n");
  EXPECT_EQ(project.find(tid('2'))->status, TaskStatus::Open);
  // A separate env keeps the coloured text apart from the JSON already held in env.out.
  CommandEnv colour = testing::colour_env();
  ASSERT_TRUE(cmd_reopen(project.opener(), {"TASK1"}, false, colour).ok());
  EXPECT_EQ(colour.out, "\x1b[32mreopened\x1b[0m ko-00TASK1\n");
  env.out.clear();
  ASSERT_TRUE(cmd_done(project.opener(), {"TASK1"}, true, env).ok());
  EXPECT_EQ(env.out, "[{\"id\":\"ko-00TASK1\",\"status\":\"closed\"}]\n");
}

TEST_F(DoneTest, FirstFailureStopsAndPrintsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    // Zero-based index of the change that fails, or -1 for none. With 1, the change for TASK1 is
    // recorded and the one for TASK2 fails, so one change remains.
    int fail_at_change;
    const char* message;
    std::size_t changes;
  } cases[] = {
      {"Missing", {"TASK1", "ko-X", "TASK2"}, -1, "task 'X' not found", 1},
      {"Deleted", {"TASK4"}, -1, "task 'TASK4' not found", 0},
      {"StoreError", {"TASK1", "TASK2"}, 1, "failed to export kelp update delta", 1},
  };
  for (const Case& c : cases) {
    // The cases share one project, so the log and the failure index are reset, but task states are
    // not. TASK1, closed by the first case, is closed again in the third and still counts as a
    // change.
    project.changes.clear();
    project.fail_at_change = c.fail_at_change;
    auto r = cmd_done(project.opener(), c.refs, false, env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(project.changes.size(), c.changes) << c.name;
    EXPECT_EQ(env.out, "") << c.name;
  }
}

TEST(StatsTest, CountsLiveTasks) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    const char* out;
  } cases[] = {
      {"Empty", {}, "{\"closed\":0,\"in_progress\":0,\"open\":0,\"total\":0}\n"},
      {"Mixed",
       {make_task('1', "a"), make_task('2', "b", TaskStatus::InProgress),
        make_task('3', "c", TaskStatus::Closed), make_task('4', "d", TaskStatus::Closed)},
       "{\"closed\":2,\"in_progress\":1,\"open\":1,\"total\":4}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    format_stats(c.tasks, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
  // Filtering is checked through the command: the deleted closed task adds to neither closed nor
  // total, which gives 0 and 2.
  FakeProject project;
  project.add(make_task('1', "a"));
  project.add(make_task('2', "b", TaskStatus::InProgress));
  Task gone = make_task('3', "c", TaskStatus::Closed);
  gone.deleted_at = "2026-01-01T00:00:00Z";
  project.add(gone);
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_stats(project.opener(), env).ok());
  EXPECT_EQ(env.out, "{\"closed\":0,\"in_progress\":1,\"open\":1,\"total\":2}\n");
}

}  // namespace
}  // namespace ko
