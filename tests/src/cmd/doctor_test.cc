/*
 * Checks how broken links between tasks are found, reported and repaired. The tests of
 * collect_doctor_findings compare findings and proposed repairs for small task lists, and the
 * report tests pin the JSON. The run_doctor tests pass callbacks that count or capture the
 * requested repairs, so no stored data changes, and they compare both output strings: JSON goes to
 * out, readable text to err. The remaining tests cover tasks that cannot be read, whose fields are
 * reset to defaults or which are removed whole, and changes that wait for missing ones.
 */
#include "src/cmd/doctor.h"

#include <gtest/gtest.h>

#include "tests/src/cmd/task_rows.h"

namespace ko {
namespace {

using testing_rows::id;
using testing_rows::Row;
using testing_rows::tasks;
// Builds the short form of an id as it appears in messages. It also works for letters that have no
// task, which the missing-link cases need.
std::string ref(char c) { return "ko-000000" + std::string(1, c); }

// The last value is the fixed flag. It is false here because collecting only proposes repairs;
// nothing has been applied yet.
DoctorFinding finding(FindingKind k, char task, std::string detail, bool active = true) {
  return {k, ref(task), std::move(detail), active, false};
}

// The caller repeats the first id to close the loop: {'A', 'B', 'A'} gives "ko-000000A →
// ko-000000B → ko-000000A".
std::string arrow(std::vector<char> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += " \u2192 ";
    out += ref(ids[i]);
  }
  return out;
}

// Findings and repairs are compared as vectors, so their order matters as well as their content.
// The last case fixes that order: dangling parents, dangling blockers, blocker cycles, then parent
// cycles, with the repairs in the same sequence.
TEST(DoctorFindings, Cases) {
  using K = FindingKind;
  using R = TaskRepair;
  // An inert finding, one with active set to false, has no entry in repairs, so the two lists can
  // differ in length.
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::vector<DoctorFinding> findings;
    std::vector<TaskRepair> repairs;
  };
  // A deleted task still counts as a blocker target but not as a parent: pointing to it is
  // dangling only for the parent link. A blocker cycle is inert once a closed or deleted task is
  // part of it, while a parent cycle is repaired even then. For parent cycles the smallest id in
  // the loop loses its parent, wherever the walk entered: from A through C to B and back to C, the
  // path reads C, B, C, yet B is the one cleared.
  std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"healthy links", tasks({{'A'}, {'B', {'A'}, 'A'}}), {}, {}},
      {"missing parent",
       tasks({{'A', {}, 'Z'}}),
       {finding(K::DanglingParent, 'A', "parent references missing task " + ref('Z'))},
       {R::clear_parent(id('A'))}},
      {"tombstoned parent",
       tasks({{'A', {}, 0, TaskStatus::Open, true}, {'B', {}, 'A'}}),
       {finding(K::DanglingParent, 'B', "parent references tombstoned task " + ref('A'))},
       {R::clear_parent(id('B'))}},
      {"tombstone with missing links", tasks({{'A', {'Y'}, 'Z', TaskStatus::Open, true}}), {}, {}},
      {"blocker on tombstone", tasks({{'A', {}, 0, TaskStatus::Open, true}, {'B', {'A'}}}), {}, {}},
      {"missing blocker",
       tasks({{'A', {'Y', 'Z'}}}),
       {finding(K::DanglingBlocker, 'A', "blocker references missing task " + ref('Y')),
        finding(K::DanglingBlocker, 'A', "blocker references missing task " + ref('Z'))},
       {R::remove_blocker(id('A'), id('Y')), R::remove_blocker(id('A'), id('Z'))}},
      {"self blocked",
       tasks({{'A', {'A'}}}),
       {finding(K::BlockerCycle, 'A', arrow({'A', 'A'}))},
       {R::remove_blocker(id('A'), id('A'))}},
      {"self blocked closed is inert",
       tasks({{'A', {'A'}, 0, TaskStatus::Closed}}),
       {finding(K::BlockerCycle, 'A', arrow({'A', 'A'}), false)},
       {}},
      // A waits for B, B for C, C for A: the edge into the smallest id breaks.
      {"three cycle",
       tasks({{'A', {'B'}}, {'B', {'C'}}, {'C', {'A'}}}),
       {finding(K::BlockerCycle, 'C', arrow({'A', 'B', 'C', 'A'}))},
       {R::remove_blocker(id('C'), id('A'))}},
      {"cycles sharing a task",
       tasks({{'A', {'B'}}, {'B', {'A', 'C'}}, {'C', {'B'}}}),
       {finding(K::BlockerCycle, 'B', arrow({'A', 'B', 'A'})),
        finding(K::BlockerCycle, 'C', arrow({'B', 'C', 'B'}))},
       {R::remove_blocker(id('B'), id('A')), R::remove_blocker(id('C'), id('B'))}},
      {"cycle through tombstone is inert",
       tasks({{'A', {'B'}}, {'B', {'A'}, 0, TaskStatus::Open, true}}),
       {finding(K::BlockerCycle, 'B', arrow({'A', 'B', 'A'}), false)},
       {}},
      // C's chain runs into the loop of A and B; the loop is reported once.
      {"parent cycle",
       tasks({{'A', {}, 'B'}, {'B', {}, 'A'}, {'C', {}, 'A'}}),
       {finding(K::ParentCycle, 'A', arrow({'A', 'B', 'A'}))},
       {R::clear_parent(id('A'))}},
      {"parent cycle entered late",
       tasks({{'A', {}, 'C'}, {'B', {}, 'C'}, {'C', {}, 'B'}}),
       {finding(K::ParentCycle, 'B', arrow({'C', 'B', 'C'}))},
       {R::clear_parent(id('B'))}},
      {"own parent through a tombstone",
       tasks({{'A', {}, 'A', TaskStatus::Closed, true}}),
       {finding(K::ParentCycle, 'A', arrow({'A', 'A'}))},
       {R::clear_parent(id('A'))}},
      {"kinds in order",
       tasks({{'A', {'A'}, 'A'}, {'B', {'Z'}, 'Y'}}),
       {finding(K::DanglingParent, 'B', "parent references missing task " + ref('Y')),
        finding(K::DanglingBlocker, 'B', "blocker references missing task " + ref('Z')),
        finding(K::BlockerCycle, 'A', arrow({'A', 'A'})),
        finding(K::ParentCycle, 'A', arrow({'A', 'A'}))},
       {R::clear_parent(id('B')), R::remove_blocker(id('B'), id('Z')),
        R::remove_blocker(id('A'), id('A')), R::clear_parent(id('A'))}},
  };
  for (const Case& c : cases) {
    auto a = collect_doctor_findings(c.tasks);
    // Must stop the test on failure, since the following lines read the result through a.
    ASSERT_TRUE(a.ok()) << c.name;
    EXPECT_EQ(a->findings, c.findings) << c.name;
    EXPECT_EQ(a->repairs, c.repairs) << c.name;
  }
}

// Builds 20000 tasks, each blocked by the next. A search that recursed once per blocker would go
// 20000 calls deep here, so this guards the use of an explicit stack or loop.
TEST(DoctorFindings, LongBlockerChainStaysOffTheCallStack) {
  std::vector<Task> list;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    Task t;
    // Room for 26 digits and the terminating null. Zero padding also makes text order match number
    // order: 2 sorts before 10.
    char buf[27];
    std::snprintf(buf, sizeof buf, "%026d", i);
    t.id = buf;
    // The last task gets no blocker; otherwise it would point to the absent id 20000 and produce a
    // dangling finding.
    if (i + 1 < n) {
      std::snprintf(buf, sizeof buf, "%026d", i + 1);
      t.blockers.push_back(buf);
    }
    list.push_back(std::move(t));
  }
  auto a = collect_doctor_findings(list);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->findings.empty());
}

// The empty report still lists all four link counts as zero, but it has no keys for unreadable
// tasks or waiting changes. Those appear only in reports that have such findings.
TEST(DoctorReport, Json) {
  DoctorReport healthy;
  std::string out;
  healthy.serialize(out);
  EXPECT_EQ(out,
            "{\"findings\":[],\"summary\":{\"dangling_parents\":0,\"dangling_blockers\":0,"
            "\"blocker_cycles\":0,\"parent_cycles\":0,\"total\":0,\"fixed\":0}}");
  DoctorReport r;
  // The quotes in the detail check JSON escaping, and the two findings differ in both flags so
  // that swapped fields would show.
  r.findings = {{FindingKind::BlockerCycle, "ko-1", "a \"b\"", false, false},
                {FindingKind::DanglingParent, "ko-2", "d", true, true}};
  // The summary is computed from the findings, so it has to follow their assignment. Here it
  // counts one blocker cycle and one dangling parent: total 2, fixed 1.
  r.summary = DoctorSummary::count(r.findings);
  out.clear();
  r.serialize(out);
  EXPECT_EQ(
      out,
      "{\"findings\":[{\"kind\":\"blocker_cycle\",\"task\":\"ko-1\",\"detail\":\"a \\\"b\\\"\","
      "\"active\":false,\"fixed\":false},{\"kind\":\"dangling_parent\",\"task\":\"ko-2\","
      "\"detail\":\"d\",\"active\":true,\"fixed\":true}],\"summary\":{\"dangling_parents\":1,"
      "\"dangling_blockers\":0,\"blocker_cycles\":1,\"parent_cycles\":0,\"total\":2,\"fixed\":1}}");
}

TEST(DoctorRun, FixAndReport) {
  // One active blocker cycle (A, B) and one inert one (C, closed D).
  std::vector<Task> list =
      tasks({{'A', {'B'}}, {'B', {'A'}}, {'C', {'D'}}, {'D', {'C'}, 0, TaskStatus::Closed}});
  // fail makes the repair callback return an error. repair_calls is the number of times the
  // callback must run, not the number of repairs, since all repairs go out in one call.
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    bool fix, json, fail;
    int repair_calls;
    std::string out, err;
    uint64_t waiting = 0;  // changes that wait for missing ones
  };
  const std::string dash = " \u2014 ";
  // With --fix, the A and B cycle is labelled fixed while the cycle through closed D stays an
  // issue, giving "2 issues found, 1 fixed". If only inert findings exist, the callback is not
  // called at all. A failed repair returns the error and leaves both outputs empty, so nothing is
  // reported as fixed that was not. Waiting changes count as one issue however many there are: 3
  // waiting changes still give "1 issue found".
  std::vector<Case> cases = {
      {"healthy", {}, false, false, false, 0, "", "info: no issues found\n"},
      {"healthy with fix", {}, true, false, false, 0, "", "info: no issues found\n"},
      {"issues", list, false, false, false, 0, "",
       "issue: blocker cycle (active): ko-000000B" + dash + arrow({'A', 'B', 'A'}) + "\n" +
           "issue: blocker cycle (inert): ko-000000D" + dash + arrow({'C', 'D', 'C'}) + "\n\n" +
           "2 issues found. Run with --fix to repair.\n"},
      {"fixed", list, true, false, false, 1, "",
       "fixed: blocker cycle (active): ko-000000B" + dash + arrow({'A', 'B', 'A'}) + "\n" +
           "issue: blocker cycle (inert): ko-000000D" + dash + arrow({'C', 'D', 'C'}) + "\n\n" +
           "2 issues found, 1 fixed\n"},
      {"one dangling", tasks({{'A', {}, 'Z'}}), false, false, false, 0, "",
       "issue: dangling parent: ko-000000A" + dash +
           "parent references missing task ko-000000Z\n\n"
           "1 issue found. Run with --fix to repair.\n"},
      {"inert only with fix", tasks({{'A', {'A'}, 0, TaskStatus::Closed}}), true, false, false, 0,
       "",
       "issue: blocker cycle (inert): ko-000000A" + dash + arrow({'A', 'A'}) +
           "\n\n1 issue found, 0 fixed\n"},
      {"json fixed", tasks({{'A', {}, 'Z'}}), true, true, false, 1,
       "{\"findings\":[{\"kind\":\"dangling_parent\",\"task\":\"ko-000000A\",\"detail\":\"parent "
       "references missing task ko-000000Z\",\"active\":true,\"fixed\":true}],\"summary\":{"
       "\"dangling_parents\":1,\"dangling_blockers\":0,\"blocker_cycles\":0,\"parent_cycles\":0,"
       "\"total\":1,\"fixed\":1}}\n",
       ""},
      {"repair fails", list, true, false, true, 1, "", ""},
      // Changes waiting for lost ones: reported, never repaired.
      {"waiting",
       {},
       true,
       false,
       false,
       0,
       "",
       "issue: waiting changes" + dash +
           "3 change(s) wait for changes this project does not have\n\n"
           "1 issue found, 0 fixed\n",
       3},
      {"waiting with a dangling parent", tasks({{'A', {}, 'Z'}}), false, false, false, 0, "",
       "issue: dangling parent: ko-000000A" + dash +
           "parent references missing task ko-000000Z\n"
           "issue: waiting changes" +
           dash +
           "1 change(s) wait for changes this project does not have\n\n"
           "2 issues found. Run with --fix to repair.\n",
       1},
      {"waiting json",
       {},
       true,
       true,
       false,
       0,
       "{\"findings\":[{\"kind\":\"waiting_changes\",\"task\":\"\",\"detail\":\"2 change(s) wait "
       "for changes this project does not have\",\"active\":false,\"fixed\":false}],\"summary\":{"
       "\"dangling_parents\":0,\"dangling_blockers\":0,\"blocker_cycles\":0,\"parent_cycles\":0,"
       "\"waiting_changes\":1,\"total\":1,\"fixed\":0}}\n",
       "",
       2},
  };
  for (const Case& c : cases) {
    // Counted afresh for each case, so a call in one case cannot hide a missing call in another.
    int calls = 0;
    RepairTasksFn repair = [&](const std::vector<TaskRepair>&) -> AppResult<void> {
      ++calls;
      if (c.fail) return AppError("task X not found during repair");
      return {};
    };
    std::string out, err;
    auto r = run_doctor(c.tasks, c.waiting, c.fix, c.json, repair, plain_palette(), out, err);
    // Only a failing repair makes the run fail; issues that are found and reported still give an
    // ok result.
    EXPECT_EQ(r.ok(), !c.fail) << c.name;
    EXPECT_EQ(calls, c.repair_calls) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// Only the label carries colour, and the reset comes after its colon. No repair callback is needed
// because fix is false.
TEST(DoctorRun, ColouredLabels) {
  std::string out, err;
  ASSERT_TRUE(run_doctor({}, 0, false, false, nullptr, colour_palette(), out, err).ok());
  EXPECT_EQ(err, "\x1b[32minfo:\x1b[0m no issues found\n");
}

// Checks the choice between mending single fields and dropping the task. One fault without a
// usable default is enough to drop it, and then the repairs for its other faults are left out.
TEST(DoctorUnreadable, RepairsToDefaultsOrRemoves) {
  using R = TaskRepair;
  const std::string key = id('A');
  struct Case {
    const char* name;
    // Each fault holds the field name, the entry within that field if it is a collection, and the
    // message. An empty field name means that the value as a whole cannot be read.
    std::vector<TaskFault> faults;
    std::vector<TaskRepair> repairs;
    std::string done;
  };
  // Clearing a parent is requested as setting its text to empty, but it is worded "parent cleared"
  // rather than "set to ''". A bad blocker or log costs just that entry, not the whole collection.
  // In the created_at case the status repair, though possible and listed first, must not survive
  // beside the removal.
  const Case cases[] = {
      {"value sets",
       {{"status", "", "invalid status 'x'"},
        {"priority", "", "invalid priority 'y'"},
        {"effort", "", "missing or non-string key 'effort'"}},
       {R::set_text(key, "status", "open"), R::set_text(key, "priority", "medium"),
        R::set_text(key, "effort", "medium")},
       "status set to 'open', priority set to 'medium', effort set to 'medium'"},
      {"texts with a default",
       {{"description", "", "missing or non-string key 'description'"},
        {"type", "", "missing or non-string key 'type'"},
        {"parent", "", "invalid task id 'nope'"}},
       {R::set_text(key, "description", ""), R::set_text(key, "type", "task"),
        R::set_text(key, "parent", "")},
       "description set to '', type set to 'task', parent cleared"},
      {"entries",
       {{"blockers", "zz", "invalid task id 'zz'"}, {"logs", "k", "invalid task id 'k'"}},
       {R::remove_entry(key, "blockers", "zz"), R::remove_entry(key, "logs", "k")},
       "removed blocker 'zz', removed log 'k'"},
      {"no title: removed, whatever else",
       {{"title", "", "missing or non-string key 'title'"}, {"status", "", "invalid status 'x'"}},
       {R::remove_task(key)},
       "removed the task: title has no default"},
      {"a time missing after a fixable field",
       {{"status", "", "invalid status 'x'"}, {"created_at", "", "missing or non-string key"}},
       {R::remove_task(key)},
       "removed the task: created_at has no default"},
      {"not a map",
       {{"", "", "task 'A' is not an object"}},
       {R::remove_task(key)},
       "removed the task"},
  };
  for (const Case& c : cases) {
    UnreadableRepair r = unreadable_task_repair({key, c.faults});
    EXPECT_EQ(r.repairs, c.repairs) << c.name;
    EXPECT_EQ(r.done, c.done) << c.name;
  }
}

// Tasks that do not read and change files that wait: reported by id and by
// file, repaired in the one change of the other repairs, the files set aside,
// each counted in the summary.
TEST(DoctorRun, UnreadableTasksAndWaitingFiles) {
  const std::string dash = " \u2014 ";
  DoctorInput in;
  // B's parent is A, which does not read: not a dangling parent.
  in.tasks = tasks({{'B', {}, 'A'}});
  in.unreadable = {{id('A'), {{"status", "", "invalid status '\x1b[2J'"}}},
                   {"bad\nkey", {{"", "", "invalid task id 'bad\nkey'"}}}};
  // Once a waiting file is named, the message shows its path instead of this number, and the file
  // makes one finding. With the two unreadable tasks, that gives the total of 3.
  in.waiting_changes = 2;
  in.waiting_files = {"/p/changes/F1.kelp"};
  const std::string issues =
      "issue: unreadable task: ko-000000A" + dash + "status: invalid status '\\u{1b}[2J'\n" +
      "issue: unreadable task: bad\\u{a}key" + dash + "invalid task id 'bad\\u{a}key'\n" +
      "issue: waiting changes" + dash +
      "'/p/changes/F1.kelp' holds changes that wait for changes this project does not have\n\n";
  {
    std::string out, err;
    // Without fix neither callback is needed, so both may be null.
    ASSERT_TRUE(run_doctor(in, false, false, nullptr, nullptr, plain_palette(), out, err).ok());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, issues + "3 issues found. Run with --fix to repair.\n");
  }
  std::vector<TaskRepair> got;
  int set_aside = 0;
  RepairTasksFn repair = [&](const std::vector<TaskRepair>& r) -> AppResult<void> {
    got = r;
    return {};
  };
  // Returns the new path, which the report then quotes after "set aside as".
  SetAsideFn aside = [&]() -> AppResult<std::vector<std::string>> {
    ++set_aside;
    return std::vector<std::string>{"/p/changes.set-aside/F1.kelp"};
  };
  std::string out, err;
  ASSERT_TRUE(run_doctor(in, true, false, repair, aside, plain_palette(), out, err).ok());
  // The repair carries the raw key with its real newline, because the escaped form is for display
  // only and would not match the stored task. The extra parentheses keep the commas in the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(got, (std::vector<TaskRepair>{TaskRepair::set_text(id('A'), "status", "open"),
                                          TaskRepair::remove_task("bad\nkey")}));
  EXPECT_EQ(set_aside, 1);
  // A fixed line keeps the original problem and adds what was done after a semicolon, so the
  // reader can see which value was replaced.
  EXPECT_EQ(err,
            "fixed: unreadable task: ko-000000A" + dash +
                "status: invalid status '\\u{1b}[2J'; status set to 'open'\n" +
                "fixed: unreadable task: bad\\u{a}key" + dash +
                "invalid task id 'bad\\u{a}key'; removed the task\n" + "fixed: waiting changes" +
                dash +
                "'/p/changes/F1.kelp' holds changes that wait for changes this project does not "
                "have; set aside as '/p/changes.set-aside/F1.kelp'\n\n" +
                "3 issues found, 3 fixed\n");
  out.clear();
  err.clear();
  // Fix is off again, so the same three findings are reported with fixed at 0 even though both
  // callbacks are supplied. The two extra counts stand between parent_cycles and total.
  ASSERT_TRUE(run_doctor(in, false, true, repair, aside, plain_palette(), out, err).ok());
  EXPECT_NE(out.find("\"summary\":{\"dangling_parents\":0,\"dangling_blockers\":0,"
                     "\"blocker_cycles\":0,\"parent_cycles\":0,\"unreadable_tasks\":2,"
                     "\"waiting_changes\":1,\"total\":3,\"fixed\":0}}"),
            std::string::npos)
      << out;
  // Nothing --fix would repair: no promise of a repair.
  out.clear();
  err.clear();
  // Only a count is given here, with no file to set aside, so the closing line must leave out the
  // hint about --fix.
  ASSERT_TRUE(run_doctor({}, 1, false, false, nullptr, plain_palette(), out, err).ok());
  EXPECT_EQ(err, "issue: waiting changes" + dash +
                     "1 change(s) wait for changes this project does not have\n\n"
                     "1 issue found.\n");
}

}  // namespace
}  // namespace ko
