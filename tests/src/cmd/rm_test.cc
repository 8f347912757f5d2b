/*
 * Checks how tasks are chosen for removal and how the result is reported. Rows of letters become
 * Task lists, which go to plan_rm for the ids to remove and unblock, or to run_rm, which takes its
 * delete step as a function argument, so nothing is stored. Expected ids come from the same
 * task_id helper as the input. The deep chain test calls collect_descendants directly.
 */
#include "src/cmd/rm.h"

#include <gtest/gtest.h>

namespace ko {
namespace {

// Gives 26 characters. Messages show the last seven after `ko-`, so 'A' appears as ko-000000A.
std::string task_id(char c) { return std::string(25, '0') + c; }

// A task by letter, its parent first (the tests here are about subtrees).
struct RmRow {
  char c;
  // Zero means no parent; rm_tasks then leaves Task::parent unset.
  char parent = 0;
  std::vector<char> blockers = {};
  TaskStatus status = TaskStatus::Open;
  bool deleted = false;
};

std::vector<Task> rm_tasks(std::vector<RmRow> rows) {
  std::vector<Task> out;
  for (const RmRow& s : rows) {
    Task t;
    t.id = task_id(s.c);
    t.status = s.status;
    if (s.parent) t.parent = task_id(s.parent);
    for (char b : s.blockers) t.blockers.push_back(task_id(b));
    if (s.deleted) t.deleted_at = "2026-01-01T00:00:00Z";
    out.push_back(std::move(t));
  }
  return out;
}

// A case with a non-empty error expects exactly that message, and its removed and unblocked lists
// are not looked at.
TEST(Rm, Plans) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::vector<std::string> refs;
    bool recursive;
    std::vector<char> removed;
    std::vector<char> unblocked;
    std::string error;
  };
  // In the last case A goes: B (closed) and C (deleted) both name A as a blocker, so both are
  // unblocked whatever their state, while E waits only for D. Children differ: a closed child
  // still stops a plain removal, a deleted one does not, and the recursive walk does not pass
  // through a deleted B to reach C.
  std::vector<Case> cases = {
      {"plain", rm_tasks({{'A'}, {'B'}}), {"A"}, false, {'A'}, {}, ""},
      {"parent with open child",
       rm_tasks({{'A'}, {'B', 'A'}}),
       {"A"},
       false,
       {},
       {},
       "task 'ko-000000A' has children; use --recursive to delete subtree"},
      {"child then parent still refused",
       rm_tasks({{'A'}, {'B', 'A'}}),
       {"B", "A"},
       false,
       {},
       {},
       "task 'ko-000000A' has children; use --recursive to delete subtree"},
      {"closed child counts",
       rm_tasks({{'A'}, {'B', 'A', {}, TaskStatus::Closed}}),
       {"A"},
       false,
       {},
       {},
       "task 'ko-000000A' has children; use --recursive to delete subtree"},
      {"only deleted children",
       rm_tasks({{'A'}, {'B', 'A', {}, TaskStatus::Open, true}}),
       {"A"},
       false,
       {'A'},
       {},
       ""},
      {"recursive subtree",
       rm_tasks({{'A'}, {'B', 'A', {}, TaskStatus::Closed}, {'C', 'B'}, {'D'}}),
       {"A"},
       true,
       {'A', 'B', 'C'},
       {},
       ""},
      {"recursive stops at deleted child",
       rm_tasks({{'A'}, {'B', 'A', {}, TaskStatus::Open, true}, {'C', 'B'}}),
       {"A"},
       true,
       {'A'},
       {},
       ""},
      {"recursive parent loop",
       rm_tasks({{'A', 'B'}, {'B', 'A'}}),
       {"A"},
       true,
       {'A', 'B'},
       {},
       ""},
      {"same task twice", rm_tasks({{'A'}}), {"A", "ko-000000A"}, false, {'A'}, {}, ""},
      {"deleted cannot be named",
       rm_tasks({{'A', 0, {}, TaskStatus::Open, true}}),
       {"A"},
       false,
       {},
       {},
       "task 'A' not found"},
      {"unblocked of any state",
       rm_tasks({{'A'},
                 {'B', 0, {'A'}, TaskStatus::Closed},
                 {'C', 0, {'A', 'D'}, TaskStatus::Open, true},
                 {'D'},
                 {'E', 0, {'D'}}}),
       {"A"},
       false,
       {'A'},
       {'B', 'C'},
       ""},
  };
  for (const Case& c : cases) {
    auto plan = plan_rm(c.tasks, c.refs, c.recursive);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.ok()) << c.name;
      EXPECT_EQ(plan.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().message();
    std::vector<std::string> removed, unblocked;
    for (char r : c.removed) removed.push_back(task_id(r));
    for (char u : c.unblocked) unblocked.push_back(task_id(u));
    // Whole vectors are compared, so order and repeats count: A named twice must give one id.
    EXPECT_EQ(plan->ids, removed) << c.name;
    EXPECT_EQ(plan->unblocked_ids, unblocked) << c.name;
  }
}

// Each task is the child of the one before, 20000 levels deep, so a walk with one stack frame per
// level risks overflow. The sizes match only if the starting task is in the set too.
TEST(Rm, LongParentChain) {
  std::vector<Task> list;
  for (int i = 0; i < 20000; ++i) {
    Task t;
    // Room for 26 digits and the terminating null.
    char buf[27];
    std::snprintf(buf, sizeof buf, "%026d", i);
    t.id = buf;
    if (i > 0) {
      std::snprintf(buf, sizeof buf, "%026d", i - 1);
      t.parent = buf;
    }
    list.push_back(std::move(t));
  }
  std::set<std::string> set;
  collect_descendants(list, list[0].id, set);
  EXPECT_EQ(set.size(), list.size());
}

TEST(Rm, Output) {
  std::vector<Task> list = rm_tasks({{'A'}, {'B', 'A'}, {'C', 0, {'A'}}});
  struct Case {
    const char* name;
    bool force, json;
    std::string out, err;
  };
  // Both references mean A: requested_ids repeats them as typed, deleted_ids names A once. Force
  // drops the warning, yet the JSON still lists C as unblocked.
  std::vector<Case> cases = {
      {"text", false, false, "deleted ko-000000A\ndeleted ko-000000B\n",
       "warning: removed blockers from ko-000000C\n"},
      {"forced", true, false, "deleted ko-000000A\ndeleted ko-000000B\n", ""},
      {"json", true, true,
       "{\"requested_ids\":[\"ko-000000a\",\"A\"],\"deleted_ids\":[\"ko-000000A\",\"ko-000000B\"],"
       "\"unblocked_ids\":[\"ko-000000C\"]}\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got_ids;
    std::string got_ts;
    // Records what run_rm hands over. Equal sizes of list and set rule out a repeated id.
    DeleteTasksFn remove = [&](const std::vector<std::string>& ids,
                               const std::unordered_set<std::string>& set,
                               const std::string& ts) -> AppResult<void> {
      got_ids = ids;
      EXPECT_EQ(set.size(), ids.size());
      got_ts = ts;
      return {};
    };
    std::string out, err;
    ASSERT_TRUE(run_rm(list, {"ko-000000a", "A"}, true, c.force, c.json, "T", remove,
                       plain_palette(), out, err)
                    .ok())
        << c.name;
    EXPECT_EQ(got_ids, (std::vector<std::string>{task_id('A'), task_id('B')})) << c.name;
    EXPECT_EQ(got_ts, "T");
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
  // A failed delete must leave both strings empty, so success may be printed only after the delete
  // function has returned without error.
  std::string out, err;
  auto failed = run_rm(
      list, {"C"}, false, false, false, "T",
      [](auto&, auto&, auto&) -> AppResult<void> { return AppError("task not found"); },
      colour_palette(), out, err);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(out + err, "");
  ASSERT_TRUE(run_rm(
                  list, {"C"}, false, false, false, "T",
                  [](auto&, auto&, auto&) { return AppResult<void>(); }, colour_palette(), out, err)
                  .ok());
  EXPECT_EQ(out, "\x1b[32mdeleted\x1b[0m ko-000000C\n");
}

}  // namespace
}  // namespace ko
