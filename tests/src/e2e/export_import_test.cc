// ko export and ko import: the JSON lines, a round trip into a fresh
// project that exports the same bytes, the reader's defaults and edge
// cases, and the table of refused lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// A fragment without braces or outer commas, to be pasted in as the last members of a line. With
// both times present, a case about another member fails for that member and not for a missing
// time.
const std::string kTime =
    R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z")";

// One task line of `ko export`: members in byte order of their names.
struct ExportJson {
  // The letter a step binds to a task; the exported id is compared as "<A>" for 'A'.
  char id;
  std::string title;
  std::string description = "";
  std::string type = "task";
  std::string priority = "medium";
  std::string status = "open";
  std::string effort = "medium";
  // The letter of the parent task; 0 means none and is exported as null.
  char parent = 0;
  bool deleted = false;
  // Written out in the order given, so list them as the export does: a task created with "y,x" is
  // expected as x, y.
  std::vector<std::string> labels = {};
  std::vector<char> blockers = {};
  // In the order they were logged; their ids and times appear only as placeholders.
  std::vector<std::string> log_messages = {};
};

// Builds the expected text by hand, without blanks and with the members in fixed order, so that a
// change in the export's layout shows up and not just a change in its values. Ids and times, which
// differ from run to run, are written as placeholders.
std::string export_line(const ExportJson& t) {
  std::string s = "{\"blockers\":[";
  for (size_t k = 0; k < t.blockers.size(); ++k) {
    // The comma goes before every element but the first, so an empty list gives "[]" and {'C'}
    // gives ["<C>"]. The std::string at the front matters: with it the letter is appended as a
    // character, while adding a char to a bare literal would move a pointer.
    s += std::string(k ? "," : "") + "\"<" + t.blockers[k] + ">\"";
  }
  s += "],\"created_at\":\"<TS>\",\"deleted_at\":" + std::string(t.deleted ? "\"<TS>\"" : "null") +
       ",\"description\":" + quoted(t.description) + ",\"effort\":" + quoted(t.effort) +
       ",\"id\":\"<" + t.id + ">\",\"labels\":[";
  for (size_t k = 0; k < t.labels.size(); ++k) s += (k ? "," : "") + quoted(t.labels[k]);
  s += "],\"logs\":[";
  for (size_t k = 0; k < t.log_messages.size(); ++k) {
    // Log entries are not bound to letters, so their ids can be matched only as some ULID.
    s += std::string(k ? "," : "") + "{\"id\":\"<ULID>\",\"message\":" + quoted(t.log_messages[k]) +
         ",\"timestamp\":\"<TS>\"}";
  }
  // Both branches have to be std::string for the conditional to have one type, and the letter is
  // made a string of length one first.
  s += "],\"parent\":" +
       (t.parent ? "\"<" + std::string(1, t.parent) + ">\"" : std::string("null")) +
       ",\"priority\":" + quoted(t.priority) + ",\"status\":" + quoted(t.status) +
       ",\"title\":" + quoted(t.title) + ",\"type\":" + quoted(t.type) +
       ",\"updated_at\":\"<TS>\"}\n";
  return s;
}

TEST(ExportImportE2E, RoundTrip) {
  Sandbox box;
  // The four tasks are described as they stand after all the commands below, not as they are
  // created: this one gets its status and its logs later. The second message carries quotes and a
  // non-ASCII letter through the JSON both ways.
  const ExportJson a = {.id = 'A',
                        .title = "alpha",
                        .description = "d1\nd2",
                        .status = "in_progress",
                        .labels = {"x", "y"},
                        .log_messages = {"note one", "note \"two\" ü"}};
  // Its blocker C is exported on a later line, so the import must accept a blocker whose task it
  // hasn't read yet.
  const ExportJson b = {
      .id = 'B', .title = "beta", .priority = "high", .parent = 'A', .blockers = {'C'}};
  const ExportJson c = {
      .id = 'C', .title = "gamma", .type = "bug", .status = "closed", .effort = "low"};
  // Created open and then only removed: rm is expected to close the task as well as mark it
  // deleted, and the export still lists it.
  const ExportJson d = {.id = 'D', .title = "delta", .status = "closed", .deleted = true};
  // The lines are expected in the order the tasks are created.
  const std::string lines = export_line(a) + export_line(b) + export_line(c) + export_line(d);
  // The export before the first create must print nothing. The creates accept any output because
  // the export at the end checks their results, and --json is expected to make no difference to
  // it.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "src"},
           .err = "info: initialized project 'src'\n",
           .writes = true},
          {.args = {"export"}},
          {.args = {"create", "alpha", "--labels", "y,x", "--desc", "d1\nd2", "--json"},
           .out = "{*}",
           .changes = 1,
           .bind = 'A'},
          {.args = {"create", "beta", "--parent", "ko-AAAAAAA", "--priority", "high", "--json"},
           .out = "{*}",
           .changes = 1,
           .bind = 'B'},
          {.args = {"create", "gamma", "--type", "bug", "--effort", "low", "--json"},
           .out = "{*}",
           .changes = 1,
           .bind = 'C'},
          {.args = {"create", "delta", "--json"}, .out = "{*}", .changes = 1, .bind = 'D'},
          {.args = {"log", "ko-AAAAAAA", "note one"},
           .out = "logged to ko-AAAAAAA\n",
           .changes = 1},
          {.args = {"log", "ko-AAAAAAA", "note \"two\" ü"},
           .out = "logged to ko-AAAAAAA\n",
           .changes = 1},
          {.args = {"dep", "add", "ko-BBBBBBB", "ko-CCCCCCC"},
           .out = "ko-BBBBBBB blocked by ko-CCCCCCC\n",
           .changes = 1},
          {.args = {"done", "ko-CCCCCCC"}, .out = "closed ko-CCCCCCC\n", .changes = 1},
          {.args = {"rm", "ko-DDDDDDD"}, .out = "deleted ko-DDDDDDD\n", .changes = 1},
          {.args = {"update", "ko-AAAAAAA", "--status", "in_progress"},
           .out = "updated ko-AAAAAAA\n",
           .changes = 1},
          {.args = {"--json", "export"}, .out = lines},
          {.args = {"export"}, .out = lines},
      });
  // Taken outside the steps because the import needs the real ids and times, where the expected
  // lines have only placeholders.
  const std::string raw = box.run({"export"}).out;
  // Without this, two empty exports would compare equal at the end and the round trip would pass
  // without testing anything.
  ASSERT_FALSE(raw.empty());
  // The second project lives in another directory, so it starts with no tasks, and the import
  // makes one change for each of the four lines.
  E2E_STEPS(box, {
                     {.args = {"project", "init", "dst"},
                      .err = "info: initialized project 'dst'\n",
                      .writes = true,
                      .cwd = "copy"},
                     {.args = {"import", "-"}, .changes = 4, .cwd = "copy", .stdin_text = raw},
                     {.args = {"export"}, .out = lines, .cwd = "copy"},
                 });
  // Compares the bytes themselves: a changed id, time or log id would go unnoticed in the step
  // above, where placeholders stand for them.
  EXPECT_EQ(box.run({"export"}, "copy").out, raw);
}

// Puts the members ahead of the two times and adds the comma between, so pass at least one member
// and no trailing comma. For example, "id":"<M>" becomes
// {"id":"<M>","created_at":...,"updated_at":...} and a newline.
std::string line(const std::string& members) { return "{" + members + "," + kTime + "}\n"; }

TEST(ExportImportE2E, ReaderDefaultsAndMerges) {
  Sandbox box;
  box.full_id('M');
  box.full_id('N');
  // Placeholders in a file have to be expanded by hand, unlike those in a step's input. The empty
  // line between the two tasks holds only a CR LF and must be skipped, so importing the file makes
  // two changes.
  box.write_file("work/tasks.jsonl",
                 box.expand("{\"id\":\"<S>\",\"title\":\"crlf one\"," + kTime +
                            "}\r\n\r\n{\"id\":\"<T>\",\"title\":\"crlf two\"," + kTime + "}\r\n"));
  // The id of <M> in lower case; the step that uses it as parent and blocker expects 'M' back for
  // both.
  const std::string lower_m = "01je2e0000000000000mmmmmmm";
  // The steps build on one store, so their order matters. At the first stats M, N, Q, S and T are
  // open and P is in progress; R is deleted and not counted, hence 6. Importing R again without
  // deleted_at brings it back as closed, hence 7. Of the last two ids, "xyab" ends both, while the
  // longer "1xyab" ends only the first.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"import", "-"}, .stdin_text = ""},
          {.args = {"import", "-"}, .stdin_text = "\n   \n\t\r\n"},
          // Absent members take their defaults.
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("id":"<M>","title":"minimal")")},
          {.args = {"show", "ko-MMMMMMM", "--json"},
           .out = task_json({.id = 'M', .title = "minimal"}) + "\n"},
          // Ids are stored in canonical upper case, parents and blockers too.
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("id":"01je2e0000000000000nnnnnnn","title":"lower",)"
                              R"("parent":")" +
                              lower_m + R"(","blockers":[")" + lower_m + "\"]")},
          {.args = {"show", "ko-NNNNNNN", "--json"},
           .out =
               task_json({.id = 'N', .title = "lower", .parent = 'M', .blockers = {'M'}}) + "\n"},
          // Unknown members are ignored, an empty parent is none, null is allowed
          // for parent and deleted_at, a label given twice is stored once.
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("surplus":{"deep":[1,2,{"x":null}]},"id":"<P>","title":"p",)"
                              R"("parent":"","deleted_at":null,"labels":["b","a","b"],)"
                              R"("type":"chore","priority":"low","status":"in_progress",)"
                              R"("effort":"high","description":"text")")},
          {.args = {"show", "ko-PPPPPPP", "--json"},
           .out = task_json({.id = 'P',
                             .title = "p",
                             .description = "text",
                             .type = "chore",
                             .priority = "low",
                             .status = "in_progress",
                             .effort = "high",
                             .labels = {"a", "b"}}) +
                  "\n"},
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("id":"<Q>","title":"q","parent":null)")},
          {.args = {"import", "tasks.jsonl"}, .changes = 2},
          {.args = {"show", "ko-TTTTTTT", "--json"},
           .out = task_json({.id = 'T', .title = "crlf two"}) + "\n"},
          // A known id is updated in place: labels and blockers are added, a
          // missing deleted_at revives the task.
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("id":"<R>","title":"r","labels":["a"],"blockers":["<M>"],)"
                              R"("deleted_at":"2024-03-01T00:00:00Z")")},
          {.args = {"show", "ko-RRRRRRR", "--json"},
           .out =
               task_json(
                   {.id = 'R', .title = "r", .deleted = true, .labels = {"a"}, .blockers = {'M'}}) +
               "\n"},
          {.args = {"stats"}, .out = "{\"closed\":0,\"in_progress\":1,\"open\":5,\"total\":6}\n"},
          {.args = {"import", "-"},
           .changes = 1,
           .stdin_text = line(R"("id":"<R>","title":"r2","status":"closed","labels":["c"],)"
                              R"("blockers":["<N>"])")},
          {.args = {"show", "ko-RRRRRRR", "--json"},
           .out = task_json({.id = 'R',
                             .title = "r2",
                             .status = "closed",
                             .labels = {"a", "c"},
                             .blockers = {'M', 'N'}}) +
                  "\n"},
          {.args = {"stats"}, .out = "{\"closed\":1,\"in_progress\":1,\"open\":5,\"total\":7}\n"},
          // References ending alike are ambiguous.
          {.args = {"import", "-"},
           .changes = 2,
           .stdin_text = line(R"("id":"01JE2E0000000000000001XYAB","title":"amb one")") +
                         line(R"("id":"01JE2E0000000000000002XYAB","title":"amb two")")},
          {.args = {"show", "ko-xyab"},
           .err = "error: task reference 'xyab' is ambiguous\n",
           .status = 1},
          {.args = {"done", "XYAB"},
           .err = "error: task reference 'XYAB' is ambiguous\n",
           .status = 1},
          {.args = {"show", "1xyab"},
           .out = "# amb one [open]\n\nko-001XYAB · task · medium priority · medium effort\n"
                  "created <TS> · updated <TS>\n"},
      });
}

struct BadLine {
  // Passed on as the step's name, which tells the cases apart since they all run the same command.
  const char* name;
  std::string input;
  // The whole expected error; {*} stands for the parts the test leaves open.
  std::string err;
};

TEST(ExportImportE2E, RefusedLines) {
  Sandbox box;
  // Balanced, so the JSON is well formed and only its depth is wrong. It is used as the value of
  // an unknown member, which shows that ignored members are still held to the depth limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Most cases have a single fault, so the error can be tied to it. Two fix which fault is told
  // first: missing_id_first lacks the title and the times too, yet id is named, and
  // priority_checked_before_status has a bad status written ahead of the bad priority. The cases
  // that get as far as an id use <E>, or an id that isn't valid, so one lookup at the end can show
  // that nothing was stored.
  const std::vector<BadLine> cases = {
      {"missing_title", "{\"id\":\"<E>\"," + kTime + "}\n", "error: missing field `title`{*}\n"},
      {"missing_id_first", "{\"description\":\"x\"}\n", "error: missing field `id`{*}\n"},
      {"duplicate_key", line(R"("id":"<E>","title":"a","title":"b")"),
       "error: duplicate field `title`{*}\n"},
      {"bad_priority", line(R"("id":"<E>","title":"a","priority":"High")"),
       "error: invalid priority 'High'\n"},
      {"bad_status", line(R"("id":"<E>","title":"a","status":"done")"),
       "error: invalid status 'done'\n"},
      {"bad_effort", line(R"("id":"<E>","title":"a","effort":"huge")"),
       "error: invalid effort 'huge'\n"},
      {"priority_checked_before_status",
       line(R"("id":"<E>","title":"a","status":"done","priority":"urgent")"),
       "error: invalid priority 'urgent'\n"},
      {"null_priority", line(R"("id":"<E>","title":"a","priority":null)"),
       "error: {*}a string{*}\n"},
      {"null_title", line(R"("id":"<E>","title":null)"), "error: {*}a string{*}\n"},
      {"labels_not_a_list", line(R"("id":"<E>","title":"a","labels":"x")"),
       "error: {*}a sequence{*}\n"},
      {"log_without_message",
       line(R"("id":"<E>","title":"a","logs":[{"id":"<F>","timestamp":"t"}])"),
       "error: missing field `message`{*}\n"},
      {"not_an_object", "\"just text\"\n", "error: {*}struct ImportTask{*}\n"},
      {"trailing_characters", "{\"id\":\"<E>\",\"title\":\"a\"," + kTime + "} x\n",
       "error: trailing characters{*}\n"},
      {"not_json", "{not json\n", "error: {*}\n"},
      {"too_deep", line(R"("id":"<E>","title":"a","extra":)" + deep), "error: {*}\n"},
      {"bad_task_id", line(R"("id":"not-a-ulid","title":"a")"),
       "error: invalid task id 'not-a-ulid'\ncaused by: {*}\n"},
      {"bad_parent_id", line(R"("id":"<E>","title":"a","parent":"nope")"),
       "error: invalid task id 'nope'\ncaused by: {*}\n"},
      {"bad_blocker_id", line(R"("id":"<E>","title":"a","blockers":["bad"])"),
       "error: invalid blocker id 'bad'\n"},
      {"bad_log_id",
       line(R"("id":"<E>","title":"a","logs":[{"id":"bad","timestamp":"t","message":"m"}])"),
       "error: invalid log id 'bad'\n"},
      {"not_utf8", "{\"id\":\"<E>\",\"title\":\"\xff\"," + kTime + "}\n", "error: {*}\n"},
  };
  // All cases go into one list and one project, so a task left behind by any of them would still
  // be there for the checks at the end.
  std::vector<Step> steps = {{.args = {"project", "init", "demo"},
                              .err = "info: initialized project 'demo'\n",
                              .writes = true}};
  for (const BadLine& c : cases) {
    // No changes are set here: a refused line must leave the store as it was, even when it held a
    // complete task before the fault, as in trailing_characters.
    steps.push_back({.args = {"import", "-"},
                     .err = c.err,
                     .status = 1,
                     .stdin_text = c.input,
                     .name = c.name});
  }
  // The first bad line stops the import; lines before it stay imported.
  steps.push_back({.args = {"import", "-"},
                   .err = "error: {*}\n",
                   .status = 1,
                   .changes = 1,
                   .stdin_text = line(R"("id":"<F>","title":"first")") + "{\"id\":\n" +
                                 line(R"("id":"<G>","title":"third")")});
  // The command failed with status 1, yet the task of its first line is there.
  steps.push_back({.args = {"show", "ko-FFFFFFF", "--json"},
                   .out = task_json({.id = 'F', .title = "first"}) + "\n"});
  // Its line was valid but came after the bad one, so it was never stored.
  steps.push_back(
      {.args = {"show", "ko-GGGGGGG"}, .err = "error: task 'GGGGGGG' not found\n", .status = 1});
  // Covers all the refused cases above at once.
  steps.push_back(
      {.args = {"show", "ko-EEEEEEE"}, .err = "error: task 'EEEEEEE' not found\n", .status = 1});
  steps.push_back({.args = {"import", "missing.jsonl"}, .err = "error: {*}\n", .status = 1});
  // The steps run in list order, which the lookups need: they are only meaningful once the imports
  // have run.
  E2E_STEPS(box, steps);
}

// An import of many tasks leaves the project as `tidy` would (its change
// files folded into the snapshot), so later commands open it as fast; a
// smaller one keeps its change files.
TEST(ExportImportE2E, LargeImportIsFolded) {
  // Makes `count` task lines numbered from `from`. Ids depend only on the number, so the ranges 0
  // to 254 and 255 to 510 share none and the second import adds tasks rather than updating the
  // first ones.
  auto lines = [](int from, int count) {
    // The 32 digits of ULID's base 32, which leaves out I, L, O and U; each stands for five bits.
    const char* digits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out;
    for (int i = from; i < from + count; ++i) {
      std::string id = "01JBENCH0000000000000";
      // Five digits, highest first, complete the 21 characters above to the 26 of a ULID. For i =
      // 255 the last two shifts give 7 and 31, so the id ends in 0007Z; for 510 they give 15 and
      // 30, so it ends in 000FY.
      for (int shift = 20; shift >= 0; shift -= 5) id += digits[(i >> shift) & 31];
      out += R"({"id":")" + id + R"(","title":"t)" + std::to_string(i) + "\"," + kTime + "}\n";
    }
    return out;
  };
  Sandbox box;
  // The two sizes lie on either side of the limit: 255 tasks leave 255 changes, while 256 more are
  // expected to end in the tidied state. The export comes last because its output is what gets
  // counted below.
  std::string exported =
      run_steps(box, {
                         {.args = {"project", "init", "demo"}, .err = kInit, .writes = true},
                         {.args = {"import", "-"}, .changes = 255, .stdin_text = lines(0, 255)},
                         {.args = {"import", "-"},
                          .changes = kTidied,
                          .writes = true,
                          .stdin_text = lines(255, 256)},
                         {.args = {"export"}, .out = "{*}"},
                     });
  // 255 + 256 lines, each with one newline: folding lost no task, whether it came from the
  // snapshot's import or from the change files before it.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 511);
}

}  // namespace
}  // namespace ko_e2e
