// The everyday commands on one project: create, show, list, search, ready,
// update, log, done, reopen, label, stats and tidy, text and JSON, with
// the errors these commands name.
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// The columns of kListHeader without STATUS, as `ko ready` prints them.
const std::vector<std::string> kReadyHeader = {"ID", "PRIORITY", "EFFORT", "TITLE"};

// What the second create must yield. Its label argument " b,a,,b ," is split at commas, trimmed,
// freed of empty and repeated entries and sorted, which leaves a and b. The newline in the
// description shows as \n in JSON but as a real line break in `show`.
const TaskJson kB = {.id = 'B',
                     .title = "second",
                     .description = "two lines\nof text",
                     .type = "bug",
                     .priority = "high",
                     .effort = "low",
                     .labels = {"a", "b"}};
// The parent letter prints as "ko-AAAAAAA", so task A has to be created and bound before a step
// expects this record. It has no blockers yet; the test copies it for the later state.
const TaskJson kC = {.id = 'C', .title = "child", .parent = 'A'};
// Created before E but listed after it, because low priority sorts below medium whatever the
// creation order. Its create names the parent as "aaaaaaa", without prefix and in lower case, and
// must still yield the same parent id as the full form.
const TaskJson kD = {
    .id = 'D', .title = "low one", .priority = "low", .effort = "high", .parent = 'A'};
// The title has 13 code points in 16 bytes, so a table padded by bytes would come out three blanks
// short on this row. It also lets the search for "ÄRGER ÜBER" show that case folding reaches
// beyond ASCII.
const TaskJson kE = {.id = 'E', .title = "Ärger über Öl", .labels = {"x", "y"}};

// Both step tables work on one project, and each step relies on the tasks, letters and states left
// by those before it. Moving or dropping a create shifts the expected tables, the stats and the
// bindings that later steps use.
TEST(TasksE2E, CreateShowListSearch) {
  Sandbox box;
  TaskJson c_blocked = kC;
  // C as `ready --json` shows it at the end of the test. Closing A and B frees C but doesn't take
  // them off its record, so both ids must still be there.
  c_blocked.blockers = {'A', 'B'};
  // On an empty project the text forms of list, search and ready print nothing, not even a header
  // row, while the JSON forms print "[]". Each create must add exactly one change file and binds
  // its letter, which later arguments and expectations then use. Creates with --json are compared
  // as whole records, which also checks the defaults for options left out; A and E print just the
  // short message, so their fields are checked by later steps.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
          // A fresh project lists nothing.
          {.args = {"list"}},
          {.args = {"list", "--json"}, .out = "[]\n"},
          {.args = {"search", "x"}},
          {.args = {"search", "x", "--json"}, .out = "[]\n"},
          {.args = {"ready"}},
          {.args = {"ready", "--json"}, .out = "[]\n"},
          {.args = {"stats"}, .out = "{\"closed\":0,\"in_progress\":0,\"open\":0,\"total\":0}\n"},
          // Create with each option.
          {.args = {"create", "first task"},
           .out = "created ko-AAAAAAA: first task\n",
           .changes = 1,
           .bind = 'A'},
          {.args = {"create", "second", "--desc", "two lines\nof text", "--type", "bug",
                    "--priority", "high", "--effort", "low", "--labels", " b,a,,b ,", "--json"},
           .out = task_json(kB) + "\n",
           .changes = 1,
           .bind = 'B'},
          {.args = {"add", "child", "--parent", "ko-AAAAAAA", "--json"},
           .out = task_json(kC) + "\n",
           .changes = 1,
           .bind = 'C'},
          {.args = {"create", "low one", "--priority", "low", "--effort", "high", "--parent",
                    "aaaaaaa", "--json"},
           .out = task_json(kD) + "\n",
           .changes = 1,
           .bind = 'D'},
          {.args = {"create", "Ärger über Öl", "--labels", "x,y"},
           .out = "created ko-EEEEEEE: Ärger über Öl\n",
           .changes = 1,
           .bind = 'E'},
      });
  // A new task was created when it was last updated.
  auto created = exported_tasks(box);
  // The step tables can't check this, because both times appear there as <TS>. The export is
  // parsed from raw output and keeps the real values.
  EXPECT_EQ(created["E"]["created_at"], created["E"]["updated_at"]);
  // One export line for each of the five creates above, A to E.
  EXPECT_EQ(created.size(), 5u);
  // The failing steps leave `changes` at 0, so run_steps also checks that HOME is unchanged. They
  // fix which error wins: a bad priority is named before a bad effort, and an unknown task before
  // a bad status. Values must match exactly, so "HIGH" and " low" are refused. Later, C is held
  // back by A and B. Closing B isn't enough while A is in progress, and A itself leaves `ready`
  // because it's no longer open. Once A is closed, `ready` gives C, E, D: medium priority by
  // creation, then low.
  E2E_STEPS(
      box,
      {
          // Errors of create, before anything is written.
          {.args = {"create"},
           .err = "error: title required; provide it as a positional argument or run interactively "
                  "to open an editor\n",
           .status = 1},
          {.args = {"create", "--desc", "only a description"},
           .err = "error: title required\n",
           .status = 1},
          {.args = {"create", "orphan", "--parent", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          {.args = {"create", "t", "--priority", "urgent"},
           .err = "error: invalid priority 'urgent'\n",
           .status = 1},
          {.args = {"create", "t", "--priority", "low", "--effort", "huge"},
           .err = "error: invalid effort 'huge'\n",
           .status = 1},
          {.args = {"create", "t", "--priority", "bad", "--effort", "worse"},
           .err = "error: invalid priority 'bad'\n",
           .status = 1},
          {.args = {"list", "--priority", "HIGH"},
           .err = "error: invalid priority 'HIGH'\n",
           .status = 1},
          {.args = {"list", "--effort", " low"},
           .err = "error: invalid effort ' low'\n",
           .status = 1},
          {.args = {"list", "--status", "done"},
           .err = "error: invalid status 'done'\n",
           .status = 1},
          {.args = {"update", "ko-AAAAAAA", "--priority", "urgent"},
           .err = "error: invalid priority 'urgent'\n",
           .status = 1},
          {.args = {"update", "ko-AAAAAAA", "--status", "done"},
           .err = "error: invalid status 'done'\n",
           .status = 1},
          {.args = {"update", "ko-nothere", "--status", "done"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          {.args = {"update", "ko-AAAAAAA"},
           .err =
               "error: nothing to update; provide at least one flag or run interactively to open "
               "an editor\n",
           .status = 1},
          {.args = {"show", "ko-nothere"}, .err = "error: task 'nothere' not found\n", .status = 1},
          {.args = {"log", "nothere", "msg"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          // show: minimal, with a description, by any reference form, JSON.
          {.args = {"show", "ko-AAAAAAA"},
           .out = "# first task [open]\n\nko-AAAAAAA · task · medium priority · medium effort\n"
                  "created <TS> · updated <TS>\n"},
          {.args = {"show", "ko-bbbbbbb"},
           .out = "# second [open]\n\ntwo lines\nof text\n\nko-BBBBBBB · bug · high priority · low "
                  "effort\nlabels: a, b\ncreated <TS> · updated <TS>\n"},
          {.args = {"show", "BBBBBBB", "--json"}, .out = task_json(kB) + "\n"},
          {.args = {"--json", "show", "ko-EEEEEEE"}, .out = task_json(kE) + "\n"},
          {.args = {"show", "ccccccc", "-j"}, .out = task_json(kC) + "\n"},
          // list with each filter: priority first, then creation.
          {.args = {"list"},
           .out = table({kListHeader,
                         {"ko-BBBBBBB", "[open]", "high", "low", "second"},
                         {"ko-AAAAAAA", "[open]", "medium", "medium", "first task"},
                         {"ko-CCCCCCC", "[open]", "medium", "medium", "child"},
                         {"ko-EEEEEEE", "[open]", "medium", "medium", "Ärger über Öl"},
                         {"ko-DDDDDDD", "[open]", "low", "high", "low one"}})},
          {.args = {"ls", "--priority", "high"},
           .out = table({kListHeader, {"ko-BBBBBBB", "[open]", "high", "low", "second"}})},
          {.args = {"list", "--effort", "high"},
           .out = table({kListHeader, {"ko-DDDDDDD", "[open]", "low", "high", "low one"}})},
          {.args = {"list", "--label", "x"},
           .out =
               table({kListHeader, {"ko-EEEEEEE", "[open]", "medium", "medium", "Ärger über Öl"}})},
          {.args = {"list", "--label", "X"}},
          {.args = {"list", "--status", "closed"}},
          {.args = {"list", "--status", "open", "--priority", "low", "--json"},
           .out = "[" + list_json(kD) + "]\n"},
          {.args = {"list", "--label", "nomatch", "--json"}, .out = "[]\n"},
          // search: case-insensitive, title or description, never labels.
          {.args = {"search", "SECOND"}, .out = table({{"ko-BBBBBBB", "second"}})},
          {.args = {"search", "OF TEXT"}, .out = table({{"ko-BBBBBBB", "second"}})},
          {.args = {"search", "ÄRGER ÜBER"}, .out = table({{"ko-EEEEEEE", "Ärger über Öl"}})},
          {.args = {"search", "y"}},
          {.args = {"search", ""},
           .out = table({{"ko-AAAAAAA", "first task"},
                         {"ko-BBBBBBB", "second"},
                         {"ko-CCCCCCC", "child"},
                         {"ko-DDDDDDD", "low one"},
                         {"ko-EEEEEEE", "Ärger über Öl"}})},
          {.args = {"search", "chi", "--json"}, .out = "[" + task_json(kC) + "]\n"},
          // Blockers: ready and show follow them.
          {.args = {"dep", "add", "ko-CCCCCCC", "ko-AAAAAAA"},
           .out = "ko-CCCCCCC blocked by ko-AAAAAAA\n",
           .changes = 1},
          {.args = {"ready"},
           .out = table({kReadyHeader,
                         {"ko-BBBBBBB", "high", "low", "second"},
                         {"ko-AAAAAAA", "medium", "medium", "first task"},
                         {"ko-EEEEEEE", "medium", "medium", "Ärger über Öl"},
                         {"ko-DDDDDDD", "low", "high", "low one"}})},
          {.args = {"show", "ko-CCCCCCC"},
           .out = "# child [open]\n\nko-CCCCCCC · task · medium priority · medium effort\n"
                  "blocker: ko-AAAAAAA\ncreated <TS> · updated <TS>\n"},
          {.args = {"dep", "add", "ko-CCCCCCC", "ko-BBBBBBB"},
           .out = "ko-CCCCCCC blocked by ko-BBBBBBB\n",
           .changes = 1},
          {.args = {"done", "ko-BBBBBBB"}, .out = "closed ko-BBBBBBB\n", .changes = 1},
          {.args = {"show", "ko-CCCCCCC"},
           .out = "# child [open]\n\nko-CCCCCCC · task · medium priority · medium effort\n"
                  "blockers: ko-AAAAAAA, ko-BBBBBBB [closed]\ncreated <TS> · updated <TS>\n"},
          {.args = {"update", "ko-AAAAAAA", "--status", "in_progress"},
           .out = "updated ko-AAAAAAA\n",
           .changes = 1},
          // An in-progress blocker still holds its task back.
          {.args = {"ready"},
           .out = table({kReadyHeader,
                         {"ko-EEEEEEE", "medium", "medium", "Ärger über Öl"},
                         {"ko-DDDDDDD", "low", "high", "low one"}})},
          {.args = {"list", "--status", "in_progress"},
           .out = table(
               {kListHeader, {"ko-AAAAAAA", "[in_progress]", "medium", "medium", "first task"}})},
          {.args = {"list", "--status", "in_progress", "--priority", "high"}},
          {.args = {"done", "ko-AAAAAAA"}, .out = "closed ko-AAAAAAA\n", .changes = 1},
          {.args = {"show", "ko-CCCCCCC"},
           .out = "# child [open]\n\nko-CCCCCCC · task · medium priority · medium effort\n"
                  "blockers: [all closed] ko-AAAAAAA, ko-BBBBBBB\ncreated <TS> · updated <TS>\n"},
          {.args = {"ready", "--json"},
           .out = "[" + task_json(c_blocked) + "," + task_json(kE) + "," + task_json(kD) + "]\n"},
          {.args = {"stats"}, .out = "{\"closed\":2,\"in_progress\":0,\"open\":3,\"total\":5}\n"},
          {.args = {"--json", "stats"},
           .out = "{\"closed\":2,\"in_progress\":0,\"open\":3,\"total\":5}\n"},
      });
}

// Follows four tasks through changes of state and ends with compaction. The expected records and
// list are written up front, but each describes the project at a certain point in the steps, so a
// step added earlier may make them wrong.
TEST(TasksE2E, UpdateLogDoneReopenLabelTidy) {
  // A new sandbox, so nothing carries over from the test above: the letters are bound again, and
  // here C and D have no parent and B has no labels.
  Sandbox box;
  // Log entries have ids of their own that are never bound to a letter, hence the wildcards. The
  // two entries stand in the order they were logged, and the second keeps its empty message
  // instead of being dropped.
  const std::string one_log =
      "[{\"id\":\"ko-{*}\",\"timestamp\":\"<TS>\",\"message\":\"found the cause\"},"
      "{\"id\":\"ko-{*}\",\"timestamp\":\"<TS>\",\"message\":\"\"}]";
  // The log text goes into the record as written, so its "{*}" turns the whole expected line into
  // a pattern. The text outside the wildcards must still match exactly.
  TaskJson a = {.id = 'A', .title = "first task", .raw_logs = one_log};
  // D after its update. Priority isn't named because the update raises it from low to medium, the
  // default here; effort goes from high to low.
  TaskJson d = {.id = 'D', .title = "low no more", .description = "now described", .effort = "low"};
  // The list right before and right after the first tidy, which must not change it. Closed tasks
  // stay listed and status doesn't affect the order: B leads by its high priority, then A, C and D
  // follow by creation, with the closed C between two open tasks. D stands among the medium tasks
  // because of its earlier update.
  const std::string closed_list = table({kListHeader,
                                         {"ko-BBBBBBB", "[open]", "high", "low", "second"},
                                         {"ko-AAAAAAA", "[open]", "medium", "medium", "first task"},
                                         {"ko-CCCCCCC", "[closed]", "medium", "medium", "child"},
                                         {"ko-DDDDDDD", "[open]", "medium", "low", "low no more"}});
  // Commands write a change file even when the value stays the same: setting D to open while it's
  // open still counts 1. `done` with three tasks writes three files, one for each. In JSON, `log`
  // answers with the new entry alone, so the whole record is checked by the `show` steps after it.
  // In text, the entry with the empty message still prints its time followed by one blank. This
  // table adds 4 + 2 + 2 + 3 = 11 change files.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
          {.args = {"create", "first task", "--json"},
           .out = task_json({.id = 'A', .title = "first task"}) + "\n",
           .changes = 1,
           .bind = 'A'},
          {.args = {"create", "second", "--priority", "high", "--effort", "low"},
           .out = "created ko-BBBBBBB: second\n",
           .changes = 1,
           .bind = 'B'},
          {.args = {"create", "child"},
           .out = "created ko-CCCCCCC: child\n",
           .changes = 1,
           .bind = 'C'},
          {.args = {"create", "low one", "--priority", "low", "--effort", "high", "--json"},
           .out = task_json({.id = 'D', .title = "low one", .priority = "low", .effort = "high"}) +
                  "\n",
           .changes = 1,
           .bind = 'D'},
          // log: text, then an empty message as JSON (the entry, not the task).
          {.args = {"log", "ko-AAAAAAA", "found the cause"},
           .out = "logged to ko-AAAAAAA\n",
           .changes = 1},
          {.args = {"log", "aaaaaaa", "", "--json"},
           .out = "{\"id\":\"ko-{*}\",\"timestamp\":\"<TS>\",\"message\":\"\"}\n",
           .changes = 1},
          {.args = {"show", "ko-AAAAAAA"},
           .out = "# first task [open]\n\nko-AAAAAAA · task · medium priority · medium effort\n"
                  "created <TS> · updated <TS>\n\n--- log ---\n[<TS>] found the cause\n[<TS>] \n"},
          {.args = {"show", "ko-AAAAAAA", "--json"}, .out = task_json(a) + "\n"},
          // update: several fields at once; an empty title counts as given.
          {.args = {"update", "ko-DDDDDDD", "--priority", "medium", "--effort", "low", "--title",
                    "low no more", "--desc", "now described", "--json"},
           .out = task_json(d) + "\n",
           .changes = 1},
          {.args = {"update", "ko-DDDDDDD", "--status", "open"},
           .out = "updated ko-DDDDDDD\n",
           .changes = 1},
          // done and reopen of several tasks; the first failure stops the run.
          {.args = {"done", "ko-BBBBBBB", "ko-CCCCCCC", "ko-DDDDDDD"},
           .out = "closed ko-BBBBBBB\nclosed ko-CCCCCCC\nclosed ko-DDDDDDD\n",
           .changes = 3},
      });
  // One run takes the time once.
  auto tasks = exported_tasks(box);
  // Must be read before the next table, whose first step reopens B and D and so updates them
  // again. B, C and D were closed by one command, so their times must be equal to the last digit;
  // the tables, which show <TS>, couldn't tell them apart.
  EXPECT_EQ(tasks["B"]["updated_at"], tasks["C"]["updated_at"]);
  EXPECT_EQ(tasks["B"]["updated_at"], tasks["D"]["updated_at"]);
  // A failed `done` keeps what it had finished: A is closed and its file written, yet nothing is
  // printed and B stays open, so stats count A and C as closed. Adding a label twice or removing a
  // missing one still writes a file. `label add` keeps "a,b" whole, where create splits at commas,
  // and labels sort by byte: "-", capitals, small letters. The first tidy finds 11 + 6 + 8 = 25
  // files, which "{changes}" stands for; the second finds 0. The last one fails for want of a
  // project, so C's new change file must remain.
  E2E_STEPS(
      box,
      {
          {.args = {"reopen", "ko-BBBBBBB", "ko-DDDDDDD", "--json"},
           .out = "[{\"id\":\"ko-BBBBBBB\",\"status\":\"open\"},{\"id\":\"ko-DDDDDDD\",\"status\":"
                  "\"open\"}]\n",
           .changes = 2},
          {.args = {"close", "ko-CCCCCCC", "--json"},
           .out = "[{\"id\":\"ko-CCCCCCC\",\"status\":\"closed\"}]\n",
           .changes = 1},
          {.args = {"reopen", "ko-AAAAAAA"}, .out = "reopened ko-AAAAAAA\n", .changes = 1},
          {.args = {"done", "ko-AAAAAAA", "ko-nothere", "ko-BBBBBBB"},
           .err = "error: task 'nothere' not found\n",
           .status = 1,
           .changes = 1},
          {.args = {"stats"}, .out = "{\"closed\":2,\"in_progress\":0,\"open\":2,\"total\":4}\n"},
          {.args = {"reopen", "ko-AAAAAAA"}, .out = "reopened ko-AAAAAAA\n", .changes = 1},
          // label add, rm, list, list-all.
          {.args = {"label", "add", "ko-DDDDDDD", "zeta"},
           .out = "added label zeta\n",
           .changes = 1},
          {.args = {"label", "add", "ko-DDDDDDD", "Alpha"},
           .out = "added label Alpha\n",
           .changes = 1},
          {.args = {"label", "add", "ko-DDDDDDD", "beta"},
           .out = "added label beta\n",
           .changes = 1},
          {.args = {"label", "add", "ko-DDDDDDD", "zeta"},
           .out = "added label zeta\n",
           .changes = 1},
          {.args = {"label", "list", "ko-DDDDDDD"}, .out = "Alpha\nbeta\nzeta\n"},
          {.args = {"label", "rm", "ko-DDDDDDD", "missing"},
           .out = "removed label missing\n",
           .changes = 1},
          {.args = {"label", "rm", "ko-DDDDDDD", "zeta"},
           .out = "removed label zeta\n",
           .changes = 1},
          {.args = {"label", "add", "ko-DDDDDDD", "a,b", "--json"},
           .out = "{\"id\":\"ko-DDDDDDD\",\"label\":\"a,b\"}\n",
           .changes = 1},
          {.args = {"label", "add", "ko-BBBBBBB", "--", "-dash"},
           .out = "added label -dash\n",
           .changes = 1},
          {.args = {"label", "list", "ko-DDDDDDD", "--json"},
           .out = "[\"Alpha\",\"a,b\",\"beta\"]\n"},
          {.args = {"label", "list", "ko-CCCCCCC", "--json"}, .out = "[]\n"},
          {.args = {"label", "list-all"}, .out = "-dash\nAlpha\na,b\nbeta\n"},
          {.args = {"label", "list-all", "--json"},
           .out = "[\"-dash\",\"Alpha\",\"a,b\",\"beta\"]\n"},
          {.args = {"label", "add", "ko-nothere", "x"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          {.args = {"label", "list", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          // tidy folds every change file into the snapshot; tasks stay.
          {.args = {"list"}, .out = closed_list},
          {.args = {"tidy"},
           .err =
               "info: compacting deltas into snapshot...\ninfo: removed {changes} delta file(s)\n",
           .changes = kTidied,
           .writes = true},
          {.args = {"list"}, .out = closed_list},
          {.args = {"tidy", "--json"},
           .err = "info: compacting deltas into snapshot...\ninfo: removed 0 delta file(s)\n",
           .changes = kTidied,
           .writes = true},
          {.args = {"update", "ko-CCCCCCC", "--title", "", "--json"},
           .out = task_json({.id = 'C', .title = "", .status = "closed"}) + "\n",
           .changes = 1},
          {.args = {"show", "ko-CCCCCCC"},
           .out = "#  [closed]\n\nko-CCCCCCC · task · medium priority · medium effort\n"
                  "created <TS> · updated <TS>\n"},
          {.args = {"tidy"},
           .err = "error: no project selected. Use --project/KO_PROJECT, run 'ko project bind "
                  "<name>', or run 'ko project init <name>'\n",
           .status = 1,
           .cwd = "elsewhere"},
      });
}

}  // namespace
}  // namespace ko_e2e
