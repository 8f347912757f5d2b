// rm (plain, recursive, forced) and dep (add with its cycle refusal, rm,
// tree) over tasks imported with fixed ids, so every list is in a known
// order.
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// A bare JSON member without braces or commas. Callers that put it after other members end those
// with a comma themselves, as in the lines for G and M.
const std::string kDeletedAt = R"("deleted_at":"2024-06-01T00:00:00Z")";

// Builds the refusal of a plain rm for the task that still has children. In a list of ids that is
// the offending one: rm of D and B names B, although its child D is in the same command.
std::string children_error(char name) {
  return "error: task 'ko-" + std::string(7, name) +
         "' has children; use --recursive to delete subtree\n";
}

// The cells of one line of the list table, in the order of its columns. It fits only tasks
// imported with the title "task X" and with priority and effort left at medium.
std::vector<std::string> row(char name, const std::string& status = "open") {
  // row('C', "closed") gives ko-CCCCCCC, [closed], medium, medium, task C.
  return {"ko-" + std::string(7, name), "[" + status + "]", "medium", "medium",
          std::string("task ") + name};
}

// A has the children B and C, and B has D. F has only the deleted G, whose own child H is live.
// The blockers cover an open task (E), a closed one (K) and a deleted one (M), so each kind is
// seen losing its blocker. E waits for both A and F: the first rm takes F away, the recursive one
// takes A, and the later show of E has no blockers left.
TEST(RmE2E, PlainRecursiveForced) {
  Sandbox box;
  // Names must be letters that full_id accepts, so I, L, O and U cannot be used here. E names F,
  // and N names P, before the line of that task has come, so the import has to cope with
  // references to later lines.
  const std::string tasks =
      import_line('A', "task A") + import_line('B', "task B", R"("parent":"<A>")") +
      import_line('C', "task C", R"("parent":"<A>","status":"closed")") +
      import_line('D', "task D", R"("parent":"<B>")") +
      import_line('E', "task E", R"("blockers":["<A>","<F>"])") + import_line('F', "task F") +
      import_line('G', "task G", R"("parent":"<F>",)" + kDeletedAt) +
      import_line('H', "task H", R"("parent":"<G>")") +
      import_line('K', "task K", R"("status":"closed","blockers":["<B>"])") +
      import_line('M', "task M", R"("blockers":["<A>"],)" + kDeletedAt) +
      import_line('N', "task N", R"("blockers":["<P>"])") + import_line('P', "task P");
  // The import expects 12 changes, one for each task line, while every successful rm expects 1
  // however many tasks it touches. ko-AAAAAAA and aaaaaaa are the same task, so both stand in
  // requested_ids but A is deleted once. The final stats follow from the 12 tasks: G and M came in
  // deleted, F, A to D, P and H were removed, which leaves E and N open and K closed. The tree of
  // A then shows B and C but not D, since it goes one level deep.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
          {.args = {"import", "-"}, .changes = 12, .stdin_text = tasks},
          // Refusals change nothing, wherever they stand in the list.
          {.args = {"rm", "ko-AAAAAAA"}, .err = children_error('A'), .status = 1},
          {.args = {"rm", "ko-DDDDDDD", "ko-BBBBBBB"}, .err = children_error('B'), .status = 1},
          {.args = {"rm", "ko-PPPPPPP", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          {.args = {"rm", "ko-GGGGGGG"}, .err = "error: task 'GGGGGGG' not found\n", .status = 1},
          // A parent whose only child is deleted goes without --recursive; the
          // deleted child's own child stays.
          {.args = {"rm", "ko-FFFFFFF"},
           .out = "deleted ko-FFFFFFF\n",
           .err = "warning: removed blockers from ko-EEEEEEE\n",
           .changes = 1},
          {.args = {"list"},
           .out = table({kListHeader, row('A'), row('B'), row('C', "closed"), row('D'), row('E'),
                         row('H'), row('K', "closed"), row('N'), row('P')})},
          // The subtree, closed children included, in one change; blockers are
          // stripped from closed and deleted tasks too.
          {.args = {"rm", "ko-AAAAAAA", "aaaaaaa", "--recursive", "--json"},
           .out = R"({"requested_ids":["ko-AAAAAAA","aaaaaaa"],)"
                  R"("deleted_ids":["ko-AAAAAAA","ko-BBBBBBB","ko-CCCCCCC","ko-DDDDDDD"],)"
                  R"("unblocked_ids":["ko-EEEEEEE","ko-KKKKKKK","ko-MMMMMMM"]})"
                  "\n",
           .err = "warning: removed blockers from ko-EEEEEEE, ko-KKKKKKK, ko-MMMMMMM\n",
           .changes = 1},
          {.args = {"rm", "ko-PPPPPPP", "--force", "--json"},
           .out = R"({"requested_ids":["ko-PPPPPPP"],"deleted_ids":["ko-PPPPPPP"],)"
                  R"("unblocked_ids":["ko-NNNNNNN"]})"
                  "\n",
           .changes = 1},
          {.args = {"rm", "ko-HHHHHHH", "HHHHHHH"}, .out = "deleted ko-HHHHHHH\n", .changes = 1},
          {.args = {"list"}, .out = table({kListHeader, row('E'), row('K', "closed"), row('N')})},
          {.args = {"stats"}, .out = "{\"closed\":1,\"in_progress\":0,\"open\":2,\"total\":3}\n"},
          // A removed task is closed, still shown, and can no longer be changed.
          {.args = {"show", "ko-AAAAAAA"},
           .out = "# task A [closed]\n\nko-AAAAAAA · task · medium priority · medium effort\n"
                  "created <TS> · updated <TS>\n"},
          {.args = {"show", "ko-AAAAAAA", "--json"},
           .out = task_json({.id = 'A', .title = "task A", .status = "closed", .deleted = true}) +
                  "\n"},
          {.args = {"show", "ko-EEEEEEE", "--json"},
           .out = task_json({.id = 'E', .title = "task E"}) + "\n"},
          {.args = {"done", "ko-AAAAAAA"}, .err = "error: task 'AAAAAAA' not found\n", .status = 1},
          {.args = {"rm", "ko-AAAAAAA"}, .err = "error: task 'AAAAAAA' not found\n", .status = 1},
          // dep tree names deleted tasks and lists deleted children.
          {.args = {"dep", "tree", "ko-AAAAAAA"},
           .out = "ko-AAAAAAA\n  ko-BBBBBBB\n  ko-CCCCCCC\n"},
          {.args = {"dep", "tree", "ko-FFFFFFF"}, .out = "ko-FFFFFFF\n  ko-GGGGGGG\n"},
      });
}

// The accepted edges are A on B, B on C, A on C and A on F. A on C is only a second path to the
// same task and closes no loop. Adding A on B again succeeds, yet show lists B once. After F and B
// are taken off, A waits for C alone.
TEST(DepE2E, AddRmTree) {
  Sandbox box;
  // D is deleted but still has A as its blocker, and G waits for D; this chain lets the test see
  // whether the cycle check follows deleted tasks. B gets an open, a closed and a deleted child
  // for the tree steps. A line added here also raises the 10 changes expected from the import.
  const std::string tasks =
      import_line('A', "task A") + import_line('B', "task B") + import_line('C', "task C") +
      import_line('D', "task D", R"("blockers":["<A>"],)" + kDeletedAt) +
      import_line('E', "task E", kDeletedAt) + import_line('F', "task F", R"("status":"closed")") +
      import_line('G', "task G", R"("blockers":["<D>"])") +
      import_line('H', "task H", R"("parent":"<B>")") +
      import_line('J', "task J", R"("parent":"<B>","status":"closed")") +
      import_line('K', "task K", R"("parent":"<B>",)" + kDeletedAt);
  // The message names no task, so one text serves all three refusals: a task on itself, a loop
  // over live tasks, and a loop through a deleted one.
  const std::string cycle = "error: adding dependency would create a cycle\n";
  // ready lists C, G and H. A and B both wait for C; G is free because its only blocker D is
  // deleted; H is listed although its parent B is blocked. F and J are closed, and D, E and K are
  // deleted. The order of the edge steps matters: C on A is refused only because A on B and B on C
  // are already there.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
          {.args = {"import", "-"}, .changes = 10, .stdin_text = tasks},
          {.args = {"dep", "add", "ko-AAAAAAA", "aaaaaaa"}, .err = cycle, .status = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-BBBBBBB"},
           .out = "ko-AAAAAAA blocked by ko-BBBBBBB\n",
           .changes = 1},
          {.args = {"dep", "add", "BBBBBBB", "ko-CCCCCCC", "--json"},
           .out = "{\"blocker\":\"ko-CCCCCCC\",\"child\":\"ko-BBBBBBB\"}\n",
           .changes = 1},
          // C would wait for A, which waits for B, which waits for C.
          {.args = {"dep", "add", "ko-CCCCCCC", "ko-AAAAAAA"}, .err = cycle, .status = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-CCCCCCC"},
           .out = "ko-AAAAAAA blocked by ko-CCCCCCC\n",
           .changes = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-BBBBBBB"},
           .out = "ko-AAAAAAA blocked by ko-BBBBBBB\n",
           .changes = 1},
          // G waits for the deleted D, which waits for A.
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-GGGGGGG"}, .err = cycle, .status = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-EEEEEEE"},
           .err = "error: task 'EEEEEEE' not found\n",
           .status = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
          {.args = {"dep", "add", "ko-AAAAAAA", "ko-FFFFFFF"},
           .out = "ko-AAAAAAA blocked by ko-FFFFFFF\n",
           .changes = 1},
          {.args = {"show", "ko-AAAAAAA"},
           .out = "# task A [open]\n\nko-AAAAAAA · task · medium priority · medium effort\n"
                  "blockers: ko-BBBBBBB, ko-CCCCCCC, ko-FFFFFFF [closed]\n"
                  "created <TS> · updated <TS>\n"},
          // dep rm: the blocker may be deleted, the dependency need not exist.
          {.args = {"dep", "rm", "ko-AAAAAAA", "ko-EEEEEEE"},
           .out = "ko-AAAAAAA no longer blocked by ko-EEEEEEE\n",
           .changes = 1},
          {.args = {"dep", "rm", "ko-AAAAAAA", "ko-FFFFFFF"},
           .out = "ko-AAAAAAA no longer blocked by ko-FFFFFFF\n",
           .changes = 1},
          {.args = {"dep", "rm", "ko-AAAAAAA", "ko-BBBBBBB", "--json"},
           .out = "{\"blocker\":\"ko-BBBBBBB\",\"child\":\"ko-AAAAAAA\"}\n",
           .changes = 1},
          {.args = {"dep", "rm", "ko-EEEEEEE", "ko-AAAAAAA"},
           .err = "error: task 'EEEEEEE' not found\n",
           .status = 1},
          {.args = {"show", "ko-AAAAAAA", "--json"},
           .out = task_json({.id = 'A', .title = "task A", .blockers = {'C'}}) + "\n"},
          {.args = {"ready"},
           .out = table({{"ID", "PRIORITY", "EFFORT", "TITLE"},
                         {"ko-CCCCCCC", "medium", "medium", "task C"},
                         {"ko-GGGGGGG", "medium", "medium", "task G"},
                         {"ko-HHHHHHH", "medium", "medium", "task H"}})},
          // dep tree: direct children by id, closed and deleted ones too.
          {.args = {"dep", "tree", "ko-BBBBBBB"},
           .out = "ko-BBBBBBB\n  ko-HHHHHHH\n  ko-JJJJJJJ\n  ko-KKKKKKK\n"},
          {.args = {"dep", "tree", "ko-BBBBBBB", "--json"},
           .out = R"({"children":[{"id":"ko-HHHHHHH"},{"id":"ko-JJJJJJJ"},{"id":"ko-KKKKKKK"}],)"
                  R"("id":"ko-BBBBBBB"})"
                  "\n"},
          {.args = {"dep", "tree", "<C>"}, .out = "ko-CCCCCCC\n"},
          {.args = {"dep", "tree", "ko-EEEEEEE"}, .out = "ko-EEEEEEE\n"},
          {.args = {"dep", "tree", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1},
      });
}

}  // namespace
}  // namespace ko_e2e
