/*
 * Checks the text and JSON that show a single task. The parameterised cases edit one base task and
 * compare the whole output of format_task_detail, so spacing and line order are fixed along with
 * the words. The command tests run cmd_show on a FakeProject and also count its loads and changes,
 * because showing a task has to read once and write nothing.
 */
#include "src/cmd/show.h"

#include <gtest/gtest.h>

#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

// The bytes C2 B7 are the UTF-8 middle dot between the fields.
constexpr const char* kMeta =
    "ko-00TASK1 \xC2\xB7 task \xC2\xB7 medium priority \xC2\xB7 medium effort\n";
constexpr const char* kDates =
    "created 2026-01-01T00:00:00Z \xC2\xB7 updated 2026-01-01T00:00:00Z\n";

// Task 1 with the changes of a case; tasks 2 (open), 3 (closed), 4 (in
// progress, deleted) exist beside it as blockers.
struct ShowCase {
  // Also becomes the test's name through the generator at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the cases cannot capture anything.
  void (*edit)(Task&);
  std::string expected;
};

class ShowTextTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowTextTest, PrintsLines) {
  const ShowCase& c = GetParam();
  std::vector<Task> all = {make_task('1', "Write docs"), make_task('2', "open one"),
                           make_task('3', "closed one", TaskStatus::Closed),
                           make_task('4', "gone", TaskStatus::InProgress)};
  all[3].deleted_at = "2026-01-02T00:00:00Z";
  // Edits the element inside the list, so the task shown and the list searched for blockers agree.
  c.edit(all[0]);
  std::string out;
  format_task_detail(all[0], all, plain_palette(), out);
  EXPECT_EQ(out, c.expected);
}

// A std::string, not a pointer like kMeta, so that the `+` chains below build strings; the
// escaping case has no kHead and wraps kMeta instead.
const std::string kHead = "# Write docs [open]\n";

// Open blockers come before closed ones: {3, 2} prints task 2, then task 3 with [closed]. When
// none is open, a single [all closed] stands in front instead. A deleted blocker (4) and one not
// in the list (9) both count as closed. One blocker gives the singular label.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowTextTest,
    ::testing::Values(
        ShowCase{"Minimal", [](Task&) {}, kHead + "\n" + kMeta + kDates},
        ShowCase{"Description", [](Task& t) { t.description = "line one\nline two"; },
                 kHead + "\nline one\nline two\n\n" + kMeta + kDates},
        ShowCase{"BlankDescriptionCounts", [](Task& t) { t.description = "  "; },
                 kHead + "\n  \n\n" + kMeta + kDates},
        ShowCase{"Labels", [](Task& t) { t.labels = {"a", "b c"}; },
                 kHead + "\n" + kMeta + "labels: a, b c\n" + kDates},
        ShowCase{"OneOpenBlocker", [](Task& t) { t.blockers = {tid('2')}; },
                 kHead + "\n" + kMeta + "blocker: ko-00TASK2\n" + kDates},
        ShowCase{"OpenAndClosed", [](Task& t) { t.blockers = {tid('2'), tid('3')}; },
                 kHead + "\n" + kMeta + "blockers: ko-00TASK2, ko-00TASK3 [closed]\n" + kDates},
        ShowCase{"ClosedListedAfterOpen", [](Task& t) { t.blockers = {tid('3'), tid('2')}; },
                 kHead + "\n" + kMeta + "blockers: ko-00TASK2, ko-00TASK3 [closed]\n" + kDates},
        ShowCase{"DeletedAndMissingAreClosed", [](Task& t) { t.blockers = {tid('4'), tid('9')}; },
                 kHead + "\n" + kMeta + "blockers: [all closed] ko-00TASK4, ko-00TASK9\n" + kDates},
        ShowCase{"OneClosedBlocker", [](Task& t) { t.blockers = {tid('3')}; },
                 kHead + "\n" + kMeta + "blocker: [all closed] ko-00TASK3\n" + kDates},
        ShowCase{"ShortBlockerId", [](Task& t) { t.blockers = {"ABC"}; },
                 kHead + "\n" + kMeta + "blocker: [all closed] ko-ABC\n" + kDates},
        ShowCase{"Logs",
                 [](Task& t) {
                   // The second entry has no message, and its line still keeps the space after the
                   // bracket.
                   t.logs = {{"L1", "2026-01-01T01:00:00Z", "started"},
                             {"L2", "2026-01-01T02:00:00Z", ""}};
                 },
                 kHead + "\n" + kMeta + kDates +
                     "\n--- log ---\n[2026-01-01T01:00:00Z] started\n[2026-01-01T02:00:00Z] \n"},
        ShowCase{"ControlCharactersEscaped",
                 [](Task& t) {
                   t.title = "x\x1b[2Jy";
                   t.labels = {"l\r"};
                   t.description = "a\x07\nb";
                 },
                 "# x\\u{1b}[2Jy [open]\n\na\\u{7}\nb\n\n" + std::string(kMeta) +
                     "labels: l\\u{d}\n" + kDates}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain tests and parameterised ones may share this name because the latter are registered with
// the prefix `Cases/`.
TEST(ShowTextTest, ColourWrapsTitleStatusIdPriorityEffort) {
  Task t = make_task('1', "T", TaskStatus::InProgress, Priority::High);
  std::string out;
  format_task_detail(t, {t}, colour_palette(), out);
  EXPECT_EQ(out,
            "\x1b[1m# T\x1b[0m \x1b[33m[in_progress]\x1b[0m\n\n"
            "\x1b[1mko-00TASK1\x1b[0m \xC2\xB7 task \xC2\xB7 \x1b[31mhigh\x1b[0m priority \xC2\xB7 "
            "\x1b[34mmedium\x1b[0m effort\n" +
                std::string(kDates));
}

// Runs afresh for each test, so the load count starts anew. Task 3 has one open and one deleted
// blocker.
struct ShowCommandTest : ::testing::Test {
  FakeProject project;
  CommandEnv env = testing::test_env();
  void SetUp() override {
    project.add(make_task('1', "first"));
    Task gone = make_task('2', "gone");
    gone.deleted_at = "2026-01-05T00:00:00Z";
    project.add(gone);
    Task blocked = make_task('3', "blocked");
    blocked.blockers = {tid('1'), tid('2')};
    project.add(blocked);
  }
};

TEST_F(ShowCommandTest, FindsDeletedTasksAndReadsOnce) {
  ASSERT_TRUE(cmd_show(project.opener(), "ko-00task2", false, env).ok());
  // Fifteen characters cover the heading and the blank line. The status still reads open, as
  // deletion is kept in deleted_at and not in the status.
  EXPECT_EQ(env.out.substr(0, 15), "# gone [open]\n\n");
  env.out.clear();
  ASSERT_TRUE(cmd_show(project.opener(), "TASK3", false, env).ok());
  EXPECT_NE(env.out.find("blockers: ko-00TASK1, ko-00TASK2 [closed]\n"), std::string::npos);
  EXPECT_EQ(project.loads, 2);  // one per run, blockers included
  EXPECT_TRUE(project.changes.empty());
}

TEST_F(ShowCommandTest, JsonIsTheRecord) {
  ASSERT_TRUE(cmd_show(project.opener(), "TASK1", true, env).ok());
  std::string expected;
  project.tasks[0].serialize(expected);
  EXPECT_EQ(env.out, expected + "\n");
}

TEST_F(ShowCommandTest, Errors) {
  struct Case {
    const char* ref;
    const char* message;
  } cases[] = {
      {"ko-ZZZ", "task 'ZZZ' not found"},
  };
  for (const Case& c : cases) {
    auto r = cmd_show(project.opener(), c.ref, false, env);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Set after the loop, since it makes the opener fail. The final check on env.out covers the
  // earlier failure as well.
  project.open_error = "no project selected";
  auto r = cmd_show(project.opener(), "TASK1", false, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no project selected");
  EXPECT_EQ(env.out, "");
}

}  // namespace
}  // namespace ko
