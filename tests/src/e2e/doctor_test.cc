// ko doctor: a clean project, every kind of finding, --fix in one change
// file and a clean rerun, and inert cycles that --fix leaves alone. The
// links no command would make are imported.
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// The text report is expected on the error stream, and the JSON report on standard output.
const std::string kClean = "info: no issues found\n";
// Even with nothing found, the JSON report carries an empty list and every count as zero.
const std::string kCleanJson =
    R"({"findings":[],"summary":{"dangling_parents":0,"dangling_blockers":0,)"
    R"("blocker_cycles":0,"parent_cycles":0,"total":0,"fixed":0}})"
    "\n";

// One expected finding, from which both the text line and the JSON object are built. The JSON kind
// is the same for active and inert cycles, which differ there in the active flag; the text form
// puts the difference in the label.
struct Finding {
  const char* kind;   // JSON name
  const char* label;  // text label
  char task;
  std::string detail;
  bool active = true;
};

// Findings of the first import, in report order: Z, X and Y name no task,
// T is tombstoned, P -> Q -> R -> P block each other, G and H are each
// other's parent.
const std::vector<Finding> kFindings = {
    {"dangling_parent", "dangling parent", 'A', "parent references missing task ko-ZZZZZZZ"},
    {"dangling_parent", "dangling parent", 'B', "parent references tombstoned task ko-TTTTTTT"},
    {"dangling_blocker", "dangling blocker", 'C', "blocker references missing task ko-XXXXXXX"},
    {"blocker_cycle", "blocker cycle (active)", 'R',
     "ko-PPPPPPP → ko-QQQQQQQ → ko-RRRRRRR → ko-PPPPPPP"},
    {"parent_cycle", "parent cycle", 'G', "ko-GGGGGGG → ko-HHHHHHH → ko-GGGGGGG"},
};

// The task letter is repeated seven times to form the short id. For the first finding this gives
// "issue: dangling parent: ko-AAAAAAA — parent references missing task ko-ZZZZZZZ", and with fixed
// set the line starts with "fixed: " instead.
std::string report_line(const Finding& f, bool fixed) {
  return std::string(fixed ? "fixed: " : "issue: ") + f.label + ": ko-" + std::string(7, f.task) +
         " — " + f.detail + "\n";
}

// The key order is part of the expectation, since the output is compared as text.
std::string finding_json(const Finding& f, bool fixed) {
  return std::string("{\"kind\":\"") + f.kind + "\",\"task\":\"ko-" + std::string(7, f.task) +
         "\",\"detail\":" + quoted(f.detail) + ",\"active\":" + (f.active ? "true" : "false") +
         ",\"fixed\":" + (fixed ? "true" : "false") + "}";
}

// Ten tasks, which the import step expects as ten changes. Two of them check what must stay
// unreported: M is blocked by the tombstoned T, which is no finding although a tombstoned parent
// is one, and T itself points to the missing Y twice but is deleted. The fields for T end in a
// comma because the deleted_at field is joined on after them.
std::string first_import() {
  const std::string deleted = R"("deleted_at":"2024-06-01T00:00:00Z")";
  return import_line('A', "task A", R"("parent":"<Z>")") +
         import_line('B', "task B", R"("parent":"<T>")") +
         import_line('C', "task C", R"("blockers":["<X>"])") +
         import_line('G', "task G", R"("parent":"<H>")") +
         import_line('H', "task H", R"("parent":"<G>")") +
         import_line('M', "task M", R"("blockers":["<T>"])") +
         import_line('P', "task P", R"("blockers":["<Q>"])") +
         import_line('Q', "task Q", R"("blockers":["<R>"])") +
         import_line('R', "task R", R"("blockers":["<P>"])") +
         import_line('T', "task T", R"("parent":"<Y>","blockers":["<Y>"],)" + deleted);
}

TEST(DoctorE2E, FindingsFixAndRerun) {
  // Later steps depend on what earlier ones left in this sandbox, so their order matters.
  Sandbox box;
  std::string issues, fixed, json_findings;
  for (size_t k = 0; k < kFindings.size(); ++k) {
    issues += report_line(kFindings[k], false);
    fixed += report_line(kFindings[k], true);
    json_findings += (k ? "," : "") + finding_json(kFindings[k], false);
  }
  std::string fixed_json_findings;
  for (size_t k = 0; k < kFindings.size(); ++k) {
    fixed_json_findings += (k ? "," : "") + finding_json(kFindings[k], true);
  }
  // The total of 5 is the sum 2 + 1 + 1 + 1. The text stops after "fixed": so that each step can
  // add its own number and the closing braces.
  const std::string summary =
      R"("summary":{"dangling_parents":2,"dangling_blockers":1,"blocker_cycles":1,)"
      R"("parent_cycles":1,"total":5,"fixed":)";
  // The project is checked while empty, then the import brings in the broken links. Plain doctor
  // runs twice and must leave the findings as they are; --fix then repairs all five in a single
  // change, and the reruns find nothing. The show steps prove which link was cut, namely the one
  // held by the task the finding names: A loses its parent, C its blocker, R its link back to P,
  // and G its parent. H keeps G as parent, since one cut is enough to break that cycle.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"doctor"}, .err = kClean},
          {.args = {"doctor", "--fix"}, .err = kClean},
          {.args = {"doctor", "--json"}, .out = kCleanJson},
          {.args = {"import", "-"}, .changes = 10, .stdin_text = first_import()},
          {.args = {"doctor"}, .err = issues + "\n5 issues found. Run with --fix to repair.\n"},
          {.args = {"doctor", "--json"},
           .out = "{\"findings\":[" + json_findings + "]," + summary + "0}}\n"},
          {.args = {"doctor", "--fix"}, .err = fixed + "\n5 issues found, 5 fixed\n", .changes = 1},
          {.args = {"doctor"}, .err = kClean},
          {.args = {"doctor", "--json", "--fix"}, .out = kCleanJson},
          // What the repairs did.
          {.args = {"show", "ko-AAAAAAA", "--json"},
           .out = task_json({.id = 'A', .title = "task A"}) + "\n"},
          {.args = {"show", "ko-CCCCCCC", "--json"},
           .out = task_json({.id = 'C', .title = "task C"}) + "\n"},
          {.args = {"show", "ko-RRRRRRR", "--json"},
           .out = task_json({.id = 'R', .title = "task R"}) + "\n"},
          {.args = {"show", "ko-GGGGGGG", "--json"},
           .out = task_json({.id = 'G', .title = "task G"}) + "\n"},
          {.args = {"show", "ko-HHHHHHH", "--json"},
           .out = task_json({.id = 'H', .title = "task H", .parent = 'G'}) + "\n"},
      });
  // The same findings fixed with --json: every active one flagged fixed.
  Sandbox again;
  // A new sandbox is needed because the first one is already repaired. Here --json stands before
  // the command name and must work the same way. The summary still counts the five findings as
  // they were before the repair, with fixed now 5.
  E2E_STEPS(again, {
                       {.args = {"project", "init", "demo"},
                        .err = "info: initialized project 'demo'\n",
                        .writes = true},
                       {.args = {"import", "-"}, .changes = 10, .stdin_text = first_import()},
                       {.args = {"--json", "doctor", "--fix"},
                        .out = "{\"findings\":[" + fixed_json_findings + "]," + summary + "5}}\n",
                        .changes = 1},
                       {.args = {"doctor", "--json"}, .out = kCleanJson},
                   });
}

// A blocker cycle with a closed task in it is inert: E is closed, so E and F do not hold each
// other up. It is still reported, but --fix leaves its links in place.
TEST(DoctorE2E, InertCyclesStay) {
  Sandbox box;
  // The cycle is reported on F, the last task before the chain returns to its start, just as R is
  // for P, Q and R. The final false overrides the default for active.
  const Finding inert = {"blocker_cycle", "blocker cycle (inert)", 'F',
                         "ko-EEEEEEE → ko-FFFFFFF → ko-EEEEEEE", false};
  // No value is given for active here, so it takes the default of true.
  const Finding active = {"blocker_cycle", "blocker cycle (active)", 'W',
                          "ko-VVVVVVV → ko-WWWWWWW → ko-VVVVVVV"};
  // The inert cycle still counts in blocker_cycles and in total, so a project that keeps one does
  // not get the message that no issues were found. With fixed at 0, the same text serves for
  // doctor with and without --fix.
  const std::string one_inert =
      "{\"findings\":[" + finding_json(inert, false) +
      R"(],"summary":{"dangling_parents":0,"dangling_blockers":0,"blocker_cycles":1,)"
      R"("parent_cycles":0,"total":1,"fixed":0}})"
      "\n";
  // Both cycles are imported together, so one --fix run has to tell them apart: it marks V and W
  // as fixed and repeats E and F as an issue, giving 2 found and 1 fixed. The next run finds one
  // and uses the singular "1 issue found".
  E2E_STEPS(box, {
                     {.args = {"project", "init", "demo"},
                      .err = "info: initialized project 'demo'\n",
                      .writes = true},
                     {.args = {"import", "-"},
                      .changes = 4,
                      .stdin_text =
                          import_line('E', "task E", R"("status":"closed","blockers":["<F>"])") +
                          import_line('F', "task F", R"("blockers":["<E>"])") +
                          import_line('V', "task V", R"("blockers":["<W>"])") +
                          import_line('W', "task W", R"("blockers":["<V>"])")},
                     {.args = {"doctor"},
                      .err = report_line(inert, false) + report_line(active, false) +
                             "\n2 issues found. Run with --fix to repair.\n"},
                     {.args = {"doctor", "--fix"},
                      .err = report_line(inert, false) + report_line(active, true) +
                             "\n2 issues found, 1 fixed\n",
                      .changes = 1},
                     // Only the inert cycle is left, and --fix writes nothing for it.
                     {.args = {"doctor", "--fix"},
                      .err = report_line(inert, false) + "\n1 issue found, 0 fixed\n"},
                     {.args = {"doctor", "--json"}, .out = one_inert},
                     {.args = {"doctor", "--json", "--fix"}, .out = one_inert},
                 });
}

}  // namespace
}  // namespace ko_e2e
