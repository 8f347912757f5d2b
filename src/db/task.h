// Task: one task of a project as the store hands it out, with its work-log
// entries, the three value sets and the id forms shown to users.
//
// A Task is built afresh from the project document on every read; changes
// go to the document, never through a Task.
//
// JSON form (Task::serialize), compact, keys in this order:
//   {"id":<short id>,"title":..,"description":..,"type":..,"priority":..,
//    "status":..,"effort":..,"parent":<short id>|null,"created_at":..,
//    "updated_at":..,"deleted_at":..|null,"labels":[..],
//    "blockers":[<short id>..],"logs":[{"id":<short id>,"timestamp":..,
//    "message":..}..]}
// The generic value (to_json) holds the same keys and values, printed in
// ascending key order; the export record (task_to_export_record) carries
// full ids instead of short ones.
#ifndef KO_DB_TASK_H_
#define KO_DB_TASK_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace ko {

// The codes order values where they are compared: a lower code comes first.
enum class TaskStatus : uint8_t { Open = 0, InProgress = 1, Closed = 2 };
enum class Priority : uint8_t { High = 0, Medium = 1, Low = 2 };
enum class Effort : uint8_t { Low = 0, Medium = 1, High = 2 };

// Text forms: "open", "in_progress", "closed"; "high", "medium", "low";
// "low", "medium", "high". Written to the document, printed and used in JSON.
std::string_view as_str(TaskStatus v);
std::string_view as_str(Priority v);
std::string_view as_str(Effort v);

// Exact, case-sensitive matches of the text forms. Errors: "invalid status
// '{}'", "invalid priority '{}'", "invalid effort '{}'".
AppResult<TaskStatus> parse_status(std::string_view text);
AppResult<Priority> parse_priority(std::string_view text);
AppResult<Effort> parse_effort(std::string_view text);

struct TaskLog {
  std::string id;  // canonical ULID text
  std::string timestamp;
  std::string message;

  // Appends the compact JSON object {"id":<short id>,"timestamp","message"}.
  void serialize(std::string& out) const;
  nlohmann::json to_json() const;
  bool operator==(const TaskLog&) const = default;
};

struct Task {
  std::string id;  // canonical ULID text, 26 characters
  std::string title;
  std::string description;
  std::string task_type;  // key "type"; free text, "task" by default
  Priority priority = Priority::Medium;
  TaskStatus status = TaskStatus::Open;
  Effort effort = Effort::Medium;
  std::optional<std::string> parent;  // canonical id of the parent task
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;  // present: the task is a tombstone
  std::vector<std::string> labels;        // ascending byte order
  std::vector<std::string> blockers;      // canonical ids
  std::vector<TaskLog> logs;              // ascending by id

  bool is_deleted() const { return deleted_at.has_value(); }
  bool operator==(const Task&) const = default;

  // Appends the compact JSON form drawn at the top of this file.
  void serialize(std::string& out) const;
  // Appends to_json() without "logs", printed as the generic value prints
  // (keys ascending, compact): the record of a task listing.
  void serialize_listed(std::string& out) const;
  // The generic JSON value: the same keys and values, sorted keys.
  nlohmann::json to_json() const;
};

// Appends a JSON array of Task::serialize objects.
void serialize_tasks(const std::vector<Task>& tasks, std::string& out);

// The export record: a JSON object (sorted keys) with full ids, the form of
// one line of `export` and `import`.
nlohmann::json task_to_export_record(const Task& task);

// The canonical text of a fresh ULID.
std::string new_id();

// The canonical (upper-case) text of the ULID `text`. Error: "invalid task
// id '{}'" over "invalid length" or "invalid character".
AppResult<std::string> normalize_task_id(std::string_view text);

// "ko-" and the last seven characters of `id` (all of a shorter id).
std::string short_id(std::string_view id);
// Appends short_id(id) to `out`.
void fmt_short_id(std::string& out, std::string_view id);
// short_id(id) as a JSON string value.
nlohmann::json short_id_value(std::string_view id);

// Appends `text` as a JSON string literal, quotes included, with the
// standard escapes; ill-formed UTF-8 is written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ko

#endif  // KO_DB_TASK_H_
