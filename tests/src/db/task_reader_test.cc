/*
 * Exercises the task reader against documents written as JSON, with JsonAccess as the adapter
 * through which the reader looks up, tests and walks values. The strict path, read_tasks, stops at
 * the first fault, while read_tasks_skipping gathers the faults of a bad task and goes on to the
 * next. Most tests start from the valid task_map, change a few fields, wrap the result in a
 * document and compare exact messages. Several expectations depend on the order in which fields
 * and keys are visited.
 */
#include "src/db/task_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace ko {
namespace {

using nlohmann::json;

// Decoded document values given as JSON: objects are maps, strings text.
struct JsonAccess {
  using Value = json;
  static bool is_map(const Value& v) { return v.is_object(); }
  // A null result means the key is absent; a key holding JSON null still gives a pointer. The
  // pointer refers into the map itself, so it is good only while the document lives and is
  // unchanged.
  static const Value* find(const Value& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &*it;
  }
  static std::optional<std::string_view> text(const Value& v) {
    // This check has to come first, because get_ref throws when the value is not a string. The
    // view returned borrows the document's own text without copying it.
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.get_ref<const std::string&>());
  }
  template <class F>
  static void for_each(const Value& map, F&& f) {
    // nlohmann's default object is an ordered map, so entries arrive in byte order of their keys:
    // digits, then upper case, then lower case. The tests on which error comes first rely on this.
    for (const auto& [k, v] : map.items()) f(std::string_view(k), v);
  }
};

constexpr const char* kT1 = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kT2 = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr const char* kL1 = "01BX5ZZKBKACTAV9WEVGEMMVS1";
constexpr const char* kL2 = "01BX5ZZKBKACTAV9WEVGEMMVS2";

// A task that loads without error. The empty parent and deleted_at strings must read as no value,
// which the "complete" row checks.
json task_map() {
  return json{{"title", "T"},
              {"description", "D"},
              {"type", "task"},
              {"status", "open"},
              {"priority", "high"},
              {"effort", "low"},
              {"parent", ""},
              {"created_at", "2024-01-01T00:00:00Z"},
              {"updated_at", "2024-01-02T00:00:00Z"},
              {"deleted_at", ""},
              {"labels", json::object()},
              {"blockers", json::object()},
              {"logs", json::object()}};
}

json doc_with(json task) {
  // The double braces around kT1 matter: a list made only of pairs that start with a string
  // becomes an object. With single braces the same text would become a two-element array, and the
  // reader would report a missing tasks map.
  return json{{"meta", json::object()}, {"tasks", {{kT1, std::move(task)}}}};
}

AppResult<std::vector<Task>> read_json(const json& doc, bool include_deleted = false) {
  return read_tasks<JsonAccess>(doc, include_deleted);
}

TEST(ReadTasksTest, FieldErrorsAndDefaults) {
  using Edit = std::function<void(json&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* error;  // nullptr: loads
  };
  // Fields fall into two groups. A required one, such as title, effort or created_at, fails when
  // absent or not text. An optional one is dropped when its type is wrong: parent as 3 reads as
  // none, and labels as a list reads as empty. Bad content inside a well-typed optional field
  // still fails, as with parent "nope" or the blocker key "zz".
  const Case cases[] = {
      {"complete", [](json&) {}, nullptr},
      {"title a number", [](json& t) { t["title"] = 5; }, "missing or non-string key 'title'"},
      {"title reported before status",
       [](json& t) {
         // Two faults at once show the checking order: title is examined before status, so only
         // title is reported.
         t["title"] = 5;
         t["status"] = "Open";
       },
       "missing or non-string key 'title'"},
      {"no description", [](json& t) { t.erase("description"); },
       "missing or non-string key 'description'"},
      {"no type", [](json& t) { t.erase("type"); }, "missing or non-string key 'type'"},
      {"capitalised status", [](json& t) { t["status"] = "Open"; }, "invalid status 'Open'"},
      {"status before priority",
       [](json& t) {
         t["status"] = "x";
         t["priority"] = "y";
       },
       "invalid status 'x'"},
      {"bad priority", [](json& t) { t["priority"] = "urgent"; }, "invalid priority 'urgent'"},
      {"bad effort", [](json& t) { t["effort"] = "huge"; }, "invalid effort 'huge'"},
      {"effort not text", [](json& t) { t["effort"] = true; },
       "missing or non-string key 'effort'"},
      {"parent missing", [](json& t) { t.erase("parent"); }, nullptr},
      {"parent not text", [](json& t) { t["parent"] = 3; }, nullptr},
      {"parent not a ULID", [](json& t) { t["parent"] = "nope"; }, "invalid task id 'nope'"},
      {"no created_at", [](json& t) { t.erase("created_at"); },
       "missing or non-string key 'created_at'"},
      {"updated_at null", [](json& t) { t["updated_at"] = nullptr; },
       "missing or non-string key 'updated_at'"},
      {"deleted_at not text", [](json& t) { t["deleted_at"] = 1; }, nullptr},
      {"labels a list", [](json& t) { t["labels"] = json::array({"a"}); }, nullptr},
      {"labels missing", [](json& t) { t.erase("labels"); }, nullptr},
      {"blockers a list", [](json& t) { t["blockers"] = json::array({"x"}); }, nullptr},
      {"blocker not a ULID", [](json& t) { t["blockers"]["zz"] = true; }, "invalid task id 'zz'"},
      {"logs text", [](json& t) { t["logs"] = "x"; }, nullptr},
      {"log entry text", [](json& t) { t["logs"][kL1] = "x"; },
       "log '01BX5ZZKBKACTAV9WEVGEMMVS1' on task '01ARZ3NDEKTSV4RRFFQ69G5FAV' is not an object"},
      {"log key not a ULID",
       [](json& t) { t["logs"]["k"] = json{{"timestamp", "t"}, {"message", "m"}}; },
       "invalid task id 'k'"},
      {"log without message", [](json& t) { t["logs"][kL1] = json{{"timestamp", "t"}}; },
       "missing or non-string key 'message'"},
      {"log timestamp first", [](json& t) { t["logs"][kL1] = json::object(); },
       "missing or non-string key 'timestamp'"},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh task, so one row's damage can't reach the next.
    json t = task_map();
    c.edit(t);
    auto r = read_json(doc_with(t));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      ASSERT_EQ(r->size(), 1u) << c.name;
      const Task& task = (*r)[0];
      // Rows that load differ only in optional fields, and each of those was either empty or
      // dropped, so the same blank result fits them all.
      EXPECT_EQ(task.parent, std::nullopt) << c.name;
      EXPECT_EQ(task.deleted_at, std::nullopt) << c.name;
      EXPECT_TRUE(task.labels.empty() && task.blockers.empty() && task.logs.empty()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ReadTasksTest, DocumentErrors) {
  struct Case {
    const char* name;
    json doc;
    const char* error;
  };
  // The first three rows fail before any task is looked at. After that a key is checked as an id
  // and its value as a map; in the last row "abc" has both faults but is never reported, because
  // "0" is reached first.
  const Case cases[] = {
      {"no tasks map", json{{"meta", json::object()}}, "missing root tasks map"},
      {"tasks a list", json{{"tasks", json::array()}}, "missing root tasks map"},
      {"root not a map", json::array(), "missing root tasks map"},
      {"task not a map", json{{"tasks", {{kT1, "x"}}}},
       "task '01ARZ3NDEKTSV4RRFFQ69G5FAV' is not an object"},
      {"key not a ULID", json{{"tasks", {{"abc", task_map()}}}}, "invalid task id 'abc'"},
      // Entries are checked in key order: "0..." before "abc".
      {"first bad key wins", json{{"tasks", {{"abc", "x"}, {"0", task_map()}}}},
       "invalid task id '0'"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.doc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  auto bad_id = read_json(json{{"tasks", {{"abc", task_map()}}}});
  // The outer message names the bad id, and the last link of the chain keeps the underlying
  // reason: "abc" has 3 characters where a ULID has 26.
  EXPECT_EQ(bad_id.error().chain().back(), "invalid length");
  // An empty tasks map is a valid document with no tasks, unlike an absent one, which is an error.
  auto empty = read_json(json{{"tasks", json::object()}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ReadTasksTest, CanonicalIdsAndOrders) {
  json t1 = task_map();
  t1["parent"] = "01bx5zzkbkactav9wevgemmvrz";
  // Presence of the key is what makes a label; its value is not consulted, so beta is expected
  // although it is false.
  t1["labels"] = json{{"zeta", true}, {"Alpha", true}, {"beta", false}};
  t1["blockers"] = json{{"01bx5zzkbkactav9wevgemmvs0", true}, {kT2, true}};
  // The upper-case key for kL2 is visited before the lower-case key for kL1, yet the first log
  // expected is kL1. The reader must therefore reorder logs after visiting them; id and timestamp
  // agree on the order here.
  t1["logs"] = json{{kL2, {{"timestamp", "t2"}, {"message", "second"}}},
                    {"01bx5zzkbkactav9wevgemmvs1", {{"timestamp", "t1"}, {"message", "first"}}}};
  json t2 = task_map();
  t2["deleted_at"] = "2024-03-01T00:00:00Z";
  t2["title"] = "gone";
  // Stored order and canonical order differ on purpose. "01BX..." precedes "01arz..." in bytes, so
  // t2 is visited first, but once upper-cased kT1 sorts ahead of kT2.
  json doc{{"tasks", {{"01arz3ndektsv4rrffq69g5fav", t1}, {kT2, t2}}}};

  auto live = read_json(doc);
  ASSERT_TRUE(live.ok());
  // t2 carries a deleted_at and is left out unless include_deleted is true, as in the second read
  // below.
  ASSERT_EQ(live->size(), 1u);
  const Task& t = (*live)[0];
  EXPECT_EQ(t.id, kT1);
  EXPECT_EQ(t.parent, kT2);
  EXPECT_EQ(t.labels, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // Stored-key order: the upper-case key sorts before the lower-case one.
  EXPECT_EQ(t.blockers, (std::vector<std::string>{kT2, "01BX5ZZKBKACTAV9WEVGEMMVS0"}));
  ASSERT_EQ(t.logs.size(), 2u);
  EXPECT_EQ(t.logs[0].id, kL1);
  EXPECT_EQ(t.logs[0].message, "first");
  EXPECT_EQ(t.logs[1].id, kL2);
  EXPECT_EQ(t.priority, Priority::High);
  EXPECT_EQ(t.effort, Effort::Low);

  auto all = read_json(doc, true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, kT1);  // sorted by canonical id
  EXPECT_EQ((*all)[1].deleted_at, "2024-03-01T00:00:00Z");
}

// One task that does not read is passed over, with every fault it has, and
// the tasks beside it still load; the first fault is where read_tasks stops.
TEST(ReadTasksSkippingTest, PassesOverTasksThatDoNotRead) {
  using Edit = std::function<void(json&)>;
  struct Case {
    const char* name;
    Edit edit;
    // A fault is a field, an entry key within that field, and a message. The key is empty for
    // plain fields, and both are empty when the task as a whole is at fault.
    std::vector<TaskFault> faults;
  };
  const Case cases[] = {
      {"bad status", [](json& t) { t["status"] = "Open"; },
       {{"status", "", "invalid status 'Open'"}}},
      {"no priority", [](json& t) { t.erase("priority"); },
       {{"priority", "", "missing or non-string key 'priority'"}}},
      {"effort a number", [](json& t) { t["effort"] = 2; },
       {{"effort", "", "missing or non-string key 'effort'"}}},
      {"no title, bad status and bad effort",
       [](json& t) {
         // All three faults are expected, in the order the fields are checked, not just the first.
         t.erase("title");
         t["status"] = "x";
         t["effort"] = "huge";
       },
       {{"title", "", "missing or non-string key 'title'"},
        {"status", "", "invalid status 'x'"},
        {"effort", "", "invalid effort 'huge'"}}},
      {"parent not a ULID", [](json& t) { t["parent"] = "nope"; },
       {{"parent", "", "invalid task id 'nope'"}}},
      {"no updated_at", [](json& t) { t.erase("updated_at"); },
       {{"updated_at", "", "missing or non-string key 'updated_at'"}}},
      {"blocker and log entries",
       [](json& t) {
         t["blockers"]["zz"] = true;
         // A valid blocker beside the bad one adds no fault, so entries are judged one by one.
         t["blockers"][kT2] = true;
         t["logs"][kL1] = "x";
         t["logs"][kL2] = json{{"timestamp", "t"}};
       },
       {{"blockers", "zz", "invalid task id 'zz'"},
        {"logs", kL1, std::string("log '") + kL1 + "' on task '" + kT1 + "' is not an object"},
        {"logs", kL2, "missing or non-string key 'message'"}}},
      {"not a map", [](json& t) { t = "text"; },
       {{"", "", std::string("task '") + kT1 + "' is not an object"}}},
  };
  for (const auto& c : cases) {
    json bad = task_map();
    c.edit(bad);
    // The second task is sound and sits after the bad one in key order, so finding it proves that
    // reading went on.
    json good = task_map();
    good["title"] = "good";
    json doc{{"tasks", {{kT1, bad}, {kT2, good}}}};
    std::vector<UnreadableTask> unreadable;
    auto r = read_tasks_skipping(JsonAccess{}, doc, true, unreadable);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].title, "good") << c.name;
    ASSERT_EQ(unreadable.size(), 1u) << c.name;
    EXPECT_EQ(unreadable[0].key, kT1) << c.name;
    EXPECT_EQ(unreadable[0].faults, c.faults) << c.name;
    // Ties the two readers together: on the same document the strict one must fail with the
    // message of the first gathered fault. A change to the checking order in just one of them
    // would show up here.
    auto strict = read_json(doc, true);
    ASSERT_FALSE(strict.ok()) << c.name;
    EXPECT_EQ(strict.error().message(), c.faults.front().message) << c.name;
  }
  // A key that is no ULID: the task itself is at fault, nothing else is read.
  json doc{{"tasks", {{"abc", json{{"status", "x"}}}}}};
  std::vector<UnreadableTask> unreadable;
  auto r = read_tasks_skipping(JsonAccess{}, doc, false, unreadable);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(unreadable, (std::vector<UnreadableTask>{{"abc", {{"", "", "invalid task id 'abc'"}}}}));
  // Skipping applies to single tasks. Without a tasks map there is nothing to pass over, so the
  // whole read still fails.
  EXPECT_FALSE(read_tasks_skipping(JsonAccess{}, json::object(), false, unreadable).ok());
}

}  // namespace
}  // namespace ko
