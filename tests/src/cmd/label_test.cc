/*
 * Runs the label command's add, remove, list and list-all forms against a fake project and checks
 * the text, the JSON and the number of changes recorded. The fixture holds two live tasks that
 * share the label y and a deleted one with a label of its own. Adding and removing record a
 * change, while the listings leave the project untouched.
 */
#include "src/cmd/label.h"

#include <gtest/gtest.h>

#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

struct LabelTest : ::testing::Test {
  FakeProject project;
  void SetUp() override {
    Task a = make_task('1', "a");
    a.labels = {"x", "y"};
    project.add(a);
    Task b = make_task('2', "b");
    b.labels = {"y", "z"};
    project.add(b);
    Task gone = make_task('3', "c");
    // No live task has this label, so its absence from the list-all output shows that deleted
    // tasks are skipped.
    gone.labels = {"only-deleted"};
    gone.deleted_at = "2026-01-01T00:00:00Z";
    project.add(gone);
  }
};

TEST_F(LabelTest, Outputs) {
  using L = LabelCommand;
  struct Case {
    const char* name;
    LabelCommand command;
    bool json;
    const char* out;
    // Counts recorded changes, not real differences: adding x again or removing the absent nope
    // still gives 1.
    std::size_t changes;
  } cases[] = {
      {"Add", {L::Add{"TASK1", "a,b"}}, false, "added label a,b\n", 1},
      {"AddAgain", {L::Add{"TASK1", "x"}}, false, "added label x\n", 1},
      {"AddJson", {L::Add{"TASK1", "q"}}, true, "{\"id\":\"ko-00TASK1\",\"label\":\"q\"}\n", 1},
      {"RmAbsent", {L::Rm{"TASK2", "nope"}}, false, "removed label nope\n", 1},
      {"RmJson", {L::Rm{"TASK2", "z"}}, true, "{\"id\":\"ko-00TASK2\",\"label\":\"z\"}\n", 1},
      {"List", {L::List{"TASK2"}}, false, "y\nz\n", 0},
      {"ListJson", {L::List{"TASK2"}}, true, "[\"y\",\"z\"]\n", 0},
      {"ListAll", {L::ListAll{}}, false, "x\ny\nz\n", 0},
      {"ListAllJson", {L::ListAll{}}, true, "[\"x\",\"y\",\"z\"]\n", 0},
  };
  for (const Case& c : cases) {
    // GoogleTest calls SetUp once per test, not per case, so the project is emptied and refilled
    // by hand. Otherwise the label q added by one case would show up in a later list-all.
    project = FakeProject{};
    SetUp();
    CommandEnv env = testing::test_env();
    ASSERT_TRUE(cmd_label(project.opener(), c.command, c.json, env).ok()) << c.name;
    EXPECT_EQ(env.out, c.out) << c.name;
    EXPECT_EQ(project.changes.size(), c.changes) << c.name;
  }
}

TEST_F(LabelTest, EmptyListsColourAndErrors) {
  project.tasks[1].labels.clear();
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_label(project.opener(), {LabelCommand::List{"TASK2"}}, false, env).ok());
  EXPECT_EQ(env.out, "");
  // The same env can be reused because the plain listing of no labels wrote nothing, not even a
  // newline.
  ASSERT_TRUE(cmd_label(project.opener(), {LabelCommand::List{"TASK2"}}, true, env).ok());
  EXPECT_EQ(env.out, "[]\n");
  CommandEnv colour = testing::colour_env();
  // The label is a raw escape character. It must be printed as visible text, while the command's
  // own colour codes go out unescaped.
  ASSERT_TRUE(cmd_label(project.opener(), {LabelCommand::Rm{"TASK1", "\x1b"}}, false, colour).ok());
  EXPECT_EQ(colour.out, "\x1b[32mremoved\x1b[0m label \\u{1b}\n");
  auto r = cmd_label(project.opener(), {LabelCommand::Add{"TASK3", "l"}}, false, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "task 'TASK3' not found");
}

}  // namespace
}  // namespace ko
