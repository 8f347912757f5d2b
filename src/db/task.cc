/*
 * Turns tasks and their values into text and parses the words and ids back. JSON is produced in
 * two ways: the serialize functions append straight to a caller's string through FieldWriter,
 * while to_json and the export record build a generic value in task_json. Both ways take their
 * words from as_str and their short ids from fmt_short_id. They share no list of fields, so a new
 * task field has to be added to serialize, serialize_listed and task_json alike, or the forms
 * drift apart.
 */
#include "src/db/task.h"

#include <nlohmann/json.hpp>

#include "kelp/base/utf8.h"
#include "src/db/ulid.h"

namespace ko {

using nlohmann::json;

std::string_view as_str(TaskStatus v) {
  switch (v) {
    case TaskStatus::Open: return "open";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Closed: return "closed";
  }
  // Reached only by a number outside the enumerators, which a cast can produce; the word is the
  // one for Task's default value, as in the two overloads below.
  return "open";
}

std::string_view as_str(Priority v) {
  switch (v) {
    case Priority::High: return "high";
    case Priority::Medium: return "medium";
    case Priority::Low: return "low";
  }
  return "medium";
}

std::string_view as_str(Effort v) {
  switch (v) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
  }
  return "medium";
}

// The inverse of as_str: a word changed in one must change in the other, or values already written
// to documents stop parsing.
AppResult<TaskStatus> parse_status(std::string_view text) {
  if (text == "open") return TaskStatus::Open;
  if (text == "in_progress") return TaskStatus::InProgress;
  if (text == "closed") return TaskStatus::Closed;
  return AppError("invalid status '" + std::string(text) + "'");
}

AppResult<Priority> parse_priority(std::string_view text) {
  if (text == "high") return Priority::High;
  if (text == "medium") return Priority::Medium;
  if (text == "low") return Priority::Low;
  return AppError("invalid priority '" + std::string(text) + "'");
}

AppResult<Effort> parse_effort(std::string_view text) {
  if (text == "low") return Effort::Low;
  if (text == "medium") return Effort::Medium;
  if (text == "high") return Effort::High;
  return AppError("invalid effort '" + std::string(text) + "'");
}

void append_json_string(std::string& out, std::string_view text_in) {
  std::string repaired;
  std::string_view text = text_in;
  // The loop below copies bytes from 0x80 up unchanged, so ill-formed text has to be repaired
  // before it. The repaired copy is declared outside this block because the view keeps pointing
  // into it.
  if (!kelp::is_valid_utf8(text)) {
    repaired = kelp::utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control
    // character below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string new_id() { return new_ulid().to_string(); }

AppResult<std::string> normalize_task_id(std::string_view text) {
  // Stored ids are canonical already; every read of a project checks each.
  if (is_canonical_ulid(text)) return std::string(text);
  auto id = parse_ulid(text);
  if (!id.ok()) {
    return std::move(id).error().context("invalid task id '" + std::string(text) + "'");
  }
  return id->to_string();
}

// For a 26-character id, start is 19 and the last seven characters remain. These come from the
// random part of a ULID; the leading ones encode time and are alike for tasks created close
// together. Two ids may still share a short form, so it is no unique key.
void fmt_short_id(std::string& out, std::string_view id) {
  out += "ko-";
  if (id.size() > 7) {
    std::size_t start = id.size() - 7;
    // Never begin inside a UTF-8 sequence (store ids are ASCII anyway).
    while (start < id.size() && (static_cast<unsigned char>(id[start]) & 0xC0) == 0x80) ++start;
    id.remove_prefix(start);
  }
  out += id;
}

std::string short_id(std::string_view id) {
  std::string out;
  // Three bytes of prefix and at most seven of the id.
  out.reserve(10);
  fmt_short_id(out, id);
  return out;
}

json short_id_value(std::string_view id) { return json(short_id(id)); }

namespace {

// The key is written without escaping, so it must hold no quote, backslash or control character.
void append_key(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_short_id(std::string& out, std::string_view id) {
  std::string s;
  fmt_short_id(s, id);
  append_json_string(out, s);
}

// Writes the fields of one JSON object as `"key":value,`; close() turns the
// last comma into the closing brace.
struct FieldWriter {
  // Borrowed from the caller, who has already appended the opening brace. Nothing is buffered
  // here, so a nested object can be written to the same string between two fields.
  std::string& out;

  void key(const char* k) { append_key(out, k); }
  void text(const char* k, std::string_view v) {
    key(k);
    append_json_string(out, v);
    out += ',';
  }
  void id(const char* k, std::string_view v) {
    key(k);
    append_short_id(out, v);
    out += ',';
  }
  // A task id or null.
  void optional_id(const char* k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      append_short_id(out, *v);
    } else {
      out += "null";
    }
    out += ',';
  }
  void optional_text(const char* k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      append_json_string(out, *v);
    } else {
      out += "null";
    }
    out += ',';
  }
  // An array of each item as `write` writes it.
  template <class Item, class Write>
  void array(const char* k, const std::vector<Item>& items, Write&& write) {
    key(k);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items are separated in front, unlike fields, which each leave a comma behind; an empty
      // vector therefore gives [] with nothing to trim.
      if (i) out += ',';
      write(items[i]);
    }
    out += "],";
  }
  void texts(const char* k, const std::vector<std::string>& v) {
    array(k, v, [&](const std::string& s) { append_json_string(out, s); });
  }
  void ids(const char* k, const std::vector<std::string>& v) {
    array(k, v, [&](const std::string& s) { append_short_id(out, s); });
  }
  // Needs at least one field written before it: on a bare opening brace it would overwrite that
  // brace.
  void close() { out.back() = '}'; }
};

json logs_json(const std::vector<TaskLog>& logs, bool short_ids) {
  // Created as an array so that a task without logs gives []; a default json value would print as
  // null.
  json arr = json::array();
  for (const TaskLog& log : logs) {
    arr.push_back(json{{"id", short_ids ? short_id(log.id) : log.id},
                       {"timestamp", log.timestamp},
                       {"message", log.message}});
  }
  return arr;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// With short_ids set, the task's own id, its parent, blockers and log ids are all shortened, so
// references within the output still match each other.
json task_json(const Task& t, bool short_ids) {
  json blockers = json::array();
  for (const auto& b : t.blockers) blockers.push_back(short_ids ? short_id(b) : b);
  json parent = nullptr;
  if (t.parent) parent = short_ids ? short_id(*t.parent) : *t.parent;
  return json{
      {"id", short_ids ? short_id(t.id) : t.id},
      {"title", t.title},
      {"description", t.description},
      {"type", t.task_type},
      {"priority", std::string(as_str(t.priority))},
      {"status", std::string(as_str(t.status))},
      {"effort", std::string(as_str(t.effort))},
      {"parent", std::move(parent)},
      {"created_at", t.created_at},
      {"updated_at", t.updated_at},
      {"deleted_at", optional_json(t.deleted_at)},
      {"labels", t.labels},
      {"blockers", std::move(blockers)},
      {"logs", logs_json(t.logs, short_ids)},
  };
}

}  // namespace

void TaskLog::serialize(std::string& out) const {
  out += '{';
  FieldWriter f{out};
  f.id("id", id);
  f.text("timestamp", timestamp);
  f.text("message", message);
  f.close();
}

// Must keep the same keys as logs_json, which builds the log entries inside a whole task.
json TaskLog::to_json() const {
  return json{{"id", short_id(id)}, {"timestamp", timestamp}, {"message", message}};
}

void Task::serialize(std::string& out) const {
  out += '{';
  FieldWriter f{out};
  f.id("id", id);
  f.text("title", title);
  f.text("description", description);
  f.text("type", task_type);
  f.text("priority", as_str(priority));
  f.text("status", as_str(status));
  f.text("effort", as_str(effort));
  f.optional_id("parent", parent);
  f.text("created_at", created_at);
  f.text("updated_at", updated_at);
  f.optional_text("deleted_at", deleted_at);
  f.texts("labels", labels);
  f.ids("blockers", blockers);
  // Each log uses its own FieldWriter on the same string, and its close() replaces just that log's
  // last comma before array adds the next separator.
  f.array("logs", logs, [&](const TaskLog& log) { log.serialize(out); });
  f.close();
}

json Task::to_json() const { return task_json(*this, true); }

// The calls follow ascending key order because the generic value sorts its keys; a new field
// belongs at its alphabetical place, as "deleted_at" stands before "description".
void Task::serialize_listed(std::string& out) const {
  out += '{';
  FieldWriter f{out};
  f.ids("blockers", blockers);
  f.text("created_at", created_at);
  f.optional_text("deleted_at", deleted_at);
  f.text("description", description);
  f.text("effort", as_str(effort));
  f.id("id", id);
  f.texts("labels", labels);
  f.optional_id("parent", parent);
  f.text("priority", as_str(priority));
  f.text("status", as_str(status));
  f.text("title", title);
  f.text("type", task_type);
  f.text("updated_at", updated_at);
  f.close();
}

void serialize_tasks(const std::vector<Task>& tasks, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    tasks[i].serialize(out);
  }
  out += ']';
}

// Full ids are needed here: a short one drops the first 19 characters, which cannot be recovered
// when the record is read back.
json task_to_export_record(const Task& task) { return task_json(task, false); }

}  // namespace ko
