// The handlers over an opened project: what they read, the one change each
// run makes, and the dispatcher's conversions of priority and effort.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "src/cmd/dep.h"
#include "src/cmd/doctor.h"
#include "src/cmd/export.h"
#include "src/cmd/import.h"
#include "src/cmd/next.h"
#include "src/cmd/rm.h"
#include "src/main/dispatch.h"
#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

// One table drives all three converters. Priority is converted first, so when both values are
// wrong the message names priority alone.
TEST(DispatchConversionTest, PriorityBeforeEffort) {
  struct Case {
    const char* name;
    std::optional<std::string> priority, effort;
    const char* error;  // "" when both convert
  } cases[] = {
      {"defaults", "medium", "medium", ""},
      {"urgent", "urgent", "medium", "invalid priority 'urgent'"},
      {"huge", "low", "huge", "invalid effort 'huge'"},
      {"both wrong", "urgent", "huge", "invalid priority 'urgent'"},
      {"no case folding", "HIGH", "low", "invalid priority 'HIGH'"},
      {"no trimming", "high", " low", "invalid effort ' low'"},
      {"absent filters", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string want = c.error;
    // Create holds plain strings and cannot express an absent value, so the case without filters
    // runs through list and update only.
    if (c.priority && c.effort) {
      CliCommand::Create create;
      create.priority = *c.priority;
      create.effort = *c.effort;
      auto args = create_args(create);
      EXPECT_EQ(args.ok() ? "" : args.error().message(), want) << c.name;
    }
    CliCommand::List list;
    list.priority = c.priority;
    list.effort = c.effort;
    auto largs = list_args(list);
    EXPECT_EQ(largs.ok() ? "" : largs.error().message(), want) << c.name;
    CliCommand::Update update;
    update.priority = c.priority;
    update.effort = c.effort;
    auto uargs = update_args(update);
    EXPECT_EQ(uargs.ok() ? "" : uargs.error().message(), want) << c.name;
    // An absent value has to stay unset. If it turned into medium, an update without these flags
    // would overwrite the stored priority and effort.
    if (uargs.ok() && !c.priority) {
      EXPECT_FALSE(uargs->priority) << c.name;
      EXPECT_FALSE(uargs->effort) << c.name;
    }
  }
}

TEST(DispatchConversionTest, FieldsCarriedOver) {
  // The struct is filled by position: title, priority, effort, type, description, parent, labels.
  // Reordering its fields would shift these values without a compile error, since they are all
  // text; the checks below catch that.
  CliCommand::Create create{"title", "high", "low", "bug", "d", "ko-x", "a,b"};
  auto args = create_args(create);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->title, "title");
  EXPECT_EQ(args->description, "d");
  EXPECT_EQ(args->parent, "ko-x");
  EXPECT_EQ(args->labels, "a,b");
  EXPECT_EQ(args->task_type, "bug");
  EXPECT_EQ(args->priority, Priority::High);
  EXPECT_EQ(args->effort, Effort::Low);

  // Here nullopt stands for a flag that was not given, while "" is a value to be stored.
  CliCommand::Update update{"id", "done", "low", std::nullopt, "", std::nullopt};
  auto u = update_args(update);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->status, "done");  // parsed by the handler, after the lookup
  EXPECT_EQ(u->priority, Priority::Low);
  EXPECT_EQ(u->title, "");  // an empty flag is a given flag
  EXPECT_FALSE(u->description);
}

// A project of three tasks: B is blocked by A, C is a child of A.
FakeProject small_project() {
  // The two links from A differ on purpose: C hangs below A as a child, while B merely waits for
  // it. Removal and the tree treat the two differently.
  FakeProject p;
  p.add(make_task('A', "first"));
  Task b = make_task('B', "second");
  b.blockers = {tid('A')};
  p.add(b);
  Task c = make_task('C', "child");
  c.parent = tid('A');
  p.add(c);
  return p;
}

// Each handler reads the task list once and makes at most one change.
TEST(HandlersTest, OneReadOneChange) {
  // Wraps handlers with different signatures in one callable shape. A null out means the text is
  // not compared; changes lists the exact entries expected in the project's log.
  struct Case {
    const char* name;
    std::function<AppResult<void>(const ProjectOpener&, CommandEnv&)> run;
    std::vector<std::string> changes;
    const char* out;
    const char* err;
  };
  const std::string a = tid('A'), b = tid('B'), c = tid('C');
  std::vector<Case> cases = {
      {"rm recursive",
       [](const ProjectOpener& o, CommandEnv& e) {
         // Removing A recursively takes its child C along in the same change. B survives but loses
         // its blocker, which is reported on the error stream and not in the normal output.
         return cmd_rm(o, {"ko-00TASKA"}, true, false, false, e);
       },
       {"delete " + a + " " + c},
       "deleted ko-00TASKA\ndeleted ko-00TASKC\n",
       "warning: removed blockers from ko-00TASKB\n"},
      {"rm forced json",
       [](const ProjectOpener& o, CommandEnv& e) { return cmd_rm(o, {"B"}, false, true, true, e); },
       {"delete " + b},
       "{\"requested_ids\":[\"B\"],\"deleted_ids\":[\"ko-00TASKB\"],\"unblocked_ids\":[]}\n",
       ""},
      {"dep add",
       [](const ProjectOpener& o, CommandEnv& e) {
         // C waits for B, which waits for A: a chain without a loop, so the link is accepted.
         return cmd_dep(o, DepCommand{DepCommand::Add{"C", "B"}}, false, e);
       },
       {"block+ " + c + " " + b},
       "ko-00TASKC blocked by ko-00TASKB\n",
       ""},
      {"dep cycle refused",
       [](const ProjectOpener& o, CommandEnv& e) {
         // B already waits for A, so making A wait for B would close a loop. The handler must
         // refuse before it records anything.
         return cmd_dep(o, DepCommand{DepCommand::Add{"A", "B"}}, false, e);
       },
       {},
       "",
       ""},
      {"dep rm",
       [](const ProjectOpener& o, CommandEnv& e) {
         return cmd_dep(o, DepCommand{DepCommand::Rm{"B", "A"}}, false, e);
       },
       {"block- " + b + " " + a},
       "ko-00TASKB no longer blocked by ko-00TASKA\n",
       ""},
      {"dep tree",
       [](const ProjectOpener& o, CommandEnv& e) {
         // The tree follows parent links, so B, which is tied to A by a blocker alone, does not
         // appear.
         return cmd_dep(o, DepCommand{DepCommand::Tree{"A"}}, false, e);
       },
       {},
       "ko-00TASKA\n  ko-00TASKC\n",
       ""},
      {"doctor clean with fix",
       [](const ProjectOpener& o, CommandEnv& e) { return cmd_doctor(o, true, false, e); },
       {},
       "",
       "info: no issues found\n"},
      {"next",
       [](const ProjectOpener& o, CommandEnv& e) {
         return cmd_next(o, "impact", false, 5, true, e);
       },
       {},
       nullptr,
       ""},
      {"export",
       [](const ProjectOpener& o, CommandEnv& e) { return cmd_export(o, e); },
       {},
       nullptr,
       ""},
  };
  for (const Case& k : cases) {
    // A fresh project for each case starts the open and load counters at zero and keeps one case's
    // changes out of the next.
    FakeProject p = small_project();
    CommandEnv env = testing::test_env();
    auto r = k.run(p.opener(), env);
    EXPECT_EQ(p.opens, 1) << k.name;
    EXPECT_EQ(p.loads, 1) << k.name;
    EXPECT_EQ(p.changes, k.changes) << k.name;
    // The refused case has already passed the counter checks above: finding the loop takes one
    // open and one load, and leaves the change log empty.
    if (std::string(k.name) == "dep cycle refused") {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(r.error().message(), "adding dependency would create a cycle");
      continue;
    }
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error().message();
    if (k.out) {
      EXPECT_EQ(env.out, k.out) << k.name;
    }
    EXPECT_EQ(env.err, k.err) << k.name;
  }
}

TEST(HandlersTest, DoctorFixRepairsInOneChange) {
  FakeProject p;
  Task a = make_task('A', "orphan");
  // Neither Z nor Y exists in this project, so the task has two dangling links, one as parent and
  // one as blocker. Both are repaired in a single change, recorded as "repair 2".
  a.parent = tid('Z');
  a.blockers = {tid('Y')};
  p.add(a);
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_doctor(p.opener(), true, false, env).ok());
  EXPECT_EQ(p.changes, std::vector<std::string>{"repair 2"});
  EXPECT_FALSE(p.tasks[0].parent);
  EXPECT_TRUE(p.tasks[0].blockers.empty());
  // Searches for the summary instead of comparing the whole text, because other lines may come
  // with it.
  EXPECT_NE(env.err.find("2 issues found, 2 fixed\n"), std::string::npos) << env.err;
  // The repaired project is clean.
  env = testing::test_env();
  // This run passes false for fixing, so a clean report shows that the first run's repair was
  // stored.
  ASSERT_TRUE(cmd_doctor(p.opener(), false, false, env).ok());
  EXPECT_EQ(env.err, "info: no issues found\n");
}

TEST(HandlersTest, NextChecksModeBeforeOpening) {
  FakeProject p;
  // Opening would fail with this text. Getting the mode error instead, with zero opens, proves
  // that the mode is checked first; the capital letter in Impact is enough to refuse it.
  p.open_error = "no project selected";
  CommandEnv env = testing::test_env();
  auto r = cmd_next(p.opener(), "Impact", false, 5, false, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid mode 'Impact': expected impact or effort");
  EXPECT_EQ(p.opens, 0);
}

TEST(HandlersTest, ImportOpensProjectFirstAndStopsAtBadLine) {
  FakeProject missing;
  missing.open_error = "no project selected";
  // Both the project and the path are unusable, and the project's error has to win.
  auto r = cmd_import(missing.opener(), "/nonexistent/tasks.jsonl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no project selected");

  std::string path = ::testing::TempDir() + "ko_handlers_import.jsonl";
  {
    // The inner scope closes the stream, which flushes the text to disk before the import reads
    // it.
    std::ofstream f(path, std::ios::binary);
    // The first record ends in CRLF and has a lower-case id, which is stored in upper case. The
    // empty and blank lines are skipped, "not json" stops the run, and the valid record after it
    // is never inserted. The first insert stays in place.
    f << R"({"id":"01j000000000000000000taska","title":"t","created_at":"c","updated_at":"u"})"
      << "\r\n\n   \nnot json\n"
      << R"({"id":"01J000000000000000000TASKB","title":"never","created_at":"c","updated_at":"u"})"
      << "\n";
  }
  FakeProject p;
  r = cmd_import(p.opener(), path);
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(p.changes, std::vector<std::string>{"insert " + tid('A')});
}

}  // namespace
}  // namespace ko
