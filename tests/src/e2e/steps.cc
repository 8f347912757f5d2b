/*
 * Runs scripted ko commands in a sandbox, compares what they print and leave behind with the
 * expectation, and builds the expected text. For each step, run_steps counts change files, runs
 * the process, binds a new task id if asked, normalises both streams and then compares them. The
 * sandbox carries the bindings and files from one step to the next, so the order of steps matters.
 * The table and JSON builders write ids in the same repeated-letter form that normalised output
 * shows, which lets the comparison be plain string equality unless the expectation holds a
 * wildcard.
 */
#include "tests/src/e2e/steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace ko_e2e {

namespace {

// Brackets keep empty arguments visible: step 3 with {"search", ""} reads "step 3: ko [search]
// []". The index counts from 0, and the directory is named when it isn't the default.
std::string describe(size_t index, const Step& s) {
  std::string d =
      "step " + std::to_string(index) + (s.name ? std::string(" ") + s.name : "") + ": ko";
  for (const auto& a : s.args) d += " [" + a + "]";
  if (s.cwd != "work") d += " in " + s.cwd;
  return d;
}

// A create prints the new task's short id ("created ko-XXXXXXX: ..." or
// {"id":"ko-XXXXXXX",...}); the full id is learnt when an output shows it.
void bind_from_output(Sandbox& box, char name, const std::string& out) {
  for (const char* mark : {"{\"id\":\"ko-", "created ko-"}) {
    size_t at = out.find(mark);
    size_t from = at + std::strlen(mark);
    // `from` means nothing when the mark wasn't found, so `at` is tested first. The length test
    // demands all seven characters of the short id.
    if (at != std::string::npos && from + 7 <= out.size()) {
      box.bind_short(name, out.substr(from, 7));
      return;
    }
  }
  ADD_FAILURE() << "no task id to bind " << name << " to in: " << out;
}

std::string with_count(std::string text, int changes) {
  const std::string key = "{changes}";
  // The search restarts at the front each time; it ends because the digits put in can't form the
  // key again.
  for (size_t at; (at = text.find(key)) != std::string::npos;) {
    text.replace(at, key.size(), std::to_string(changes));
  }
  return text;
}

// Compares one stream; true when it matched.
bool check_stream(const char* what, const std::string& expected, const std::string& actual,
                  bool report) {
  // Wildcard matching applies just when the expectation holds "{*}". With `report` false a
  // mismatch is returned but adds no failure, which is how known failures are examined.
  bool ok =
      expected.find("{*}") != std::string::npos ? glob_match(expected, actual) : expected == actual;
  if (!ok && report) {
    ADD_FAILURE() << what << " differs\n  expected: " << testing::PrintToString(expected)
                  << "\n  actual:   " << testing::PrintToString(actual);
  }
  return ok;
}

// Marks the running test skipped (a helper, as GTEST_SKIP returns).
void mark_skipped(const std::string& why) { GTEST_SKIP() << why; }

size_t code_points(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx): "Ä" is C3 84 and counts
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Cuts the pattern at each star into literal parts: the first must open the text, the last must
// close it, and those between must occur in order.
bool glob_match(const std::string& pattern, const std::string& actual) {
  const std::string star = "{*}";
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = pattern.find(star, from)) != std::string::npos; from = at + star.size()) {
    parts.push_back(pattern.substr(from, at - from));
  }
  parts.push_back(pattern.substr(from));
  if (parts.size() == 1) return pattern == actual;
  if (!actual.starts_with(parts.front())) return false;
  size_t pos = parts.front().size();
  for (size_t k = 1; k + 1 < parts.size(); ++k) {
    // Taking the leftmost match leaves the most text for the parts that follow, so no backtracking
    // is needed.
    size_t at = actual.find(parts[k], pos);
    if (at == std::string::npos) return false;
    pos = at + parts[k].size();
  }
  const std::string& last = parts.back();
  // The size test stops the last part from reusing matched text: "ab{*}b" must not match "ab",
  // where pos is 2 and one more character is needed.
  return actual.size() >= pos + last.size() && actual.ends_with(last);
}

std::string run_steps(Sandbox& box, const std::vector<Step>& steps) {
  std::string last_out;
  std::vector<std::string> known;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(describe(i, s));
    // Taken before the run, as it serves both the "{changes}" placeholder and the count of files
    // added.
    const int before = box.change_file_count();
    const bool untouched = s.changes == 0 && !s.writes;
    std::map<std::string, std::string> snap;
    if (untouched) snap = box.home_snapshot();

    RunResult r = box.run(s.args, s.cwd, s.env, s.stdin_text);
    last_out = r.out;
    // Binding reads the raw output and comes before normalize, so the step that creates a task can
    // already show it under its letter.
    if (s.bind != 0 && r.status == 0) bind_from_output(box, s.bind, r.out);
    const std::string out = box.normalize(r.out);
    const std::string err = box.normalize(r.err);
    const int after = box.change_file_count();
    const bool report = s.skip == nullptr;

    bool ok = check_stream("standard output", with_count(s.out, before), out, report);
    // check_stream stands left of && so that standard error is compared and reported even when
    // standard output differed.
    ok = check_stream("standard error", with_count(s.err, before), err, report) && ok;
    if (r.status != s.status) {
      ok = false;
      if (report) ADD_FAILURE() << "exit status " << r.status << ", expected " << s.status;
    }
    const int added = after - before;
    // A compaction is judged by what remains, not by the difference: 25 files before and 0 after
    // passes, and so does 0 before and 0 after.
    const bool changes_ok = s.changes == kTidied ? after == 0 : added == s.changes;
    if (!changes_ok) {
      ok = false;
      if (report) {
        ADD_FAILURE() << "change files: " << added << " added, " << after << " now; expected "
                      << (s.changes == kTidied ? std::string("none left")
                                               : std::to_string(s.changes));
      }
    }
    if (untouched && box.home_snapshot() != snap) {
      ok = false;
      if (report) ADD_FAILURE() << "files under HOME changed";
    }
    std::vector<std::string> left = box.tmp_leftovers();
    if (!left.empty()) {
      ok = false;
      if (report) ADD_FAILURE() << "left in TMPDIR: " << left.front();
    }
    // A step marked `skip` doesn't stop the run, so later steps are still checked. If it passes, a
    // note is printed; if not, its reason is kept for the end.
    if (s.skip != nullptr) {
      if (ok) {
        std::printf("note: %s now passes; its known failure can be dropped: %s\n",
                    describe(i, s).c_str(), s.skip);
      } else {
        known.push_back(describe(i, s) + ": " + s.skip);
      }
    }
  }
  // Skipping waits until all steps have run. GTEST_SKIP returns from the helper, not from here, so
  // callers must test IsSkipped as E2E_STEPS does.
  if (!known.empty()) {
    std::string why = "known failures:";
    for (const auto& k : known) why += "\n  " + k;
    mark_skipped(why);
  }
  return last_out;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    // Widths need a full pass first, since a later row may widen a column already seen.
    for (size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], code_points(row[k]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t k = 0; k < widths.size(); ++k) {
      // Short rows are filled with blank cells. In a column 10 wide, "ID" gets one blank before it
      // and 10 - 2 + 1 = 9 after it.
      std::string cell = k < row.size() ? row[k] : "";
      out += " " + cell + std::string(widths[k] - code_points(cell) + 1, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Task::serialize and the generic task value show short ids.
std::string id_ref(char name) { return "\"ko-" + std::string(7, name) + "\""; }

std::string text_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + quoted(items[k]);
  return out + "]";
}

std::string id_array(const std::vector<char>& names) {
  std::string out = "[";
  for (size_t k = 0; k < names.size(); ++k) out += (k ? "," : "") + id_ref(names[k]);
  return out + "]";
}

}  // namespace

// The text has no blanks between members and is compared byte for byte, so the order of keys is
// part of the expectation. A parent of 0 prints null.
std::string task_json(const TaskJson& t) {
  return "{\"id\":" + id_ref(t.id) + ",\"title\":" + quoted(t.title) +
         ",\"description\":" + quoted(t.description) + ",\"type\":" + quoted(t.type) +
         ",\"priority\":" + quoted(t.priority) + ",\"status\":" + quoted(t.status) +
         ",\"effort\":" + quoted(t.effort) +
         ",\"parent\":" + (t.parent ? id_ref(t.parent) : "null") +
         ",\"created_at\":\"<TS>\",\"updated_at\":\"<TS>\",\"deleted_at\":" +
         (t.deleted ? "\"<TS>\"" : "null") + ",\"labels\":" + text_array(t.labels) +
         ",\"blockers\":" + id_array(t.blockers) + ",\"logs\":" + t.raw_logs + "}";
}

// `raw_logs` is ignored here, so one TaskJson can serve both forms.
std::string list_json(const TaskJson& t) {
  return "{\"blockers\":" + id_array(t.blockers) +
         ",\"created_at\":\"<TS>\",\"deleted_at\":" + (t.deleted ? "\"<TS>\"" : "null") +
         ",\"description\":" + quoted(t.description) + ",\"effort\":" + quoted(t.effort) +
         ",\"id\":" + id_ref(t.id) + ",\"labels\":" + text_array(t.labels) +
         ",\"parent\":" + (t.parent ? id_ref(t.parent) : "null") +
         ",\"priority\":" + quoted(t.priority) + ",\"status\":" + quoted(t.status) +
         ",\"title\":" + quoted(t.title) + ",\"type\":" + quoted(t.type) +
         ",\"updated_at\":\"<TS>\"}";
}

std::map<std::string, nlohmann::json> exported_tasks(Sandbox& box, const std::string& cwd) {
  std::map<std::string, nlohmann::json> tasks;
  RunResult r = box.run({"export"}, cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a bad line yields a discarded value; it's reported and the
    // remaining lines are still read.
    nlohmann::json task = nlohmann::json::parse(line, nullptr, false);
    if (task.is_discarded() || !task.contains("id")) {
      ADD_FAILURE() << "not an export line: " << line;
      continue;
    }
    std::string id = task["id"].get<std::string>();
    std::string name = box.normalize(id);
    // A bound id normalises to a form like "<B>", which is cut to the key "B".
    if (name.size() == 3 && name[0] == '<') name = name.substr(1, 1);
    tasks[name] = task;
  }
  return tasks;
}

std::string import_line(char name, const std::string& title, const std::string& extra) {
  char when[32];
  // The letter sets the minute: 'A' gives 10:00 and 'E' gives 10:04.
  std::snprintf(when, sizeof when, "2024-05-01T10:%02d:00Z", name - 'A');
  std::string line = std::string("{\"id\":\"<") + name + ">\",\"title\":" + quoted(title) +
                     ",\"created_at\":\"" + when + "\",\"updated_at\":\"" + when + "\"";
  if (!extra.empty()) line += "," + extra;
  return line + "}\n";
}

}  // namespace ko_e2e
