// create and update through the editor, driven by a fake editor script:
// what the editor is given, what comes back, every failure, and that the
// temporary file never stays behind (checked after every step).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// Notes its arguments (one a line), the mode and the text of the file it
// is given (its last argument), then replaces the text by the file
// $KO_E2E_REPLY names, if any, and exits with ${KO_E2E_STATUS:-0}.
const char kFakeEditor[] = R"(#!/bin/sh
for last; do :; done
printf '%s\n' "$@" > "$KO_E2E_DIR/args"
stat -c %a "$last" > "$KO_E2E_DIR/mode"
cp "$last" "$KO_E2E_DIR/seen"
if [ -n "$KO_E2E_REPLY" ]; then cp "$KO_E2E_REPLY" "$last"; fi
exit "${KO_E2E_STATUS:-0}"
)";

// Starts with a newline, so the line meant for the title is blank and on top when the editor
// opens, and ends without one. The rest is all comment lines, which is why saving it unchanged
// counts as an empty message.
const char kCreateTemplate[] =
    "\nKO: Please provide the task title on the first line, and an optional\n"
    "KO: description below. Lines starting with 'KO: ' will be ignored.\n"
    "KO: An empty message aborts.";

// Lays the text out as title, blank line, description, blank line, comment lines. Reading it back
// drops the comment lines and the blank lines before them, so an unchanged save yields the same
// title and description.
std::string update_template(const std::string& title, const std::string& description) {
  return title + "\n\n" + description +
         "\n\nKO: Edit the title and description above. The first line is the\n"
         "KO: title; everything after the blank line is the description.\n"
         "KO: Lines starting with 'KO: ' will be ignored. Saving an empty\n"
         "KO: message aborts the update.";
}

// Expected from both commands, update included, whenever nothing but comment lines and blanks is
// left in the file.
const char kEmpty[] = "error: editor returned an empty message; task creation aborted\n";

// Each test gets a fresh sandbox. The script leaves its notes in editor/ and takes its answers
// from replies/, and the tests compare those notes with what ko printed and stored.
class EditorE2E : public testing::Test {
 protected:
  void SetUp() override {
    // The blank in the file name is deliberate: the command works only if ko honours the quotes or
    // the backslash around it.
    box_.write_file("bin/fake editor", kFakeEditor);
    ::chmod((box_.root() / "bin" / "fake editor").c_str(), 0755);
    // This file is there for its directory: the script's redirections can create files in editor/,
    // but not editor/ itself.
    box_.write_file("editor/.keep", "");
    box_.write_file("replies/none", "");
  }

  // The environment of a run whose editor answers with `reply` (none: saves
  // the text unchanged) and exits with `status`.
  std::vector<std::string> editor(const std::string& reply = "", int status = 0) {
    // The single quotes are for ko, which splits the value into words. $ROOT has to be filled in
    // before ko sees it, since ko expands nothing itself.
    std::vector<std::string> env = {"KO_FORCE_EDITOR='$ROOT/bin/fake editor'",
                                    "KO_E2E_DIR=$ROOT/editor",
                                    "KO_E2E_STATUS=" + std::to_string(status)};
    // With an empty reply KO_E2E_REPLY is left out, so the script skips its copy and the text
    // stays as ko wrote it. A reply of zero bytes can't be asked for this way.
    if (!reply.empty()) {
      // A step list calls editor() for all its steps before the first one runs, so each reply
      // needs a file of its own: the first goes to replies/1, the next to replies/2. With one
      // shared name, every step would get the last reply.
      box_.write_file("replies/" + std::to_string(++replies_), reply);
      env.push_back("KO_E2E_REPLY=$ROOT/replies/" + std::to_string(replies_));
    }
    return env;
  }

  // Gives the text as it was before the reply replaced it. The note outlives the run, so call
  // forget_seen() first when the point is that no editor ran.
  std::string seen() { return box_.read_file("editor/seen").value_or("<editor not run>"); }
  void forget_seen() { std::filesystem::remove(box_.root() / "editor" / "seen"); }

  Sandbox box_;
  int replies_ = 0;
};

TEST_F(EditorE2E, Create) {
  // The sizeof counts the closing NUL, hence the minus one: 70 + 67 + 28 bytes for the three lines
  // with their newlines.
  ASSERT_EQ(sizeof kCreateTemplate - 1, 165u);
  E2E_STEPS(box_, {{.args = {"project", "init", "demo"},
                    .err = "info: initialized project 'demo'\n",
                    .writes = true}});
  // Blank lines before the title and blanks around it go, as do the blank lines at the end; the
  // one inside the description stays. The step runs alone because the checks below read the notes
  // of the latest editor run.
  E2E_STEPS(box_, {{.args = {"create"},
                    .out = "created ko-AAAAAAA: My title\n",
                    .changes = 1,
                    .bind = 'A',
                    .env = editor("\n \n  My title  \n\nline one\n\nline two\n\n")}});
  EXPECT_EQ(seen(), kCreateTemplate);
  EXPECT_EQ(box_.read_file("editor/mode"), "600\n");
  // The file is the only argument when the command has none of its own.
  EXPECT_EQ(box_.normalize(box_.read_file("editor/args").value_or("")),
            "$ROOT/tmp/ko-edit-<ULID>.md\n");
  // Status 3 discards a reply that would have made a valid task. The last two steps reach the
  // empty message by different ways: the template saved as it was, and a comment line followed by
  // whitespace only.
  E2E_STEPS(
      box_,
      {
          {.args = {"show", "ko-AAAAAAA", "--json"},
           .out =
               task_json({.id = 'A', .title = "My title", .description = "line one\n\nline two"}) +
               "\n"},
          // Comment lines go, "KO:" without its blank stays; CRLF reads as LF.
          {.args = {"create"},
           .out = "created ko-BBBBBBB: KO:kept title\n",
           .changes = 1,
           .bind = 'B',
           .env = editor("KO: dropped\r\nKO:kept title\r\n\r\nthe text\r\n")},
          {.args = {"show", "ko-BBBBBBB", "--json"},
           .out =
               task_json({.id = 'B', .title = "KO:kept title", .description = "the text"}) + "\n"},
          {.args = {"create"},
           .err = "error: editor exited with status exit status: 3\n",
           .status = 1,
           .env = editor("a title\n", 3)},
          {.args = {"create"}, .err = kEmpty, .status = 1, .env = editor()},
          {.args = {"create"}, .err = kEmpty, .status = 1, .env = editor("KO: only\n \t\n")},
      });
  // With a title or a description given, no editor runs.
  forget_seen();
  // A description alone doesn't bring up the editor to ask for the title; it fails at once.
  E2E_STEPS(box_, {
                      {.args = {"create", "given"},
                       .out = "created ko-CCCCCCC: given\n",
                       .changes = 1,
                       .bind = 'C',
                       .env = editor("ignored\n")},
                      {.args = {"create", "--desc", "d"},
                       .err = "error: title required\n",
                       .status = 1,
                       .env = editor("ignored\n")},
                  });
  EXPECT_EQ(seen(), "<editor not run>");
}

TEST_F(EditorE2E, Update) {
  E2E_STEPS(
      box_,
      {
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"create", "old title", "--desc", "old text", "--json"},
           .out = task_json({.id = 'A', .title = "old title", .description = "old text"}) + "\n",
           .changes = 1,
           .bind = 'A'},
          {.args = {"update", "ko-AAAAAAA"},
           .out = "updated ko-AAAAAAA\n",
           .changes = 1,
           .env = editor("New title\n\nNew text\nsecond line\n")},
      });
  // The template holds the values stored before this update, not the ones the editor sent back.
  EXPECT_EQ(seen(), update_template("old title", "old text"));
  // Saved unchanged: the same title and description, still one change.
  E2E_STEPS(
      box_,
      {
          {.args = {"update", "aaaaaaa", "--json"},
           .out = task_json(
                      {.id = 'A', .title = "New title", .description = "New text\nsecond line"}) +
                  "\n",
           .changes = 1,
           .env = editor()},
      });
  // The second run is offered what the first one stored, with no comment line left in the
  // description.
  EXPECT_EQ(seen(), update_template("New title", "New text\nsecond line"));
  forget_seen();
  // The closing show proves that none of the failed updates touched the task, not even the one
  // whose editor wrote "x" before exiting with 1.
  E2E_STEPS(
      box_,
      {
          {.args = {"update", "ko-AAAAAAA"},
           .err = "error: editor exited with status exit status: 1\n",
           .status = 1,
           .env = editor("x\n", 1)},
          {.args = {"update", "ko-AAAAAAA"},
           .err = kEmpty,
           .status = 1,
           .env = editor("KO: Edit the title\n\n\n")},
          {.args = {"update", "ko-nothere"},
           .err = "error: task 'nothere' not found\n",
           .status = 1,
           .env = editor("x\n")},
          {.args = {"show", "ko-AAAAAAA", "--json"},
           .out = task_json(
                      {.id = 'A', .title = "New title", .description = "New text\nsecond line"}) +
                  "\n"},
      });
  // A flag given: no editor.
  forget_seen();
  // An empty value still counts as a flag given.
  E2E_STEPS(box_, {{.args = {"update", "ko-AAAAAAA", "--desc", ""},
                    .out = "updated ko-AAAAAAA\n",
                    .changes = 1,
                    .env = editor("ignored\n")}});
  EXPECT_EQ(seen(), "<editor not run>");
}

TEST_F(EditorE2E, EditorCommand) {
  // Written by hand because the step below sets its own environment instead of calling editor().
  // KO_E2E_STATUS is left out there too, so the script exits with 0.
  box_.write_file("replies/args", "from args\n");
  E2E_STEPS(box_, {
                      {.args = {"project", "init", "demo"},
                       .err = "info: initialized project 'demo'\n",
                       .writes = true},
                      // Split like a shell line, but nothing is expanded and no shell runs.
                      {.args = {"create"},
                       .out = "created ko-AAAAAAA: from args\n",
                       .changes = 1,
                       .bind = 'A',
                       .env = {"KO_FORCE_EDITOR='$ROOT/bin/fake editor' --wait \"$HOME\" a\\ b",
                               "KO_E2E_DIR=$ROOT/editor", "KO_E2E_REPLY=$ROOT/replies/args"}},
                  });
  // The quoted $HOME arrives as typed and the escaped blank keeps "a b" one argument. The file
  // comes after the command's own arguments, where the script looks for it.
  EXPECT_EQ(box_.normalize(box_.read_file("editor/args").value_or("")),
            "--wait\n$HOME\na b\n$ROOT/tmp/ko-edit-<ULID>.md\n");
  // A variable that is set but empty is an error, not a reason to try the next one, and "1" is
  // taken as a command name rather than a switch. In the last two steps VISUAL and EDITOR name a
  // script that exists, so it is the missing permission that stops them, not a bad command.
  E2E_STEPS(
      box_,
      {
          {.args = {"create"},
           .err = "error: editor command is empty; set $VISUAL or $EDITOR to a valid command\n",
           .status = 1,
           .env = {"KO_FORCE_EDITOR="}},
          {.args = {"create"},
           .err = "error: failed to launch editor \"1\": {*}\n",
           .status = 1,
           .env = {"KO_FORCE_EDITOR=1"}},
          {.args = {"update", "ko-AAAAAAA"},
           .err = "error: failed to launch editor \"$ROOT/missing\": {*}\n",
           .status = 1,
           .env = {"KO_FORCE_EDITOR=$ROOT/missing"}},
          {.args = {"create"},
           .err = "error: could not parse editor command \"\\\"unclosed\": missing closing quote\n",
           .status = 1,
           .env = {"KO_FORCE_EDITOR=\"unclosed"}},
          // KO_FORCE_EDITOR both allows and chooses the editor; VISUAL and
          // EDITOR come after it.
          {.args = {"create"},
           .err = "error: failed to launch editor \"first\": {*}\n",
           .status = 1,
           .env = {"KO_FORCE_EDITOR=first", "VISUAL=second", "EDITOR=third"}},
          // Without it, and with standard input not a terminal, no editor.
          {.args = {"create"},
           .err = "error: title required; provide it as a positional argument or run interactively "
                  "to open an editor\n",
           .status = 1,
           .env = {"VISUAL=$ROOT/bin/fake\\ editor", "EDITOR=$ROOT/bin/fake\\ editor"}},
          {.args = {"update", "ko-AAAAAAA"},
           .err =
               "error: nothing to update; provide at least one flag or run interactively to open "
               "an editor\n",
           .status = 1,
           .env = {"EDITOR=$ROOT/bin/fake\\ editor"}},
      });
}

}  // namespace
}  // namespace ko_e2e
