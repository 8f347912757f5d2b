/*
 * Runs the add, rm and tree commands of run_dep on a small in-memory task list and checks the
 * printed text or JSON, the returned error and the change that was requested. Nothing is stored:
 * the DepStore passed in holds one callback for adding a link and one for removing it, and both
 * only note the ids they receive. The table test covers successes and failures without colours,
 * and a second test pins the colour codes.
 */
#include "src/cmd/dep.h"

#include <gtest/gtest.h>

#include "tests/src/cmd/task_rows.h"

namespace ko {
namespace {

using testing_rows::id;
using testing_rows::Row;
using testing_rows::tasks;

DepCommand add(std::string child, std::string parent) { return {DepCommand::Add{child, parent}}; }
DepCommand rm(std::string child, std::string parent) { return {DepCommand::Rm{child, parent}}; }
DepCommand tree(std::string id) { return {DepCommand::Tree{id}}; }

TEST(Dep, Commands) {
  // A is blocked by B, B by C; E is deleted and blocked by D; F is blocked by E.
  std::vector<Task> list = tasks({{'A', {'B'}},
                                  {'B', {'C'}},
                                  {'C'},
                                  {'D', {}, 'C'},
                                  {'E', {'D'}, 'C', TaskStatus::Closed, true},
                                  {'F', {'E'}}});
  // An empty change means that the store must not be called, which holds for tree and for each
  // rejected add.
  struct Case {
    const char* name;
    DepCommand command;
    bool json;
    std::string out;    // expected output; or the error
    std::string error;  // empty: success
    std::string change;
  };
  // The self case spells the same task in two ways, so ids must be resolved before they are
  // compared. D blocked by F is a cycle because F waits for E and E for D, even though E is
  // deleted. Removing is laxer than adding: rm accepts a deleted blocker and a link that does not
  // exist, and still calls the store. D and E are listed under C because C is their parent, not
  // because of blockers.
  std::vector<Case> cases = {
      {"add", add("A", "C"), false, "ko-000000A blocked by ko-000000C\n", "", "add A C"},
      {"add json", add("D", "A"), true, "{\"blocker\":\"ko-000000A\",\"child\":\"ko-000000D\"}\n",
       "", "add D A"},
      {"add again succeeds", add("A", "B"), false, "ko-000000A blocked by ko-000000B\n", "",
       "add A B"},
      {"self", add("A", "ko-000000A"), false, "", "adding dependency would create a cycle", ""},
      {"closes a cycle", add("C", "A"), false, "", "adding dependency would create a cycle", ""},
      {"cycle through a deleted task", add("D", "F"), false, "",
       "adding dependency would create a cycle", ""},
      {"deleted blocker cannot be added", add("A", "E"), false, "", "task 'E' not found", ""},
      {"rm", rm("A", "B"), false, "ko-000000A no longer blocked by ko-000000B\n", "", "rm A B"},
      {"rm of a deleted blocker", rm("F", "E"), false,
       "ko-000000F no longer blocked by ko-000000E\n", "", "rm F E"},
      {"rm of a missing link", rm("C", "A"), false, "ko-000000C no longer blocked by ko-000000A\n",
       "", "rm C A"},
      {"rm json", rm("A", "B"), true, "{\"blocker\":\"ko-000000B\",\"child\":\"ko-000000A\"}\n", "",
       "rm A B"},
      {"tree", tree("C"), false, "ko-000000C\n  ko-000000D\n  ko-000000E\n", "", ""},
      {"tree without children", tree("A"), false, "ko-000000A\n", "", ""},
      {"tree json", tree("C"), true,
       "{\"children\":[{\"id\":\"ko-000000D\"},{\"id\":\"ko-000000E\"}],\"id\":\"ko-000000C\"}\n",
       "", ""},
      {"tree json without children", tree("A"), true, "{\"children\":[],\"id\":\"ko-000000A\"}\n",
       "", ""},
      {"tree of a deleted task", tree("E"), false, "ko-000000E\n", "", ""},
  };
  for (const Case& c : cases) {
    std::string change;
    // The callbacks receive full ids of 26 characters, so index 25 leaves just the final letter.
    auto letter = [](const std::string& full) { return full.substr(25); };
    DepStore store{[&](const std::string& child, const std::string& parent, const std::string&) {
                     change = "add " + letter(child) + " " + letter(parent);
                     return AppResult<void>();
                   },
                   [&](const std::string& child, const std::string& parent, const std::string&) {
                     change = "rm " + letter(child) + " " + letter(parent);
                     return AppResult<void>();
                   }};
    std::string out;
    auto r = run_dep(list, c.command, c.json, "T", store, plain_palette(), out);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the test here, because the next line may read the error only when there is
      // one.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Checked for failures too: a rejected command must print nothing and request no change.
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(change, c.change) << c.name;
  }
}

// The waiting task is green (32) and its blocker yellow (33), each reset before plain text
// follows.
TEST(Dep, Colours) {
  std::vector<Task> list = tasks({{'A'}, {'B'}});
  DepStore store{[](auto&, auto&, auto&) { return AppResult<void>(); },
                 [](auto&, auto&, auto&) { return AppResult<void>(); }};
  std::string out;
  ASSERT_TRUE(run_dep(list, add("A", "B"), false, "T", store, colour_palette(), out).ok());
  EXPECT_EQ(out, "\x1b[32mko-000000A\x1b[0m blocked by \x1b[33mko-000000B\x1b[0m\n");
}

}  // namespace
}  // namespace ko
