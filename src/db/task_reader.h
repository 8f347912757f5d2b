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
//   };
//
// Validation order (the first failure ends the whole load): entries of
// "tasks" by ascending key; per task the key, then title, description, type,
// status, priority, effort (each text, the last three in their value sets),
// parent, created_at, updated_at, deleted_at, labels, blockers, logs.
#ifndef KO_DB_TASK_READER_H_
#define KO_DB_TASK_READER_H_

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/task.h"
#include "src/error.h"

namespace ko {

namespace task_reader_detail {

AppError missing_key(std::string_view key);
AppError not_an_object(std::string_view key);
AppError log_not_an_object(std::string_view log_key, std::string_view task_key);
AppError missing_tasks_map();
// Sorts the records by id (stable) and, for each, its logs by id.
void sort_tasks(std::vector<Task>& tasks);

template <class R, class V>
std::vector<std::pair<std::string_view, const V*>> sorted_entries(const R& r, const V& map) {
  std::vector<std::pair<std::string_view, const V*>> entries;
  r.for_each(map, [&](std::string_view key, const V& value) { entries.emplace_back(key, &value); });
  // Stored maps usually come in key order already.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    std::sort(entries.begin(), entries.end(), by_key);
  }
  return entries;
}

template <class R, class V>
AppResult<std::string> required_text(const R& r, const V& map, std::string_view key) {
  const V* v = r.find(map, key);
  std::optional<std::string_view> t = v ? r.text(*v) : std::nullopt;
  if (!t) return missing_key(key);
  return std::string(*t);
}

// A non-empty text, or none for absent, empty or not text.
template <class R, class V>
std::optional<std::string_view> optional_text(const R& r, const V& map, std::string_view key) {
  const V* v = r.find(map, key);
  std::optional<std::string_view> t = v ? r.text(*v) : std::nullopt;
  if (t && t->empty()) return std::nullopt;
  return t;
}

}  // namespace task_reader_detail

// The task stored under `key` with the task map `value`.
template <class R>
AppResult<Task> read_task(const R& r, std::string_view key, const typename R::Value& value) {
  using V = typename R::Value;
  namespace d = task_reader_detail;
#define KO_READ_TEXT(field, name)                              \
  do {                                                         \
    auto r_ = d::required_text(r, value, name);                \
    if (!r_.ok()) return std::move(r_).error();                \
    field = std::move(*r_);                                    \
  } while (0)

  if (!r.is_map(value)) return d::not_an_object(key);
  Task task;
  {
    auto id = normalize_task_id(key);
    if (!id.ok()) return std::move(id).error();
    task.id = std::move(*id);
  }
  KO_READ_TEXT(task.title, "title");
  KO_READ_TEXT(task.description, "description");
  KO_READ_TEXT(task.task_type, "type");
  {
    std::string text;
    KO_READ_TEXT(text, "status");
    auto s = parse_status(text);
    if (!s.ok()) return std::move(s).error();
    task.status = *s;
    KO_READ_TEXT(text, "priority");
    auto p = parse_priority(text);
    if (!p.ok()) return std::move(p).error();
    task.priority = *p;
    KO_READ_TEXT(text, "effort");
    auto e = parse_effort(text);
    if (!e.ok()) return std::move(e).error();
    task.effort = *e;
  }
  if (auto parent = d::optional_text(r, value, "parent")) {
    auto id = normalize_task_id(*parent);
    if (!id.ok()) return std::move(id).error();
    task.parent = std::move(*id);
  }
  KO_READ_TEXT(task.created_at, "created_at");
  KO_READ_TEXT(task.updated_at, "updated_at");
  if (auto deleted = d::optional_text(r, value, "deleted_at")) task.deleted_at = std::string(*deleted);

  if (const V* labels = r.find(value, "labels"); labels && r.is_map(*labels)) {
    for (const auto& [k, v] : d::sorted_entries(r, *labels)) task.labels.emplace_back(k);
  }
  if (const V* blockers = r.find(value, "blockers"); blockers && r.is_map(*blockers)) {
    for (const auto& [k, v] : d::sorted_entries(r, *blockers)) {
      auto id = normalize_task_id(k);
      if (!id.ok()) return std::move(id).error();
      task.blockers.push_back(std::move(*id));
    }
  }
  if (const V* logs = r.find(value, "logs"); logs && r.is_map(*logs)) {
    for (const auto& [k, v] : d::sorted_entries(r, *logs)) {
      if (!r.is_map(*v)) return d::log_not_an_object(k, key);
      TaskLog log;
      auto id = normalize_task_id(k);
      if (!id.ok()) return std::move(id).error();
      log.id = std::move(*id);
      auto ts = d::required_text(r, *v, "timestamp");
      if (!ts.ok()) return std::move(ts).error();
      log.timestamp = std::move(*ts);
      auto msg = d::required_text(r, *v, "message");
      if (!msg.ok()) return std::move(msg).error();
      log.message = std::move(*msg);
      task.logs.push_back(std::move(log));
    }
  }
#undef KO_READ_TEXT
  return task;
}

// Every task of the document value `root` sorted by id; tombstones only
// with `include_deleted`. Errors: "missing root tasks map", "task '{}' is
// not an object", "invalid task id '{}'", "missing or non-string key '{}'",
// the value-set messages, "log '{}' on task '{}' is not an object".
template <class R>
AppResult<std::vector<Task>> read_tasks(const R& r, const typename R::Value& root, bool include_deleted) {
  namespace d = task_reader_detail;
  const typename R::Value* tasks = r.is_map(root) ? r.find(root, "tasks") : nullptr;
  if (tasks == nullptr || !r.is_map(*tasks)) return d::missing_tasks_map();
  std::vector<Task> out;
  auto entries = d::sorted_entries(r, *tasks);
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    auto task = read_task(r, key, *value);
    if (!task.ok()) return std::move(task).error();
    if (include_deleted || !task->is_deleted()) out.push_back(std::move(*task));
  }
  d::sort_tasks(out);
  return out;
}

template <class R>
AppResult<std::vector<Task>> read_tasks(const typename R::Value& root, bool include_deleted) {
  return read_tasks(R{}, root, include_deleted);
}

}  // namespace ko

#endif  // KO_DB_TASK_READER_H_
