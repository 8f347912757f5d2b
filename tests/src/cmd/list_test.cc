/*
 * Checks how the list, search and ready commands choose, order and print tasks. Several tests
 * share the five tasks of sample() and reduce a result to the last characters of its ids, so an
 * expected order is a short string such as 2143. Pure functions get their vectors directly, and
 * there the test itself drops the deleted task; the commands go through a FakeProject, which
 * leaves deleted tasks out unless asked for them.
 */
#include "src/cmd/list.h"

#include <gtest/gtest.h>

// The case tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <nlohmann/json.hpp>

#include "src/cmd/ready.h"
#include "src/cmd/search.h"
#include "tests/src/cmd/project_fake.h"

namespace ko {
namespace {

using testing::FakeProject;
using testing::make_task;
using testing::tid;

// 1 open high "Alpha" (labels x), 2 in_progress high "Beta", 3 closed low
// "Gamma", 4 open medium "Delta" created earliest (labels x, Y), 5 deleted.
std::vector<Task> sample() {
  // Tests address these tasks by position as well as by id, and some drop the deleted one with
  // pop_back(), so task 5 must stay last. Tasks 2 and 3 keep the creation time from make_task,
  // 2026-01-01, which puts 2 a day before 1.
  std::vector<Task> v = {make_task('1', "Alpha", TaskStatus::Open, Priority::High),
                         make_task('2', "Beta", TaskStatus::InProgress, Priority::High),
                         make_task('3', "Gamma", TaskStatus::Closed, Priority::Low),
                         make_task('4', "Delta", TaskStatus::Open, Priority::Medium),
                         make_task('5', "Gone")};
  v[0].labels = {"x"};
  v[0].created_at = "2026-01-02T00:00:00Z";
  v[1].effort = Effort::High;
  v[3].labels = {"Y", "x"};
  v[3].created_at = "2025-12-31T00:00:00Z";
  v[4].deleted_at = "2026-01-03T00:00:00Z";
  return v;
}

std::string ids_of(const std::vector<Task>& tasks) {
  std::string s;
  for (const Task& t : tasks) s += t.id.back();
  return s;
}

TEST(ListTest, FiltersAndOrder) {
  struct Case {
    const char* name;
    ListArgs args;
    const char* ids;  // last characters, in printed order
  } cases[] = {
      {"All", {}, "2143"},  // high by created_at (2 is older than 1), then medium, low
      {"Status", {.status = "open"}, "14"},
      {"StatusAndPriority", {.status = "in_progress", .priority = Priority::High}, "2"},
      {"Effort", {.effort = Effort::High}, "2"},
      {"Label", {.label = "x"}, "14"},
      {"LabelIsCaseSensitive", {.label = "y"}, ""},
      {"Nothing", {.status = "closed", .priority = Priority::High}, ""},
  };
  std::vector<Task> live = sample();
  live.pop_back();
  for (const Case& c : cases) {
    auto kept = filter_tasks_for_list(live, c.args);
    ASSERT_TRUE(kept.ok()) << c.name;
    // Filtering and ordering are separate steps, and the expected strings hold only after the
    // sort: for All the input runs 1, 2, 3, 4 and comes out as 2, 1, 4, 3.
    std::stable_sort(kept->begin(), kept->end(), compare_tasks_for_list);
    EXPECT_EQ(ids_of(*kept), c.ids) << c.name;
  }
  // An unknown status is an error that quotes the text, whereas a known one that matches nothing
  // gives an empty success.
  auto bad = filter_tasks_for_list(live, {.status = "done"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid status 'done'");
}

TEST(ListTest, EqualKeysKeepIdOrder) {
  std::vector<Task> v = {make_task('1', "a"), make_task('2', "b"), make_task('3', "c")};
  // Tasks 1 and 2 tie on priority and creation time, so only the stability of the sort keeps them
  // in input order behind task 3.
  v[2].priority = Priority::High;
  v[2].created_at = "2027-01-01T00:00:00Z";  // later, but higher priority
  std::stable_sort(v.begin(), v.end(), compare_tasks_for_list);
  EXPECT_EQ(ids_of(v), "312");
}

// Tasks from "<id char><H|M|L><created day>" words, e.g. "1H2 2M1".
std::vector<Task> tasks_of(const std::string& words) {
  std::vector<Task> out;
  // A word is three characters and a space, hence the step of 4. The bound tests the third
  // character, so the last word needs no trailing space and an empty string gives no tasks: "1H2
  // 2M1" has 7 characters and is read at 0 and 4.
  for (size_t i = 0; i + 2 < words.size(); i += 4) {
    Task t = make_task(words[i], std::string("t") + words[i]);
    t.priority = words[i + 1] == 'H'   ? Priority::High
                 : words[i + 1] == 'M' ? Priority::Medium
                                       : Priority::Low;
    t.created_at = std::string("2026-01-0") + words[i + 2] + "T00:00:00Z";
    // Fields the comparison never looks at must travel with the record.
    t.labels = {std::string("l") + words[i]};
    t.logs = {TaskLog{tid(words[i]), t.created_at, "log " + t.title}};
    out.push_back(std::move(t));
  }
  return out;
}

TEST(ListTest, SortForListIsTheStableSort) {
  struct Case {
    const char* name;
    std::string words;
    const char* ids;  // expected order; nullptr: only compared with std::stable_sort
  } cases[] = {
      {"empty", "", ""},
      {"one", "1L1", "1"},
      {"all equal keep input order", "3M1 1M1 4M1 2M1", "3142"},
      {"high first, then earlier created_at", "1L1 2M1 3H2 4H1 5M0", "43521"},
      {"ties inside a priority keep input order", "5H2 1H1 4H1 2L1 3H1", "14352"},
      {"already sorted", "1H1 2H2 3M1 4L1", "1234"},
      {"reversed", "1L3 2L2 3M3 4M2 5H3 6H2", "654321"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A longer input with many ties.
  std::string many;
  // The priority repeats every 3 tasks and the day every 4, so the 36 tasks share 12 different
  // keys, three tasks to a key: numbers 0, 12 and 24 are high on day 1. There are only 32 id
  // characters, so tasks 32 to 35 reuse 0 to 3.
  for (int i = 0; i < 36; ++i) {
    many += std::string(1, "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[i % 32]) + "HML"[i * 7 % 3] +
            static_cast<char>('1' + i % 4) + " ";
  }
  all.push_back(Case{"many ties", many, nullptr});

  for (const Case& c : all) {
    std::vector<Task> want = tasks_of(c.words);
    std::stable_sort(want.begin(), want.end(), compare_tasks_for_list);
    std::vector<Task> got = tasks_of(c.words);
    sort_tasks_for_list(got);
    EXPECT_TRUE(got == want) << c.name << ": " << ids_of(got) << " vs " << ids_of(want);
    if (c.ids) {
      EXPECT_EQ(ids_of(got), c.ids) << c.name;
    }
  }
}

TEST(ListTest, CommandOutputs) {
  FakeProject project;
  for (Task& t : sample()) project.add(t);
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_list(project.opener(), {.status = "closed"}, false, env).ok());
  EXPECT_EQ(env.out,
            " ID          STATUS    PRIORITY  EFFORT  TITLE \n"
            " ko-00TASK3  [closed]  low       medium  Gamma \n");

  env.out.clear();
  // Only task 4 has an upper-case Y. The list JSON leaves out logs and starts with blockers,
  // whereas the ready JSON further down starts with id and includes logs.
  ASSERT_TRUE(cmd_list(project.opener(), {.label = "Y"}, true, env).ok());
  auto arr = nlohmann::json::parse(env.out);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_FALSE(arr[0].contains("logs"));
  EXPECT_EQ(env.out.substr(0, 15), "[{\"blockers\":[]");

  // With no match, text output lacks even the header line, while JSON is still a valid empty
  // array.
  struct Empty {
    bool json;
    const char* out;
  } empties[] = {{false, ""}, {true, "[]\n"}};
  for (const Empty& e : empties) {
    env.out.clear();
    ASSERT_TRUE(cmd_list(project.opener(), {.label = "none"}, e.json, env).ok());
    EXPECT_EQ(env.out, e.out);
    env.out.clear();
    ASSERT_TRUE(cmd_search(project.opener(), "zzz", e.json, env).ok());
    EXPECT_EQ(env.out, e.out);
  }
  auto bad = cmd_list(project.opener(), {.status = "done"}, false, env);
  // One open for the closed list, one for the label list, four in the loop of two commands over
  // two modes, and one for the bad status: 1 + 1 + 4 + 1 = 7.
  EXPECT_EQ(project.opens, 7);  // the status is checked after opening
  EXPECT_FALSE(bad.ok());
}

TEST(ListTest, ColourOnlyWhenOn) {
  std::vector<Task> one = {make_task('1', "T", TaskStatus::Open, Priority::High)};
  std::string plain, coloured;
  format_task_list(one, false, false, plain);
  format_task_list(one, false, true, coloured);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The codes must sit right before the text they colour. The task has high priority, so the
  // coloured medium can only be its effort, left at the default.
  EXPECT_NE(coloured.find("\x1b[1mko-00TASK1"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[93m[open]"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[91mhigh"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[94mmedium"), std::string::npos);
}

TEST(SearchTest, MatchesTitleThenDescription) {
  FakeProject project;
  for (Task& t : sample()) project.add(t);
  // add() keeps tasks ordered by id, so index 0 is task 1 and index 2 is task 3.
  project.tasks[2].description = "has ÉCOLE inside";
  project.tasks[3].title = "STRASSE";
  project.tasks[0].labels = {"findme"};
  struct Case {
    const char* query;
    const char* ids;
  } cases[] = {
      {"alp", "1"},    // case folded ASCII
      {"école", "3"},  // non-ASCII, in the description
      {"ÉCOLE", "3"},  // the query is lowered too
      {"findme", ""},  // labels are not searched
      {"gone", ""},    // tombstones never match
      {"", "1234"},    // everything, store order
  };
  for (const Case& c : cases) {
    CommandEnv env = testing::test_env();
    ASSERT_TRUE(cmd_search(project.opener(), c.query, true, env).ok()) << c.query;
    std::string ids;
    for (const auto& t : nlohmann::json::parse(env.out)) ids += t["id"].get<std::string>().back();
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_search(project.opener(), "alpha", false, env).ok());
  EXPECT_EQ(env.out, " ko-00TASK1  Alpha \n");
}

// Task 9 has low priority, so when ready it follows 1 and 4 and the ids read 149; otherwise they
// read 14. Blocker 5 was dropped from live, so a deleted blocker looks just like a missing one
// here, and neither blocks. A blocker in progress does block, whereas rank_next_tasks ignores it.
TEST(ReadyTest, BlockersAndStatus) {
  // Blockers of task 9 and whether it is ready.
  struct Case {
    const char* name;
    std::vector<std::string> blockers;
    TaskStatus status;
    bool ready;
  } cases[] = {
      {"NoBlockers", {}, TaskStatus::Open, true},
      {"InProgressNeverReady", {}, TaskStatus::InProgress, false},
      {"OpenBlocker", {tid('1')}, TaskStatus::Open, false},
      {"InProgressBlocker", {tid('2')}, TaskStatus::Open, false},
      {"ClosedBlocker", {tid('3')}, TaskStatus::Open, true},
      {"DeletedBlocker", {tid('5')}, TaskStatus::Open, true},
      {"MissingBlocker", {tid('Z')}, TaskStatus::Open, true},
      {"OneOpenAmongClosed", {tid('3'), tid('4')}, TaskStatus::Open, false},
  };
  for (const Case& c : cases) {
    std::vector<Task> live = sample();
    live.pop_back();
    Task t = make_task('9', "subject", c.status, Priority::Low);
    t.blockers = c.blockers;
    live.push_back(t);
    std::string ids = ids_of(ready_tasks(live));
    EXPECT_EQ(ids.find('9') != std::string::npos, c.ready) << c.name;
    EXPECT_EQ(ids.substr(0, 2), "14") << c.name;  // list order
  }
}

TEST(ReadyTest, CommandOutputs) {
  FakeProject project;
  for (Task& t : sample()) project.add(t);
  CommandEnv env = testing::test_env();
  ASSERT_TRUE(cmd_ready(project.opener(), false, env).ok());
  EXPECT_EQ(env.out,
            " ID          PRIORITY  EFFORT  TITLE \n"
            " ko-00TASK1  high      medium  Alpha \n"
            " ko-00TASK4  medium    medium  Delta \n");
  EXPECT_EQ(project.loads, 1);
  env.out.clear();
  ASSERT_TRUE(cmd_ready(project.opener(), true, env).ok());
  EXPECT_EQ(env.out.substr(0, 27), "[{\"id\":\"ko-00TASK1\",\"title\"");
  EXPECT_NE(env.out.find("\"logs\":[]"), std::string::npos);
}

}  // namespace
}  // namespace ko
