// `ko import FILE` ("-": standard input): reads JSON lines as written by
// `ko export` and writes each task into the project with its ids,
// timestamps, labels, blockers and log entries as given. Each line is one
// store change; the first bad line stops the import, earlier lines stay
// imported. Blank lines are skipped; a CR before the LF is dropped.
//
// One line (members in any order; unknown members ignored whatever their
// value; a member given twice refused):
//   {"id":ULID, "title":text, "created_at":text, "updated_at":text,   required
//    "description":"", "type":"task", "priority":"medium", "status":"open",
//    "effort":"medium", "parent":null|text, "deleted_at":null|text,
//    "labels":[text], "blockers":[ULID], "logs":[{"id":ULID,
//    "timestamp":text, "message":text}]}                          defaults
// Only parent and deleted_at take null. Objects and arrays nest at most 128
// deep. Checks after reading, in order: id, parent (empty: none), priority,
// status, effort, blockers, log ids; ids are stored in canonical text.
#ifndef KO_CMD_IMPORT_H_
#define KO_CMD_IMPORT_H_

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/error.h"

namespace ko {

struct ImportLog {
  std::string id;
  std::string timestamp;
  std::string message;

  // Reads one log object. Errors: as ImportTask::deserialize.
  static AppResult<ImportLog> deserialize(std::string_view text);
  bool operator==(const ImportLog&) const = default;
};

struct ImportTask {
  std::string id;
  std::string title;
  std::string description;
  std::string type = "task";
  std::string priority = "medium";
  std::string status = "open";
  std::string effort = "medium";
  std::optional<std::string> parent;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::vector<std::string> labels;
  std::vector<std::string> blockers;
  std::vector<ImportLog> logs;

  // Reads one line with the app's strict JSON reader (src/json_reader.h).
  // Errors: "missing field `title`", "duplicate field `id`", "invalid type:
  // null, expected a string", "invalid type: string \"x\", expected a
  // sequence", "... expected struct ImportTask", "trailing characters ...",
  // "recursion limit exceeded", or the event parser's syntax error.
  static AppResult<ImportTask> deserialize(std::string_view line);
  bool operator==(const ImportTask&) const = default;
};

// The task to store for a line read: ids canonical, parent and deleted_at
// none when empty,
// labels and blockers distinct and sorted. Errors, first failing check
// wins: "invalid task id '{}'" (id, then parent; over the ULID reason),
// "invalid priority '{}'", "invalid status '{}'", "invalid effort '{}'",
// "invalid blocker id '{}'", "invalid log id '{}'".
AppResult<Task> import_task_record(const ImportTask& line);

// True when `line` holds only Unicode white space (or nothing).
bool is_blank_line(std::string_view line);

// Writes one task; the store's insert_task.
using InsertTaskFn = std::function<AppResult<void>(const Task&)>;

// The longest line import_lines takes.
inline constexpr std::size_t kMaxImportLineBytes = std::size_t{64} << 20;

// Reads `in` line by line through an 8 KiB buffer and inserts each task.
// Errors: "stream did not contain valid UTF-8", "line is longer than
// 67108864 bytes" (before more of it is held), "failed to read {source}"
// over the platform's read error, those of the reader and of
// import_task_record, and the store's, unchanged.
AppResult<void> import_lines(std::FILE* in, const InsertTaskFn& insert,
                             std::string_view source = "standard input");

// Opens FILE ("-": standard input) and imports it: a file, a pipe, a
// device, any stream that reads. Errors: "failed to open '{}'" and (for a
// directory, say) "failed to read '{}'", each over the platform error, then
// those of import_lines.
AppResult<void> import_file(const std::string& file, const InsertTaskFn& insert);

// An import of at least this many tasks writes no change file per task: it
// folds the project into its base snapshot at its end (the store's batch,
// as `tidy`). A file holding a new task costs every later open about 50
// microseconds (a release build on a disk: 10,000 such files made `ko list`
// 0.54 s against 0.056 s tidied); below this many the files add at most
// about 13 ms, less than rewriting the snapshot of a large project would
// cost the import.
inline constexpr std::size_t kFoldAfterImportedTasks = 256;

// The handler: opens the project first, then FILE, and inserts each line's
// task through the store's insert_task in one batch; after
// kFoldAfterImportedTasks tasks or more, the batch folds the project (also
// when a later line failed: the tasks before it stay written). Prints
// nothing.
AppResult<void> cmd_import(const ProjectOpener& open, const std::string& file);

}  // namespace ko

#endif  // KO_CMD_IMPORT_H_
