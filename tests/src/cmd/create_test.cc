/*
 * Runs the create, update and log commands against a fake project, and tests the functions that
 * gather a task's text and changed fields by themselves. A command gets the opener of the fake and
 * a CommandEnv; the tests then read the text in env.out, the changes the fake recorded and how
 * often it was opened. Ids and times from the test environment are predictable, so output is
 * compared in full. The fake and env.out keep their content between commands, so a test that runs
 * several must clear or reset what it compares.
 */
#include "src/cmd/create.h"

#include <gtest/gtest.h>

// The case tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "src/cmd/log.h"
#include "src/cmd/update.h"
#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

// Builds an environment whose editor returns a fixed result and notes the template it was shown.
// The string behind seen_template is held by pointer and must outlive the environment; a string
// that stays empty shows that the editor was not run.
CommandEnv editor_env(std::string* seen_template, AppResult<EditedText> result) {
  CommandEnv env = testing::test_env();
  env.editor_allowed = [] { return true; };
  env.edit = [seen_template, result](std::string_view t) {
    *seen_template = std::string(t);
    return result;
  };
  return env;
}

TEST(CreationTextTest, TitleSources) {
  struct Case {
    const char* name;
    std::optional<std::string> title, desc;
    bool editor;
    const char* title_out;  // nullptr: error
    // Holds the expected description when title_out is set, and the expected error message when it
    // is nullptr.
    const char* desc_or_error;
  } cases[] = {
      {"TitleOnly", "  Fix it ", std::nullopt, false, "  Fix it ", ""},
      {"TitleAndDesc", "T", "d", false, "T", "d"},
      {"EmptyTitleIsGiven", "", std::nullopt, false, "", ""},
      {"DescWithoutTitle", std::nullopt, "d", true, nullptr, "title required"},
      {"NothingNoEditor", std::nullopt, std::nullopt, false, nullptr, kTitleRequiredNoEditor},
      {"NothingEditor", std::nullopt, std::nullopt, true, "edited", "body"},
  };
  for (const Case& c : cases) {
    std::string seen;
    CommandEnv env = editor_env(&seen, EditedText{"edited", "body"});
    // editor_env allows the editor, so the cases without one replace that answer.
    if (!c.editor) env.editor_allowed = [] { return false; };
    CreateArgs args;
    args.title = c.title;
    args.description = c.desc;
    auto r = creation_text(args, env);
    if (c.title_out == nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.desc_or_error) << c.name;
      // DescWithoutTitle allows the editor, and still the missing title must be reported without
      // opening it.
      EXPECT_EQ(seen, "") << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->title, c.title_out) << c.name;
    EXPECT_EQ(r->description, c.desc_or_error) << c.name;
    // The template is expected only when the editor is allowed and no title was given. An empty
    // title counts as given, because the optional holds a value.
    EXPECT_EQ(seen, c.editor && !c.title ? kCreateEditorTemplate : "") << c.name;
  }
}

struct CreateTest : ::testing::Test {
  FakeProject project;
  CommandEnv env = testing::test_env();
  // Puts a task in place that can serve as parent or as target. Adding it this way does not count
  // as a change: after one create the list of changes has size 1.
  void SetUp() override { project.add(make_task('1', "parent")); }
};

TEST_F(CreateTest, BuildsNewTaskAndPrintsLine) {
  CreateArgs args;
  args.title = "Child";
  // The lower-case short form must resolve to the full id of task '1', which is checked on the
  // stored task.
  args.parent = "ko-00task1";
  args.labels = "b, a,,b,";
  args.task_type = "bug";
  args.priority = Priority::High;
  args.effort = Effort::Low;
  ASSERT_TRUE(cmd_create(project.opener(), args, false, env).ok());
  // The printed id is "ko-" and the last seven characters of the full id:
  // 01J000000000000000000NEW00 becomes ko-00NEW00.
  EXPECT_EQ(env.out, "created ko-00NEW00: Child\n");
  ASSERT_EQ(project.changes.size(), 1u);
  const Task* t = project.find("01J000000000000000000NEW00");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->parent, tid('1'));
  EXPECT_EQ(t->labels, std::vector<std::string>{"b, a,,b,"});  // split by the store
  EXPECT_EQ(t->task_type, "bug");
  EXPECT_EQ(t->priority, Priority::High);
  EXPECT_EQ(t->effort, Effort::Low);
  EXPECT_EQ(t->created_at, "2026-02-03T04:05:06Z");
}

TEST_F(CreateTest, ColourAndJson) {
  CommandEnv colour = testing::colour_env();
  CreateArgs args;
  args.title = "T\x1b";
  ASSERT_TRUE(cmd_create(project.opener(), args, false, colour).ok());
  EXPECT_EQ(colour.out, "\x1b[32mcreated\x1b[0m ko-00NEW00: T\\u{1b}\n");

  // This environment has its own run of ids, so the new task gets the id ending in NEW00 as well.
  ASSERT_TRUE(cmd_create(project.opener(), args, true, env).ok());
  std::string expected;
  project.find("01J000000000000000000NEW00")->serialize(expected);
  EXPECT_EQ(env.out, expected + "\n");
}

TEST_F(CreateTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    CreateArgs args;
    std::optional<std::string> open_error;
    const char* message;
    // Shows how far the command got: 0 means it failed before opening the project, 1 that it
    // failed on opening or afterwards, as with the unknown parent.
    int opens;
  } cases[] = {
      {"NoTitle", CreateArgs{}, std::nullopt, kTitleRequiredNoEditor, 0},
      {"NoProject", CreateArgs{.title = "t"}, "no project selected", "no project selected", 1},
      {"BadParent", CreateArgs{.title = "t", .parent = "ko-XYZ"}, std::nullopt,
       "task 'XYZ' not found", 1},
  };
  for (Case& c : cases) {
    // The counter and the injected error live in the shared fake and would otherwise carry over
    // from the case before.
    project.opens = 0;
    project.open_error = c.open_error;
    auto r = cmd_create(project.opener(), c.args, false, env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(project.opens, c.opens) << c.name;
  }
  // Neither the changes nor the output is cleared in the loop, so one check at the end covers all
  // the cases.
  EXPECT_TRUE(project.changes.empty());
  EXPECT_EQ(env.out, "");
}

TEST_F(CreateTest, EditorError) {
  std::string seen;
  env = editor_env(&seen, AppError("editor returned an empty message; task creation aborted"));
  auto r = cmd_create(project.opener(), CreateArgs{}, false, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "editor returned an empty message; task creation aborted");
  // The editor is run before the project is opened, so its failure leaves the project untouched.
  EXPECT_EQ(project.opens, 0);
}

TEST(BuildUpdateTest, FieldsAndEditor) {
  Task task = make_task('1', "Old");
  task.description = "desc";
  struct Case {
    const char* name;
    UpdateArgs args;
    bool editor;
    TaskUpdate expected;  // id and timestamp filled below
    const char* error;
  } cases[] = {
      {"Status", {.status = "in_progress"}, false, {.status = TaskStatus::InProgress}, nullptr},
      {"EmptyTitleCounts", {.title = ""}, false, {.title = ""}, nullptr},
      {"PriorityEffort",
       {.priority = Priority::Low, .effort = Effort::High},
       false,
       {.priority = Priority::Low, .effort = Effort::High},
       nullptr},
      {"BadStatus", {.status = "done"}, true, {}, "invalid status 'done'"},
      {"NothingNoEditor", {}, false, {}, kNothingToUpdate},
      {"Editor", {}, true, {.title = "New", .description = "text"}, nullptr},
  };
  // Not const, because the id and timestamp that all expected updates share are filled in below.
  for (Case& c : cases) {
    std::string seen;
    CommandEnv env = editor_env(&seen, EditedText{"New", "text"});
    if (!c.editor) env.editor_allowed = [] { return false; };
    auto r = build_update(task, c.args, "TS", env);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    c.expected.id = task.id;
    c.expected.timestamp = "TS";
    EXPECT_EQ(*r, c.expected) << c.name;
    // An update through the editor must start from the task's current title and description.
    // BadStatus also allows the editor but has already left the loop body through its error.
    if (c.editor) {
      EXPECT_EQ(seen, update_editor_template("Old", "desc"));
    }
  }
}

TEST_F(CreateTest, UpdateAndLog) {
  ASSERT_TRUE(cmd_update(project.opener(), "TASK1", {.title = "renamed"}, false, env).ok());
  EXPECT_EQ(env.out, "updated ko-00TASK1\n");
  EXPECT_EQ(project.find(tid('1'))->title, "renamed");
  EXPECT_EQ(project.find(tid('1'))->updated_at, "2026-02-03T04:05:06Z");
  env.out.clear();
  ASSERT_TRUE(cmd_update(project.opener(), "TASK1", {.status = "closed"}, true, env).ok());
  std::string expected;
  project.find(tid('1'))->serialize(expected);
  EXPECT_EQ(env.out, expected + "\n");

  env.out.clear();
  // An empty message is accepted and adds a log entry like any other.
  ASSERT_TRUE(cmd_log(project.opener(), "TASK1", "", false, env).ok());
  EXPECT_EQ(env.out, "logged to ko-00TASK1\n");
  env.out.clear();
  ASSERT_TRUE(cmd_log(project.opener(), "TASK1", " note\n", true, env).ok());
  // The message keeps its leading space and its newline, which JSON writes as \n. The id ends in
  // NEW01 because the log entry before it took NEW00; the two updates used none.
  EXPECT_EQ(
      env.out,
      "{\"id\":\"ko-00NEW01\",\"timestamp\":\"2026-02-03T04:05:06Z\",\"message\":\" note\\n\"}\n");
  EXPECT_EQ(project.find(tid('1'))->logs.size(), 2u);
  // Two updates and two log entries, one change for each command.
  EXPECT_EQ(project.changes.size(), 4u);
}

TEST_F(CreateTest, UpdateErrorsComeInOrder) {
  // A missing task is reported before a bad status.
  auto r = cmd_update(project.opener(), "NOPE", {.status = "done"}, false, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "task 'NOPE' not found");
  r = cmd_update(project.opener(), "TASK1", {.status = "done"}, false, env);
  EXPECT_EQ(r.error().message(), "invalid status 'done'");
  // Makes the very next write fail, as no change has been recorded so far.
  project.fail_at_change = 0;
  r = cmd_log(project.opener(), "TASK1", "m", false, env);
  EXPECT_EQ(r.error().message(), "failed to export kelp update delta");
  EXPECT_TRUE(project.changes.empty());
  // The line that reports success must not appear when the write fails.
  EXPECT_EQ(env.out, "");
}

}  // namespace
}  // namespace ko
