/*
 * Turns lines of JSON into tasks and hands each to an insert callback. The input is cut into
 * lines, each line is parsed into a record that still holds plain text, and that record is then
 * checked and converted into a Task with canonical ids. The first error ends the run, but tasks
 * already inserted by then are not taken back here. The command wraps the whole run in a store
 * batch, which it ends whether or not the import succeeded.
 */
#include "src/cmd/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kelp/base/utf8.h"
#include "src/db/fs_error.h"
#include "src/db/ulid.h"
#include "src/json_reader.h"

namespace ko {

namespace {

// Reads the members of `object` that name one of `fields`, in the order
// they come: `read(i, value)` takes field i's value; a second member of one
// name is refused, other names are ignored. Returns which fields came.
template <std::size_t N, class F>
AppResult<std::array<bool, N>> read_members(const JsonNode& object,
                                            const std::array<std::string_view, N>& fields,
                                            F&& read) {
  std::array<bool, N> seen{};
  for (const auto& [name, value] : object.members) {
    auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) continue;
    auto i = static_cast<std::size_t>(it - fields.begin());
    if (seen[i]) return AppError("duplicate field `" + name + "`");
    seen[i] = true;
    KELP_TRY(read(i, value));
  }
  return seen;
}

// JSON null becomes an empty optional, the same as no value; every other node has to pass
// read_json_text.
AppResult<std::optional<std::string>> read_nullable_text(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Null) return std::optional<std::string>();
  KELP_ASSIGN_OR_RETURN(std::string text, read_json_text(n));
  return std::optional<std::string>(std::move(text));
}

AppResult<std::vector<std::string>> read_texts(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<std::string> out;
  for (const JsonNode& item : n.items) {
    KELP_ASSIGN_OR_RETURN(std::string text, read_json_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

AppResult<ImportLog> read_log(const JsonNode& n) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "timestamp", "message"};
  if (n.kind != JsonNode::Kind::Object) return invalid_type(n, "struct ImportLog");
  ImportLog log;
  // Indexed by position in kFields, so the two lists must keep the same order.
  std::string* field[] = {&log.id, &log.timestamp, &log.message};
  auto read = [&](std::size_t i, const JsonNode& v) -> AppResult<void> {
    KELP_ASSIGN_OR_RETURN(*field[i], read_json_text(v));
    return {};
  };
  KELP_ASSIGN_OR_RETURN(auto seen, read_members(n, kFields, read));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return AppError("missing field `" + std::string(kFields[i]) + "`");
  }
  return log;
}

// The values are indexes into kTaskFields and into the texts table of read_task, so a field added
// or moved here must change in the same place there.
enum Field : std::size_t {
  kId,
  kTitle,
  kDescription,
  kType,
  kPriority,
  kStatus,
  kEffort,
  kParent,
  kCreatedAt,
  kUpdatedAt,
  kDeletedAt,
  kLabels,
  kBlockers,
  kLogs,
  kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kTaskFields = {
    "id",     "title",      "description", "type",       "priority", "status",   "effort",
    "parent", "created_at", "updated_at",  "deleted_at", "labels",   "blockers", "logs"};

AppResult<ImportTask> read_task(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Object) return invalid_type(n, "struct ImportTask");
  ImportTask t;
  // Targets of the plain text fields by Field value. Slot 7 is kParent, which has its own case
  // below and never reaches this table. The table ends at kUpdatedAt (9), so every later field
  // needs a case of its own: the default branch would index past the end.
  std::string* texts[] = {&t.id,     &t.title,  &t.description, &t.type,       &t.priority,
                          &t.status, &t.effort, nullptr,        &t.created_at, &t.updated_at};
  auto read = [&](std::size_t i, const JsonNode& v) -> AppResult<void> {
    switch (i) {
      case kParent: {
        KELP_ASSIGN_OR_RETURN(t.parent, read_nullable_text(v));
        return {};
      }
      case kDeletedAt: {
        KELP_ASSIGN_OR_RETURN(t.deleted_at, read_nullable_text(v));
        return {};
      }
      case kLabels: {
        KELP_ASSIGN_OR_RETURN(t.labels, read_texts(v));
        return {};
      }
      case kBlockers: {
        KELP_ASSIGN_OR_RETURN(t.blockers, read_texts(v));
        return {};
      }
      case kLogs: {
        if (v.kind != JsonNode::Kind::Array) return invalid_type(v, "a sequence");
        for (const JsonNode& item : v.items) {
          KELP_ASSIGN_OR_RETURN(ImportLog log, read_log(item));
          t.logs.push_back(std::move(log));
        }
        return {};
      }
      default: {
        KELP_ASSIGN_OR_RETURN(*texts[i], read_json_text(v));
        return {};
      }
    }
  };
  KELP_ASSIGN_OR_RETURN(auto seen, read_members(n, kTaskFields, read));
  // Only these four must be present. Any other absent field keeps the value a fresh ImportTask
  // has, and import_task_record then judges it like one that was given.
  for (std::size_t i : {kId, kTitle, kCreatedAt, kUpdatedAt}) {
    if (!seen[i]) return AppError("missing field `" + std::string(kTaskFields[i]) + "`");
  }
  return t;
}

// std::unique drops only equal neighbours, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

AppResult<void> import_line(std::string_view line, const InsertTaskFn& insert) {
  // A blank line counts as success and inserts nothing; it must be caught before the JSON reader
  // sees it.
  if (is_blank_line(line)) return {};
  auto parsed = ImportTask::deserialize(line);
  if (!parsed.ok()) return std::move(parsed).error();
  auto task = import_task_record(*parsed);
  if (!task.ok()) return std::move(task).error();
  return insert(*task);
}

}  // namespace

AppResult<ImportLog> ImportLog::deserialize(std::string_view text) {
  KELP_ASSIGN_OR_RETURN(JsonNode n, read_json(text));
  return read_log(n);
}

AppResult<ImportTask> ImportTask::deserialize(std::string_view line) {
  KELP_ASSIGN_OR_RETURN(JsonNode n, read_json(line));
  return read_task(n);
}

// Checks run in a fixed order (id, parent, priority, status, effort, blockers, logs) and the first
// failure is returned, so a record with several faults reports just one. An empty parent text
// means no parent.
AppResult<Task> import_task_record(const ImportTask& in) {
  Task t;
  auto id = normalize_task_id(in.id);
  if (!id.ok()) return std::move(id).error();
  t.id = std::move(*id);
  if (in.parent && !in.parent->empty()) {
    // Canonical like every other id, so a lower-case parent links to its task.
    auto parent = normalize_task_id(*in.parent);
    if (!parent.ok()) return std::move(parent).error();
    t.parent = std::move(*parent);
  }
  auto priority = parse_priority(in.priority);
  if (!priority.ok()) return std::move(priority).error();
  auto status = parse_status(in.status);
  if (!status.ok()) return std::move(status).error();
  auto effort = parse_effort(in.effort);
  if (!effort.ok()) return std::move(effort).error();
  t.priority = *priority;
  t.status = *status;
  t.effort = *effort;
  t.title = in.title;
  t.description = in.description;
  t.task_type = in.type;
  t.created_at = in.created_at;
  t.updated_at = in.updated_at;
  // The empty text reads back as not deleted, so it is none here too.
  if (in.deleted_at && !in.deleted_at->empty()) t.deleted_at = in.deleted_at;
  t.labels = in.labels;
  sort_unique(t.labels);
  for (const std::string& b : in.blockers) {
    auto u = parse_ulid(b);
    if (!u.ok()) return AppError("invalid blocker id '" + b + "'");
    // Stored in the form to_string gives, before the sort below, so two spellings that parse to
    // the same id end up as one blocker.
    t.blockers.push_back(u->to_string());
  }
  sort_unique(t.blockers);
  for (const ImportLog& l : in.logs) {
    auto u = parse_ulid(l.id);
    if (!u.ok()) return AppError("invalid log id '" + l.id + "'");
    t.logs.push_back({u->to_string(), l.timestamp, l.message});
  }
  return t;
}

// Empty text is blank, and invalid UTF-8 is not. The test uses Unicode white space: for a lone
// no-break space (bytes C2 A0) U8_NEXT moves i from 0 to 2 and the line is blank.
bool is_blank_line(std::string_view line) {
  if (!kelp::is_valid_utf8(line)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  auto len = static_cast<int32_t>(line.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (!u_isUWhiteSpace(c)) return false;
  }
  return true;
}

AppResult<void> import_lines(std::FILE* in, const InsertTaskFn& insert, std::string_view source) {
  char buf[8192];
  // Holds the unfinished line across reads. With a line of 10000 bytes, the first read adds 8192
  // bytes and finds no newline; the second adds the other 1808 and finishes it.
  std::string line;
  auto finish_line = [&]() -> AppResult<void> {
    // Drops one carriage return, so lines ending in CR LF read like those ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on the whole line, not on each buffer, because a character may be split between two
    // reads.
    if (!kelp::is_valid_utf8(line)) return AppError("stream did not contain valid UTF-8");
    KELP_TRY(import_line(line, insert));
    line.clear();
    return {};
  };
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    for (std::size_t i = 0; i < n;) {
      const char* nl = static_cast<const char*>(std::memchr(buf + i, '\n', n - i));
      std::size_t end = nl ? static_cast<std::size_t>(nl - buf) : n;
      // Tested before appending, so the held line never grows past the limit. The newline is not
      // counted, a carriage return is.
      if (line.size() + (end - i) > kMaxImportLineBytes) {
        return AppError("line is longer than " + std::to_string(kMaxImportLineBytes) + " bytes");
      }
      line.append(buf + i, end - i);
      i = end;
      if (nl) {
        ++i;
        KELP_TRY(finish_line());
      }
    }
    // A short read means end of input or an error, and ferror tells which. On an error the partial
    // line is dropped, not imported. Input of exactly 8192 bytes takes a second read, which
    // returns 0.
    if (n < sizeof buf) {
      if (std::ferror(in)) return os_error(errno).context("failed to read " + std::string(source));
      break;
    }
  }
  // The last line may lack its newline.
  if (!line.empty()) KELP_TRY(finish_line());
  return {};
}

AppResult<void> import_file(const std::string& file, const InsertTaskFn& insert) {
  if (file == "-") return import_lines(stdin, insert, "standard input");
  // Any readable stream will do, a pipe or a device too: the line cap
  // bounds what is held. The open of a named pipe waits for its writer, as
  // any reader of one does.
  const std::string source = "'" + file + "'";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("failed to open " + source);
  struct stat st;
  // Opening a directory read-only succeeds, so it is turned into EISDIR here, before any read.
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  std::FILE* f = err == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    // Saved before close, which may overwrite errno. The descriptor is still ours to close on this
    // path; once fdopen succeeds, fclose closes it.
    if (err == 0) err = errno;
    ::close(fd);
    return os_error(err).context("failed to read " + source);
  }
  AppResult<void> r = import_lines(f, insert, source);
  std::fclose(f);
  return r;
}

AppResult<void> cmd_import(const ProjectOpener& open, const std::string& file) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  // One flush to stable storage for many tasks rather than two per task.
  // The tasks of the lines before a failing one stay written.
  // One change file per task would slow every later command: a large
  // import is folded at its end, under the lock it holds, and the project
  // opens as after `tidy`.
  store.begin_batch(kFoldAfterImportedTasks);
  auto imported = import_file(file, [&store](const Task& task) { return store.insert_task(task); });
  // Runs after a failed import too, so the batch does not stay open. If both fail, the error of
  // ending the batch is returned and the import's error is lost.
  auto saved = store.end_batch();
  if (!saved.ok()) return saved;
  return imported;
}

}  // namespace ko
