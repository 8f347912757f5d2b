/*
 * Checks task import from the innermost step outwards, then export against it. A line of JSON
 * becomes an ImportTask, import_task_record checks its values and turns it into a Task, and
 * import_lines hands the tasks to a callback until the stream ends or something fails. import_file
 * does the same for a path, which may be a pipe or a device. The last test exports a task, imports
 * the line and exports it again, expecting identical bytes.
 */
#include "src/cmd/import.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "src/cmd/export.h"
#include "tests/src/db/test_dirs.h"

namespace ko {
namespace {

namespace fs = std::filesystem;

const std::string kId = "01J9ZZ0000000000000000TASK";
// The four required fields without the surrounding braces, so that a test can put other keys
// before or after them.
const std::string kBase =
    "\"id\":\"" + kId + "\",\"title\":\"t\",\"created_at\":\"c\",\"updated_at\":\"u\"";

// The extra text must be empty or start with a comma, as it directly follows the last required
// field.
std::string line(const std::string& extra) { return "{" + kBase + extra + "}"; }

// The enclosing object counts as a level too: 127 arrays inside a line make 128 levels and are
// accepted, 128 arrays make 129 and are refused.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ImportReader, Refusals) {
  struct Case {
    const char* name;
    std::string line;
    std::string message_start;
  };
  // Type and duplicate errors arise while the object is being read, missing fields only once it
  // has ended, so {"title":5} reports the number and not the absent id. Columns count from 1. In
  // "bad unknown value" the brace and the required fields fill 80 columns, the key and its colon 9
  // more, and tru ends at 92, so the literal breaks at the closing brace in column 93. The
  // cut-short text is 9 characters long and fails at column 10, one past its end.
  std::vector<Case> cases = {
      {"missing title", "{\"id\":\"x\",\"created_at\":\"c\",\"updated_at\":\"u\"}",
       "missing field `title`"},
      {"missing id and title", "{\"created_at\":\"c\",\"updated_at\":\"u\"}", "missing field `id`"},
      {"missing updated_at", "{\"id\":\"x\",\"title\":\"t\",\"created_at\":\"c\"}",
       "missing field `updated_at`"},
      {"duplicate key", line(",\"title\":\"again\""), "duplicate field `title`"},
      {"duplicate optional key", line(",\"labels\":[],\"labels\":[]"), "duplicate field `labels`"},
      {"null priority", line(",\"priority\":null"), "invalid type: null, expected a string"},
      {"number title", "{\"title\":5}", "invalid type: integer `5`, expected a string"},
      {"labels not a list", line(",\"labels\":\"a\""),
       "invalid type: string \"a\", expected a sequence"},
      {"label not text", line(",\"labels\":[true]"),
       "invalid type: boolean `true`, expected a string"},
      {"log not an object", line(",\"logs\":[[]]"),
       "invalid type: sequence, expected struct ImportLog"},
      {"log missing message", line(",\"logs\":[{\"id\":\"a\",\"timestamp\":\"b\"}]"),
       "missing field `message`"},
      {"log duplicate", line(",\"logs\":[{\"id\":\"a\",\"id\":\"b\"}]"), "duplicate field `id`"},
      {"not an object", "[1,2]", "invalid type: sequence, expected struct ImportTask"},
      {"text", "\"x\"", "invalid type: string \"x\", expected struct ImportTask"},
      {"trailing characters", line("") + " x", "trailing characters"},
      {"not JSON", "{oops}",
       "parse error at line 1, column 2: syntax error while parsing object key"},
      {"cut short", "{\"id\":\"x\"",
       "parse error at line 1, column 10: syntax error while parsing object - unexpected end"},
      {"bad unknown value", line(",\"extra\":tru"),
       "parse error at line 1, column 93: syntax error while parsing value - invalid literal"},
      {"too deep", line(",\"extra\":" + nested(128)), "recursion limit exceeded"},
      {"raw control character", "{\"title\":\"a\tb\"}",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: "
       "control character"},
      {"lone surrogate", "{\"title\":\"\\ud800\"}",
       "parse error at line 1, column 17: syntax error while parsing value - invalid string: "
       "surrogate"},
  };
  for (const Case& c : cases) {
    auto r = ImportTask::deserialize(c.line);
    ASSERT_FALSE(r.ok()) << c.name;
    // Calling rfind with position 0 tests for a prefix, so the rest of a parser message may vary.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

TEST(ImportReader, Accepts) {
  // Whitespace around the object is allowed, including the CR of a CRLF line ending.
  auto minimal = ImportTask::deserialize(" " + line("") + "\r\n\t");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  // Only the required fields are set here, so the comparison also pins the defaults that absent
  // fields receive.
  ImportTask want;
  want.id = kId;
  want.title = "t";
  want.created_at = "c";
  want.updated_at = "u";
  EXPECT_EQ(*minimal, want);

  // Keys come in an unusual order, unknown ones are skipped in the task and in its log, and a null
  // parent reads as absent. The values of unknown keys are still parsed, so they count towards the
  // nesting limit.
  auto full = ImportTask::deserialize(
      "{\"logs\":[{\"message\":\"m\",\"zz\":{},\"timestamp\":\"s\",\"id\":\"L\"}],\"parent\":null,"
      "\"deleted_at\":\"d\",\"extra\":[{\"a\":[1.5e3,-0,null,false]}]," +
      kBase + ",\"labels\":[\"x\",\"\\u00e9\\ud83d\\ude00\"],\"blockers\":[],\"type\":\"bug\"," +
      "\"extra2\":" + nested(127) + "}");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->type, "bug");
  EXPECT_FALSE(full->parent.has_value());
  EXPECT_EQ(full->deleted_at, std::optional<std::string>("d"));
  // The escaped surrogate pair d83d de00 joins into one character: 0x3d * 0x400 + 0x200 + 0x10000
  // = 0x1f600.
  EXPECT_EQ(full->labels, (std::vector<std::string>{"x", "\u00e9\U0001F600"}));
  EXPECT_EQ(full->logs, (std::vector<ImportLog>{{"L", "s", "m"}}));
}

TEST(ImportRecord, Checks) {
  // Builds an acceptable record and applies one edit to it, so that a refusal can come from that
  // edit alone.
  auto with = [](auto edit) {
    ImportTask t;
    t.id = "01j9zz0000000000000000task";
    t.title = "t";
    t.created_at = "c";
    t.updated_at = "u";
    edit(t);
    return t;
  };
  struct Case {
    const char* name;
    ImportTask task;
    std::string message;  // empty: accepted
  };
  // These values pass as plain text in the JSON step and are judged here. Names must match
  // exactly, so High is refused; an empty parent is accepted where "p" is an invalid id; and with
  // two bad values priority is reported before status.
  std::vector<Case> cases = {
      {"lower-case id", with([](ImportTask&) {}), ""},
      {"bad id", with([](ImportTask& t) { t.id = "nope"; }), "invalid task id 'nope'"},
      {"bad parent", with([](ImportTask& t) { t.parent = "p"; }), "invalid task id 'p'"},
      {"empty parent", with([](ImportTask& t) { t.parent = ""; }), ""},
      {"priority case", with([](ImportTask& t) { t.priority = "High"; }),
       "invalid priority 'High'"},
      {"status", with([](ImportTask& t) { t.status = "done"; }), "invalid status 'done'"},
      {"effort", with([](ImportTask& t) { t.effort = "huge"; }), "invalid effort 'huge'"},
      {"priority before status", with([](ImportTask& t) {
         t.priority = "x";
         t.status = "y";
       }),
       "invalid priority 'x'"},
      {"blocker", with([](ImportTask& t) { t.blockers = {"b1"}; }), "invalid blocker id 'b1'"},
      {"log id", with([](ImportTask& t) { t.logs = {{"l1", "s", "m"}}; }), "invalid log id 'l1'"},
  };
  for (const Case& c : cases) {
    auto r = import_task_record(c.task);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // Conversion also normalises: ids of the task, parent and blockers become upper case, and the
  // labels b, a, b come out sorted and without the repeat as a, b. Fields that were not set end up
  // as medium, open and task.
  auto parent = import_task_record(with([](ImportTask& t) {
    t.parent = "01j9zz0000000000000000abcd";
    t.labels = {"b", "a", "b"};
    t.blockers = {"01j9zz0000000000000000abcd"};
  }));
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->id, "01J9ZZ0000000000000000TASK");
  EXPECT_EQ(parent->parent, std::optional<std::string>("01J9ZZ0000000000000000ABCD"));
  EXPECT_EQ(parent->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parent->blockers, (std::vector<std::string>{"01J9ZZ0000000000000000ABCD"}));
  EXPECT_EQ(parent->priority, Priority::Medium);
  EXPECT_EQ(parent->status, TaskStatus::Open);
  EXPECT_EQ(parent->task_type, "task");
}

// Feeds text to import_lines as a stream. After a failure, got still holds the tasks delivered
// before the bad line.
AppResult<void> import_text(const std::string& text, std::vector<Task>& got) {
  // fmemopen takes a non-const pointer, but mode "rb" does not write to the buffer. The stream
  // reads from text itself, which therefore has to outlive it.
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  // fmemopen is allowed to refuse a size of zero, so an empty temporary file stands in for empty
  // text.
  if (text.empty()) f = std::tmpfile();
  auto r = import_lines(f, [&](const Task& t) -> AppResult<void> {
    got.push_back(t);
    return {};
  });
  std::fclose(f);
  return r;
}

TEST(ImportLines, Streams) {
  const std::string good = line("");
  struct Case {
    const char* name;
    std::string text;
    // Tasks handed to the callback, counted even when the import fails later.
    std::size_t inserted;
    bool ok;
  };
  std::vector<Case> cases = {
      {"empty", "", 0, true},
      {"blank lines", "\n   \n\t\r\n\u00a0\u3000\n", 0, true},
      {"crlf", good + "\r\n" + good + "\r\n", 2, true},
      {"no final newline", good + "\n" + good, 2, true},
      {"error on line 2 of 3", good + "\nnot json\n" + good + "\n", 1, false},
      {"invalid utf-8", good + "\n{\"title\":\"\xff\"}\n", 1, false},
      {"long line", line(",\"description\":\"" + std::string(20000, 'd') + "\""), 1, true},
  };
  for (const Case& c : cases) {
    std::vector<Task> got;
    auto r = import_text(c.text, got);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(got.size(), c.inserted) << c.name;
  }
}

TEST(ImportLines, StoreErrorStops) {
  std::string text = line("") + "\n" + line("") + "\n";
  std::FILE* f = fmemopen(text.data(), text.size(), "rb");
  int calls = 0;
  // The callback refuses the first task. Its error must come back unchanged, and the second valid
  // line must not lead to another call.
  auto r = import_lines(f, [&](const Task&) -> AppResult<void> {
    ++calls;
    return AppError("failed to create task map");
  });
  std::fclose(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create task map");
  EXPECT_EQ(calls, 1);
}

TEST(ImportLines, MissingFile) {
  auto r =
      import_file("/nonexistent/ko/import.jsonl", [](const Task&) { return AppResult<void>(); });
  ASSERT_FALSE(r.ok());
  // The chain runs from the outer context, which names the path, to the system's reason with its
  // error number.
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"failed to open '/nonexistent/ko/import.jsonl'",
                                      "No such file or directory (os error 2)"}));
}

// Any stream that reads is imported, not only a regular file; what cannot
// be read names its path.
TEST(ImportLines, FilesPipesAndDevices) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string two = line("") + "\n" + line("") + "\n";
  // Opening one end of a FIFO blocks until the other end is opened, so writer and reader need
  // separate threads; in a single thread the test would hang. Closing the descriptor gives the
  // reader its end of file.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) return;
    ssize_t n = ::write(fd, two.data(), two.size());
    (void)n;
    ::close(fd);
  });
  // The callback holds this counter by reference, so it is set back to zero before the next source
  // is read.
  std::size_t inserted = 0;
  auto count = [&](const Task&) -> AppResult<void> {
    ++inserted;
    return {};
  };
  auto from_fifo = import_file(fifo.string(), count);
  // Joined before any ASSERT can return early, because destroying a thread that is still joinable
  // ends the process.
  writer.join();
  EXPECT_TRUE(from_fifo.ok());
  EXPECT_EQ(inserted, 2u);

  inserted = 0;
  EXPECT_TRUE(import_file("/dev/null", count).ok());
  EXPECT_EQ(inserted, 0u);

  // A directory can be opened for reading on Linux and fails at the first read, so the message
  // says "failed to read" and not "failed to open".
  auto dir = import_file(tmp.path().string(), count);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().chain(),
            (std::vector<std::string>{"failed to read '" + tmp.path().string() + "'",
                                      "Is a directory (os error 21)"}));
}

TEST(Export, LineAndRoundTrip) {
  Task t;
  t.id = "01J9ZZ0000000000000000TASK";
  t.title = "Fix \"quotes\" \u00e9";
  t.description = "line1\nline2";
  t.task_type = "bug";
  t.priority = Priority::High;
  t.status = TaskStatus::InProgress;
  t.effort = Effort::Low;
  t.parent = "01J9ZZ0000000000000000ABCD";
  t.created_at = "2026-01-01T00:00:00Z";
  t.updated_at = "2026-01-02T00:00:00Z";
  t.deleted_at = "2026-01-03T00:00:00Z";
  t.labels = {"a", "b"};
  t.blockers = {"01J9ZZ0000000000000000ABCD"};
  t.logs = {{"01J9ZZ00000000000000000009", "2026-01-02T00:00:00Z", "did it"}};
  std::string out;
  append_export_line(t, out);
  // Keys are in alphabetical order in the task and in its log, which keeps the output stable. Line
  // breaks and quotes are escaped, non-ASCII text is written as it is, and one newline ends the
  // record.
  EXPECT_EQ(
      out,
      "{\"blockers\":[\"01J9ZZ0000000000000000ABCD\"],\"created_at\":\"2026-01-01T00:00:00Z\","
      "\"deleted_at\":\"2026-01-03T00:00:00Z\",\"description\":\"line1\\nline2\",\"effort\":"
      "\"low\","
      "\"id\":\"01J9ZZ0000000000000000TASK\",\"labels\":[\"a\",\"b\"],\"logs\":[{\"id\":"
      "\"01J9ZZ00000000000000000009\",\"message\":\"did "
      "it\",\"timestamp\":\"2026-01-02T00:00:00Z\"}],"
      "\"parent\":\"01J9ZZ0000000000000000ABCD\",\"priority\":\"high\",\"status\":\"in_progress\","
      "\"title\":\"Fix \\\"quotes\\\" "
      "\u00e9\",\"type\":\"bug\",\"updated_at\":\"2026-01-02T00:00:00Z\"}\n");
  std::vector<Task> back;
  // Comparing the second export with the first covers all exported fields at once, the deletion
  // time included.
  ASSERT_TRUE(import_text(out, back).ok());
  ASSERT_EQ(back.size(), 1u);
  std::string again;
  append_export_line(back[0], again);
  EXPECT_EQ(again, out);

  // Absent optional fields are written as null and not left out, a form the reader accepts for
  // parent.
  Task plain = t;
  plain.parent.reset();
  plain.deleted_at.reset();
  out.clear();
  append_export_line(plain, out);
  EXPECT_NE(out.find("\"deleted_at\":null"), std::string::npos);
  EXPECT_NE(out.find("\"parent\":null"), std::string::npos);
}

}  // namespace
}  // namespace ko
