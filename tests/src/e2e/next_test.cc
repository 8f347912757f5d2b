// ko next in both scoring modes: the table, the verbose breakdown and the
// JSON rows, over imported tasks with fixed ids (ties order by short id).
//
// The project (priority/effort; "<-" = blocked by):
//   A high/low          B medium/medium <- A     C low/medium <- B
//   D, E medium/medium  F high/high              G low/medium
//   J high/medium <- G  K high/low <- G          N in progress <- A
//   P medium/medium, parent of Q low/low         R closed
//   S medium/high <- R  T medium/medium          V low/medium <- T
//   W low/high <- N
// Candidates: A D E F G Q S T W (B C J K V blocked by open tasks, P has an
// open child, N and R are not open; W's only blocker is in progress).
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

const std::string kInvalidMode = "error: invalid mode 'Impact': expected impact or effort\n";

// Builds the import text for the 17 tasks in the table above, and the import step expects 17
// changes to match. Adding a task here changes that count, and may also shift the ranks, the
// unblock counts and the list of ids closed at the end. Tasks given no priority or effort, such as
// D, are expected to come out as medium/medium.
std::string project_lines() {
  // Gives the two fields as bare JSON members with no comma before or after. A caller that adds
  // blockers or a parent must therefore start its own text with a comma, as C does, while B, which
  // passes only blockers, must not.
  auto pe = [](const char* p, const char* e) {
    return std::string("\"priority\":\"") + p + "\",\"effort\":\"" + e + "\"";
  };
  // The edges are chosen so that each rule shows in a number. A leads to B and, through B, to C,
  // which separates total (2) from direct (1). N also waits for A but is in progress, so it adds
  // nothing to A's counts. Q has a parent but blocks nothing, so its downstream score stays 0. S
  // has a closed blocker and still ranks.
  return import_line('A', "task A", pe("high", "low")) +
         import_line('B', "task B", R"("blockers":["<A>"])") +
         import_line('C', "task C", pe("low", "medium") + R"(,"blockers":["<B>"])") +
         import_line('D', "task D") + import_line('E', "task E") +
         import_line('F', "task F", pe("high", "high")) +
         import_line('G', "task G", pe("low", "medium")) +
         import_line('J', "task J", pe("high", "medium") + R"(,"blockers":["<G>"])") +
         import_line('K', "task K", pe("high", "low") + R"(,"blockers":["<G>"])") +
         import_line('N', "task N", R"("status":"in_progress","blockers":["<A>"])") +
         import_line('P', "task P") +
         import_line('Q', "task Q", pe("low", "low") + R"(,"parent":"<P>")") +
         import_line('R', "task R", R"("status":"closed")") +
         import_line('S', "task S", pe("medium", "high") + R"(,"blockers":["<R>"])") +
         import_line('T', "task T") +
         import_line('V', "task V", pe("low", "medium") + R"(,"blockers":["<T>"])") +
         import_line('W', "task W", pe("low", "high") + R"(,"blockers":["<N>"])");
}

// Cells of one expected table line, in the column order of kHeader. The letter is repeated seven
// times to form the id, so 'A' gives ko-AAAAAAA and "task A". The score is passed as text so that
// the two-decimal rounding is itself checked: 0.625 has to print as 0.62, not 0.63.
std::vector<std::string> row(int rank, char name, const char* score) {
  return {std::to_string(rank), "ko-" + std::string(7, name), score, std::string("task ") + name};
}

const std::vector<std::string> kHeader = {"#", "ID", "SCORE", "TITLE"};

// One JSON row; the numbers as the shortest text that reads back.
std::string json_row(int rank, char name, const char* priority, const char* effort,
                     const char* score, const char* d, const char* p, const char* e, int total,
                     int direct) {
  // Keys stand in alphabetical order with no spaces, because the expected output is compared as
  // text. The numbers arrive as strings since std::to_string would turn 12.0 into 12.000000. Note
  // the argument order: total comes before direct, while the JSON prints direct first. Swapping
  // those two ints still compiles, and shows only in rows where they differ, such as A with 2 and
  // 1.
  return std::string("{\"direct_unblocked\":") + std::to_string(direct) +
         ",\"downstream_score\":" + d + ",\"effort\":\"" + effort + "\",\"effort_weight\":" + e +
         ",\"id\":\"ko-" + std::string(7, name) + "\",\"priority\":\"" + priority +
         "\",\"priority_weight\":" + p + ",\"rank\":" + std::to_string(rank) +
         ",\"score\":" + score + ",\"title\":\"task " + name +
         "\",\"total_unblocked\":" + std::to_string(total) + "}";
}

// Low, medium and high weigh 1, 2 and 3 for both priority and effort. Downstream is the sum of the
// priority weights of the open tasks that wait on a task, directly or through others: for A, B
// gives 2 and C gives 1, so 3. Impact is (downstream + 1) × priority / effort^0.25, so A scores 4
// × 3 / 1 = 12. Effort mode counts a quarter of downstream and divides by effort squared: G scores
// (6 × 0.25 + 1) × 1 / 4 = 0.625, so Q with 1.00 overtakes it.
TEST(NextE2E, BothModes) {
  Sandbox box;
  // Expected both from a plain next and from explicit impact mode with a limit of 5, which pins
  // the two defaults. The cut falls inside a tie: D and E both score 1.68, and D takes the last
  // place by its id.
  const std::string impact5 =
      table({kHeader, row(1, 'A', "12.00"), row(2, 'G', "5.89"), row(3, 'T', "3.36"),
             row(4, 'F', "2.28"), row(5, 'D', "1.68")});
  // The steps share one sandbox and depend on their order: no project, then an empty one, then the
  // imported tasks, then nearly all of them closed. Limit 20 exceeds the nine candidates and so
  // shows the full ranking, while limit 0 gives the same output as an empty project. In effort
  // mode G and T tie at exactly 0.625, so G comes first by id. With --json, --verbose adds no
  // breakdown. The closing step names 15 tasks, leaving out R, already closed, and N, which stays
  // in progress and is still not offered.
  E2E_STEPS(
      box,
      {
          // The mode is checked first, even where no project is selected.
          {.args = {"next", "--mode", "Impact"},
           .err = kInvalidMode,
           .status = 1,
           .cwd = "elsewhere"},
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"next"}, .out = "No open tasks.\n"},
          {.args = {"next", "--json"}, .out = "[]\n"},
          {.args = {"next", "--mode", "Impact"}, .err = kInvalidMode, .status = 1},
          {.args = {"next", "--mode", "effort "},
           .err = "error: invalid mode 'effort ': expected impact or effort\n",
           .status = 1},
          {.args = {"import", "-"}, .changes = 17, .stdin_text = project_lines()},
          {.args = {"next"}, .out = impact5},
          {.args = {"next", "--mode", "impact", "--limit", "5"}, .out = impact5},
          {.args = {"next", "--limit", "20"},
           .out = table({kHeader, row(1, 'A', "12.00"), row(2, 'G', "5.89"), row(3, 'T', "3.36"),
                         row(4, 'F', "2.28"), row(5, 'D', "1.68"), row(6, 'E', "1.68"),
                         row(7, 'S', "1.52"), row(8, 'Q', "1.00"), row(9, 'W', "0.76")})},
          {.args = {"next", "--mode", "effort"},
           .out = table({kHeader, row(1, 'A', "5.25"), row(2, 'Q', "1.00"), row(3, 'G', "0.62"),
                         row(4, 'T', "0.62"), row(5, 'D', "0.50")})},
          {.args = {"next", "--limit", "0"}, .out = "No open tasks.\n"},
          {.args = {"next", "--limit", "0", "--json"}, .out = "[]\n"},
          {.args = {"next", "--verbose", "--limit", "3"},
           .out = table({kHeader, row(1, 'A', "12.00"), row(2, 'G', "5.89"), row(3, 'T', "3.36")}) +
                  "\nmode: impact\n"
                  "\n1. ko-AAAAAAA\n   (3.00 + 1.00) × 3.00 / 1.00^0.25 = 12.00\n"
                  "   Unblocks: 2 tasks (1 directly)\n"
                  "\n2. ko-GGGGGGG\n   (6.00 + 1.00) × 1.00 / 2.00^0.25 = 5.89\n"
                  "   Unblocks: 2 tasks (2 directly)\n"
                  "\n3. ko-TTTTTTT\n   (1.00 + 1.00) × 2.00 / 2.00^0.25 = 3.36\n"
                  "   Unblocks: 1 task (1 directly)\n"},
          {.args = {"next", "--mode", "effort", "--verbose", "--limit", "4"},
           .out = table({kHeader, row(1, 'A', "5.25"), row(2, 'Q', "1.00"), row(3, 'G', "0.62"),
                         row(4, 'T', "0.62")}) +
                  "\nmode: effort\n"
                  "\n1. ko-AAAAAAA\n   (3.00 × 0.25 + 1.00) × 3.00 / 1.00² = 5.25\n"
                  "   Unblocks: 2 tasks (1 directly)\n"
                  "\n2. ko-QQQQQQQ\n   (0.00 × 0.25 + 1.00) × 1.00 / 1.00² = 1.00\n"
                  "   Unblocks: 0 tasks (0 directly)\n"
                  "\n3. ko-GGGGGGG\n   (6.00 × 0.25 + 1.00) × 1.00 / 2.00² = 0.62\n"
                  "   Unblocks: 2 tasks (2 directly)\n"
                  "\n4. ko-TTTTTTT\n   (1.00 × 0.25 + 1.00) × 2.00 / 2.00² = 0.62\n"
                  "   Unblocks: 1 task (1 directly)\n"},
          {.args = {"next", "--json", "--limit", "3"},
           .out =
               "[" + json_row(1, 'A', "high", "low", "12.0", "3.0", "3.0", "1.0", 2, 1) + "," +
               json_row(2, 'G', "low", "medium", "5.886274906776002", "6.0", "1.0", "2.0", 2, 2) +
               "," +
               json_row(3, 'T', "medium", "medium", "3.3635856610148585", "1.0", "2.0", "2.0", 1,
                        1) +
               "]\n"},
          {.args = {"next", "--mode", "effort", "--json", "--verbose"},
           .out = "[" + json_row(1, 'A', "high", "low", "5.25", "3.0", "3.0", "1.0", 2, 1) + "," +
                  json_row(2, 'Q', "low", "low", "1.0", "0.0", "1.0", "1.0", 0, 0) + "," +
                  json_row(3, 'G', "low", "medium", "0.625", "6.0", "1.0", "2.0", 2, 2) + "," +
                  json_row(4, 'T', "medium", "medium", "0.625", "1.0", "2.0", "2.0", 1, 1) + "," +
                  json_row(5, 'D', "medium", "medium", "0.5", "0.0", "2.0", "2.0", 0, 0) + "]\n"},
          {.args = {"next", "--limit", "20", "--json"},
           .out =
               "[" + json_row(1, 'A', "high", "low", "12.0", "3.0", "3.0", "1.0", 2, 1) + "," +
               json_row(2, 'G', "low", "medium", "5.886274906776002", "6.0", "1.0", "2.0", 2, 2) +
               "," +
               json_row(3, 'T', "medium", "medium", "3.3635856610148585", "1.0", "2.0", "2.0", 1,
                        1) +
               "," +
               json_row(4, 'F', "high", "high", "2.279507056954778", "0.0", "3.0", "3.0", 0, 0) +
               "," +
               json_row(5, 'D', "medium", "medium", "1.6817928305074292", "0.0", "2.0", "2.0", 0,
                        0) +
               "," +
               json_row(6, 'E', "medium", "medium", "1.6817928305074292", "0.0", "2.0", "2.0", 0,
                        0) +
               "," +
               json_row(7, 'S', "medium", "high", "1.519671371303185", "0.0", "2.0", "3.0", 0, 0) +
               "," + json_row(8, 'Q', "low", "low", "1.0", "0.0", "1.0", "1.0", 0, 0) + "," +
               json_row(9, 'W', "low", "high", "0.7598356856515925", "0.0", "1.0", "3.0", 0, 0) +
               "]\n"},
          // Open tasks that cannot start make no ranking either.
          {.args = {"done", "ko-AAAAAAA", "ko-DDDDDDD", "ko-EEEEEEE", "ko-FFFFFFF", "ko-GGGGGGG",
                    "ko-QQQQQQQ", "ko-SSSSSSS", "ko-TTTTTTT", "ko-WWWWWWW", "ko-BBBBBBB",
                    "ko-CCCCCCC", "ko-JJJJJJJ", "ko-KKKKKKK", "ko-PPPPPPP", "ko-VVVVVVV"},
           .out = "{*}",
           .changes = 15},
          {.args = {"next"}, .out = "No open tasks.\n"},
          {.args = {"next", "--json", "--verbose"}, .out = "[]\n"},
      });
}

}  // namespace
}  // namespace ko_e2e
