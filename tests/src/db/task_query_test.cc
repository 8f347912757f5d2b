/*
 * Checks the in-memory queries over a list of tasks: resolving a typed reference to one id,
 * splitting blockers into open and resolved, filtering by text, and collecting ids. Each test
 * builds its own small list with make and compares exact ids or messages, so the order of results
 * counts as well as their content.
 */
#include "src/db/task_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ko {
namespace {

// Deletion sets only deleted_at and leaves status as given, so a task can be InProgress and
// deleted at once.
Task make(const char* id, const char* title = "", TaskStatus status = TaskStatus::Open,
          bool deleted = false) {
  Task t;
  t.id = id;
  t.title = title;
  t.status = status;
  if (deleted) t.deleted_at = "2024-01-01T00:00:00Z";
  return t;
}

constexpr const char* kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kB = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr const char* kC = "01BX5ZZKBKACTAV9WEVGEMMVSV";  // ends in V like kA

TEST(ResolveTaskTest, References) {
  const std::vector<Task> tasks = {make(kA), make(kB), make(kC)};
  struct Case {
    const char* ref;
    const char* id;  // nullptr: fails
    const char* error;
  };
  // A reference matches the end of an id in either letter case, after a leading "ko-" is dropped;
  // the error for "ko-V" therefore quotes just 'V'. The prefix itself is case-sensitive, so
  // "KO-69G5FAV" is searched whole and finds nothing. "V" ends both kA and kC and is ambiguous,
  // while "SV" ends only kC. The XX1 row contains a full id but is longer than one, so it must not
  // match.
  const Case cases[] = {
      {kA, kA, nullptr},
      {"01arz3ndektsv4rrffq69g5fav", kA, nullptr},
      {"ko-69G5FAV", kA, nullptr},
      {"69G5FAV", kA, nullptr},
      {"69g5fav", kA, nullptr},
      {"ko-69g5fav", kA, nullptr},
      {"KO-69G5FAV", nullptr, "task 'KO-69G5FAV' not found"},
      {"RZ", kB, nullptr},
      {"V", nullptr, "task reference 'V' is ambiguous"},
      {"ko-V", nullptr, "task reference 'V' is ambiguous"},
      {"SV", kC, nullptr},
      {"01BX5ZZKBKACTAV9WEVGEMMVS0", nullptr, "task '01BX5ZZKBKACTAV9WEVGEMMVS0' not found"},
      {"XX1"
       "01ARZ3NDEKTSV4RRFFQ69G5FAV",
       nullptr, "task 'XX101ARZ3NDEKTSV4RRFFQ69G5FAV' not found"},
      {"", nullptr, "task '' not found"},
      {"ko-", nullptr, "task '' not found"},
      {"ko", nullptr, "task 'ko' not found"},
      {"Q", nullptr, "task 'Q' not found"},
  };
  for (const auto& c : cases) {
    auto r = resolve_task_in(tasks, c.ref);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error().message();
      EXPECT_EQ(*r, c.id) << c.ref;
    } else {
      ASSERT_FALSE(r.ok()) << c.ref;
      EXPECT_EQ(r.error().message(), c.error) << c.ref;
    }
  }
  // The empty reference names nothing even when the project has one task.
  EXPECT_FALSE(resolve_task_in({make(kA)}, "ko-").ok());
  EXPECT_FALSE(resolve_task_in({}, "V").ok());
}

TEST(PartitionBlockersTest, OpenAndResolved) {
  const std::vector<Task> all = {make(kA, "", TaskStatus::Open), make(kB, "", TaskStatus::Closed),
                                 make(kC, "", TaskStatus::InProgress, true),
                                 make("01BX5ZZKBKACTAV9WEVGEMMVS1", "", TaskStatus::InProgress)};
  // Both results keep the order of the blocker list, not of the tasks. A blocker holds work up
  // only if it is present, not closed and not deleted: kC is InProgress but deleted, and the S9 id
  // is in no task, so both count as resolved.
  auto p = partition_blockers_in(
      all, {kC, "01BX5ZZKBKACTAV9WEVGEMMVS1", "01BX5ZZKBKACTAV9WEVGEMMVS9", kB, kA});
  EXPECT_EQ(p.open, (std::vector<std::string>{"01BX5ZZKBKACTAV9WEVGEMMVS1", kA}));
  EXPECT_EQ(p.resolved, (std::vector<std::string>{kC, "01BX5ZZKBKACTAV9WEVGEMMVS9", kB}));
}

TEST(FilterTasksTest, TitleOrDescriptionLowerCased) {
  std::vector<Task> tasks = {make(kA, "Free DISK space"), make(kB, "Other"),
                             make(kC, "\xC3\x89T\xC3\x89")};
  tasks[1].description = "Two Disks";
  Task none = make("01BX5ZZKBKACTAV9WEVGEMMVS1", "Unrelated");
  tasks.push_back(none);
  auto ids = [](const std::vector<Task>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(filter_tasks_matching(tasks, "disk")), (std::vector<std::string>{kA, kB}));
  // The stored title is all upper case with accented letters. Lowering only ASCII there would
  // leave its accents unlike those in the lowered needle, and kC would be missed.
  EXPECT_EQ(ids(filter_tasks_matching(tasks, unicode_lower("\xC3\x89t\xC3\xA9"))),
            std::vector<std::string>{kC});
  EXPECT_EQ(filter_tasks_matching(tasks, "").size(), 4u);
  EXPECT_TRUE(filter_tasks_matching(tasks, "zzz").empty());
}

TEST(TaskSetsTest, ChildrenOpenAllShort) {
  std::vector<Task> tasks = {make(kA), make(kB, "", TaskStatus::Closed),
                             make(kC, "", TaskStatus::Open, true)};
  tasks[1].parent = kA;
  tasks[2].parent = kA;
  // Children are listed whatever their state: kB is closed and kC is deleted.
  EXPECT_EQ(child_task_ids(tasks, kA), (std::vector<std::string>{kB, kC}));
  EXPECT_TRUE(child_task_ids(tasks, kB).empty());
  // kC has status Open but is deleted, so it is left out here and still counted among all ids
  // below.
  EXPECT_EQ(open_task_ids(tasks), (std::set<std::string>{kA}));
  EXPECT_EQ(all_task_ids(tasks).size(), 3u);
  // A short id is "ko-" plus the last seven characters of the full id.
  EXPECT_EQ(collect_short_ids({kA, kB}), (std::vector<std::string>{"ko-69G5FAV", "ko-GEMMVRZ"}));
}

}  // namespace
}  // namespace ko
