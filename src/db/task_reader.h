// Reading Task records from a project document's decoded value: the root
// value holds the map "tasks", task id -> task map (see task.h for the
// record). The reading is written once over any decoded value type through
// a policy R, so the document's tree, its value and a test's JSON share it.
// The reader calls these on the policy object it is given (they may be
// static):
//
//   struct R {
//     using Value = ...;
//     bool is_map(const Value& v) const;
//     // The entry `key` of the map `map`, or nullptr.
//     const Value* find(const Value& map, std::string_view key) const;
//     // The text of `v`, or none when it is not text.
//     std::optional<std::string_view> text(const Value& v) const;
//     // Calls f(std::string_view key, const Value& value) per map entry,
//     // in any order.
//     template <class F> void for_each(const Value& map, F&& f) const;
//     // Optional: the number of entries of `map`, to reserve for them.
//     size_t size(const Value& map) const;
//   };
//
// Validation order (the first failure ends the whole load): entries of
// "tasks" by ascending key; per task the key, then title, description, type,
// status, priority, effort (each text, the last three in their value sets),
// parent, created_at, updated_at, deleted_at, labels, blockers, logs.
//
// read_tasks stops at the first task that does not read; read_tasks_skipping
// passes over such tasks and hands back, for each, every fault task_faults
// finds in it, the first being the one read_tasks would stop at.
#ifndef KO_DB_TASK_READER_H_
#define KO_DB_TASK_READER_H_

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/task.h"
#include "src/db/unreadable_task.h"
#include "src/error.h"

namespace ko {

namespace task_reader_detail {

AppError missing_key(std::string_view key);
AppError not_an_object(std::string_view key);
AppError log_not_an_object(std::string_view log_key, std::string_view task_key);
AppError missing_tasks_map();
// Sorts the records by id (stable) and, for each, its logs by id.
void sort_tasks(std::vector<Task>& tasks);

// A map's entries as (key, value) pairs; a load reuses one list for the
// small maps of every task.
template <class V>
using EntryList = std::vector<std::pair<std::string_view, const V*>>;

// Sets `entries` to the entries of `map` by ascending key.
template <class R, class V>
void sorted_entries(const R& r, const V& map, EntryList<V>& entries) {
  entries.clear();
  if constexpr (requires { r.size(map); }) entries.reserve(r.size(map));
  r.for_each(map, [&](std::string_view key, const V& value) { entries.emplace_back(key, &value); });
  // Stored maps usually come in key order already.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    std::sort(entries.begin(), entries.end(), by_key);
  }
}

template <class R, class V>
EntryList<V> sorted_entries(const R& r, const V& map) {
  EntryList<V> entries;
  sorted_entries(r, map, entries);
  return entries;
}

// The entries of a task map the record is read from, gathered in one pass
// over the map (a project of many tasks reads every one).
template <class V>
struct TaskFields {
  const V* title = nullptr;
  const V* description = nullptr;
  const V* type = nullptr;
  const V* status = nullptr;
  const V* priority = nullptr;
  const V* effort = nullptr;
  const V* parent = nullptr;
  const V* created_at = nullptr;
  const V* updated_at = nullptr;
  const V* deleted_at = nullptr;
  const V* labels = nullptr;
  const V* blockers = nullptr;
  const V* logs = nullptr;
};

template <class R, class V>
TaskFields<V> task_fields(const R& r, const V& map) {
  TaskFields<V> f;
  // By length and first letter, so each key is compared with one name.
  r.for_each(map, [&](std::string_view k, const V& v) {
    auto is = [&](std::string_view name, const V*& field) {
      if (k == name) field = &v;
    };
    if (k.empty()) return;
    switch (k.size()) {
      case 4:
        if (k[0] == 't') is("type", f.type);
        else if (k[0] == 'l') is("logs", f.logs);
        break;
      case 5: is("title", f.title); break;
      case 6:
        switch (k[0]) {
          case 's': is("status", f.status); break;
          case 'e': is("effort", f.effort); break;
          case 'p': is("parent", f.parent); break;
          case 'l': is("labels", f.labels); break;
          default: break;
        }
        break;
      case 8:
        if (k[0] == 'p') is("priority", f.priority);
        else if (k[0] == 'b') is("blockers", f.blockers);
        break;
      case 10:
        if (k[0] == 'c') is("created_at", f.created_at);
        else if (k[0] == 'u') is("updated_at", f.updated_at);
        else if (k[0] == 'd') is("deleted_at", f.deleted_at);
        break;
      case 11: is("description", f.description); break;
      default: break;
    }
  });
  return f;
}

// The text of the entry `v` (named `key`); an absent or non-text entry is
// "missing or non-string key '{}'".
template <class R, class V>
AppResult<std::string_view> required_text(const R& r, const V* v, std::string_view key) {
  std::optional<std::string_view> t = v ? r.text(*v) : std::nullopt;
  if (!t) return missing_key(key);
  return *t;
}

template <class R, class V>
AppResult<std::string> required_text(const R& r, const V& map, std::string_view key) {
  auto t = required_text(r, r.find(map, key), key);
  if (!t.ok()) return std::move(t).error();
  return std::string(*t);
}

// Stores a text read: a copy into a record's field (made in one step, the
// field being empty), a view where it is only looked at.
inline void set_text(std::string& field, std::string_view text) { field = std::string(text); }
inline void set_text(std::string_view& view, std::string_view text) { view = text; }

// A non-empty text, or none for absent, empty or not text.
template <class R, class V>
std::optional<std::string_view> optional_text(const R& r, const V* v) {
  std::optional<std::string_view> t = v ? r.text(*v) : std::nullopt;
  if (t && t->empty()) return std::nullopt;
  return t;
}

}  // namespace task_reader_detail

// Reads the task stored under `key` with the task map `value` into `task`
// (a fresh record); on failure `task` is left partly filled. `scratch` is
// the caller's list to reuse for the task's small maps.
template <class R>
AppResult<void> read_task_into(const R& r, std::string_view key, const typename R::Value& value,
                               Task& task,
                               task_reader_detail::EntryList<typename R::Value>& scratch) {
  using V = typename R::Value;
  namespace d = task_reader_detail;
#define KO_READ_TEXT(into, field, name)           \
  do {                                            \
    auto r_ = d::required_text(r, f.field, name); \
    if (!r_.ok()) return std::move(r_).error();   \
    d::set_text(into, *r_);                       \
  } while (0)

  if (!r.is_map(value)) return d::not_an_object(key);
  const d::TaskFields<V> f = d::task_fields(r, value);
  {
    auto id = normalize_task_id(key);
    if (!id.ok()) return std::move(id).error();
    task.id = std::move(*id);
  }
  KO_READ_TEXT(task.title, title, "title");
  KO_READ_TEXT(task.description, description, "description");
  KO_READ_TEXT(task.task_type, type, "type");
  {
    std::string_view text;
    KO_READ_TEXT(text, status, "status");
    auto s = parse_status(text);
    if (!s.ok()) return std::move(s).error();
    task.status = *s;
    KO_READ_TEXT(text, priority, "priority");
    auto p = parse_priority(text);
    if (!p.ok()) return std::move(p).error();
    task.priority = *p;
    KO_READ_TEXT(text, effort, "effort");
    auto e = parse_effort(text);
    if (!e.ok()) return std::move(e).error();
    task.effort = *e;
  }
  if (auto parent = d::optional_text(r, f.parent)) {
    auto id = normalize_task_id(*parent);
    if (!id.ok()) return std::move(id).error();
    task.parent = std::move(*id);
  }
  KO_READ_TEXT(task.created_at, created_at, "created_at");
  KO_READ_TEXT(task.updated_at, updated_at, "updated_at");
  if (auto deleted = d::optional_text(r, f.deleted_at)) task.deleted_at = std::string(*deleted);

  if (f.labels && r.is_map(*f.labels)) {
    d::sorted_entries(r, *f.labels, scratch);
    task.labels.reserve(scratch.size());
    for (const auto& [k, v] : scratch) task.labels.emplace_back(k);
  }
  if (f.blockers && r.is_map(*f.blockers)) {
    d::sorted_entries(r, *f.blockers, scratch);
    task.blockers.reserve(scratch.size());
    for (const auto& [k, v] : scratch) {
      auto id = normalize_task_id(k);
      if (!id.ok()) return std::move(id).error();
      task.blockers.push_back(std::move(*id));
    }
  }
  if (f.logs && r.is_map(*f.logs)) {
    d::sorted_entries(r, *f.logs, scratch);
    task.logs.reserve(scratch.size());
    for (const auto& [k, v] : scratch) {
      if (!r.is_map(*v)) return d::log_not_an_object(k, key);
      auto id = normalize_task_id(k);
      if (!id.ok()) return std::move(id).error();
      auto ts = d::required_text(r, *v, "timestamp");
      if (!ts.ok()) return std::move(ts).error();
      auto msg = d::required_text(r, *v, "message");
      if (!msg.ok()) return std::move(msg).error();
      task.logs.push_back(TaskLog{std::move(*id), std::move(*ts), std::move(*msg)});
    }
  }
#undef KO_READ_TEXT
  return {};
}

// The task stored under `key` with the task map `value`.
template <class R>
AppResult<Task> read_task(const R& r, std::string_view key, const typename R::Value& value) {
  Task task;
  task_reader_detail::EntryList<typename R::Value> scratch;
  auto read = read_task_into(r, key, value, task, scratch);
  if (!read.ok()) return std::move(read).error();
  return task;
}

// Every fault of the task stored under `key` with the value `value`, in the
// order read_task_into meets them (so the first is its error): the task
// itself (not a map, its key not a ULID: nothing else is looked at), then
// title, description, type, status, priority, effort, parent, created_at,
// updated_at, each blocker key, each log entry (its first fault). Empty for
// a task that reads.
template <class R>
std::vector<TaskFault> task_faults(const R& r, std::string_view key,
                                   const typename R::Value& value) {
  using V = typename R::Value;
  namespace d = task_reader_detail;
  std::vector<TaskFault> out;
  auto add = [&](std::string_view field, std::string_view entry, const AppError& e) {
    out.push_back({std::string(field), std::string(entry), e.message()});
  };
  if (!r.is_map(value)) {
    add("", "", d::not_an_object(key));
    return out;
  }
  if (auto id = normalize_task_id(key); !id.ok()) {
    add("", "", id.error());
    return out;
  }
  const d::TaskFields<V> f = d::task_fields(r, value);
  auto text_field = [&](const V* v, std::string_view name,
                        AppResult<void> (*check)(std::string_view)) {
    auto t = d::required_text(r, v, name);
    if (!t.ok()) {
      add(name, "", t.error());
    } else if (check != nullptr) {
      if (auto c = check(*t); !c.ok()) add(name, "", c.error());
    }
  };
  text_field(f.title, "title", nullptr);
  text_field(f.description, "description", nullptr);
  text_field(f.type, "type", nullptr);
  text_field(f.status, "status", [](std::string_view t) -> AppResult<void> {
    auto s = parse_status(t);
    if (!s.ok()) return std::move(s).error();
    return {};
  });
  text_field(f.priority, "priority", [](std::string_view t) -> AppResult<void> {
    auto p = parse_priority(t);
    if (!p.ok()) return std::move(p).error();
    return {};
  });
  text_field(f.effort, "effort", [](std::string_view t) -> AppResult<void> {
    auto e = parse_effort(t);
    if (!e.ok()) return std::move(e).error();
    return {};
  });
  if (auto parent = d::optional_text(r, f.parent)) {
    if (auto id = normalize_task_id(*parent); !id.ok()) add("parent", "", id.error());
  }
  text_field(f.created_at, "created_at", nullptr);
  text_field(f.updated_at, "updated_at", nullptr);
  if (f.blockers && r.is_map(*f.blockers)) {
    for (const auto& [k, v] : d::sorted_entries(r, *f.blockers)) {
      if (auto id = normalize_task_id(k); !id.ok()) add("blockers", k, id.error());
    }
  }
  if (f.logs && r.is_map(*f.logs)) {
    for (const auto& [k, v] : d::sorted_entries(r, *f.logs)) {
      if (!r.is_map(*v)) {
        add("logs", k, d::log_not_an_object(k, key));
      } else if (auto id = normalize_task_id(k); !id.ok()) {
        add("logs", k, id.error());
      } else if (auto ts = d::required_text(r, *v, "timestamp"); !ts.ok()) {
        add("logs", k, ts.error());
      } else if (auto msg = d::required_text(r, *v, "message"); !msg.ok()) {
        add("logs", k, msg.error());
      }
    }
  }
  return out;
}

namespace task_reader_detail {

// The loop of read_tasks and read_tasks_skipping: `unreadable` null stops
// at the first task that does not read.
template <class R>
AppResult<std::vector<Task>> read_each_task(const R& r, const typename R::Value& root,
                                            bool include_deleted,
                                            std::vector<UnreadableTask>* unreadable) {
  const typename R::Value* tasks = r.is_map(root) ? r.find(root, "tasks") : nullptr;
  if (tasks == nullptr || !r.is_map(*tasks)) return missing_tasks_map();
  std::vector<Task> out;
  auto entries = sorted_entries(r, *tasks);
  out.reserve(entries.size());
  EntryList<typename R::Value> scratch;
  for (const auto& [key, value] : entries) {
    Task& task = out.emplace_back();
    auto read = read_task_into(r, key, *value, task, scratch);
    if (!read.ok()) {
      if (unreadable == nullptr) return std::move(read).error();
      out.pop_back();
      std::vector<TaskFault> faults = task_faults(r, key, *value);
      // The two walks agree; should they not, the read's own error stands.
      if (faults.empty() || faults.front().message != read.error().message()) {
        faults.insert(faults.begin(), TaskFault{"", "", read.error().message()});
      }
      unreadable->push_back({std::string(key), std::move(faults)});
      continue;
    }
    if (!include_deleted && task.is_deleted()) out.pop_back();
  }
  sort_tasks(out);
  return out;
}

}  // namespace task_reader_detail

// Every task of the document value `root` sorted by id; tombstones only
// with `include_deleted`. Errors: "missing root tasks map", "task '{}' is
// not an object", "invalid task id '{}'", "missing or non-string key '{}'",
// the value-set messages, "log '{}' on task '{}' is not an object".
template <class R>
AppResult<std::vector<Task>> read_tasks(const R& r, const typename R::Value& root,
                                        bool include_deleted) {
  return task_reader_detail::read_each_task(r, root, include_deleted, nullptr);
}

// read_tasks, passing over every task that does not read: each such task
// is appended to `unreadable` with its faults (task_faults), tombstones
// included. Error: "missing root tasks map".
template <class R>
AppResult<std::vector<Task>> read_tasks_skipping(const R& r, const typename R::Value& root,
                                                 bool include_deleted,
                                                 std::vector<UnreadableTask>& unreadable) {
  return task_reader_detail::read_each_task(r, root, include_deleted, &unreadable);
}

template <class R>
AppResult<std::vector<Task>> read_tasks(const typename R::Value& root, bool include_deleted) {
  return read_tasks(R{}, root, include_deleted);
}

}  // namespace ko

#endif  // KO_DB_TASK_READER_H_
