// The editor flow of create and update: the user writes a task's title and
// description in their own text editor.
//
// Text handed to and read back from the editor:
//
//   <title line>          first line that is not blank
//   <description lines>   every later line, joined with "\n", trimmed
//   KO: <comment>         any line beginning exactly "KO: " is dropped
//
// The text lives in "ko-edit-<ULID>.md" in $TMPDIR (else /tmp), created
// exclusively with mode 0600 and removed once the editor has run, whatever
// the outcome. The editor is started directly from its words, never through
// a shell, with the file's path as its last argument.
#ifndef KO_EDITOR_EDITOR_H_
#define KO_EDITOR_EDITOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace ko {

// The result of an editing run. `title` is never empty; both fields are free
// of surrounding Unicode white space.
struct EditedText {
  std::string title;
  std::string description;
};

// The text that create opens: an empty title line, then comments.
extern const char kCreateEditorTemplate[];

// The text that update opens: the current title and description, then
// comments.
std::string update_editor_template(std::string_view title, std::string_view description);

// Whether create/update may open the editor when nothing was given on the
// command line: KO_FORCE_EDITOR is set to valid UTF-8 (even empty), or
// standard input is a terminal.
bool editor_allowed();

// The editor command: the first of KO_FORCE_EDITOR, VISUAL, EDITOR that is
// set to valid UTF-8 (an empty value counts), else "vi", split into words.
// Errors: "could not parse editor command "..": missing closing quote",
// "editor command is empty; set $VISUAL or $EDITOR to a valid command".
AppResult<std::vector<std::string>> resolve_editor_command();

// Title and description of the saved text. Lines end at "\n" (a "\r" before
// it is dropped). Error: "editor returned an empty message; task creation
// aborted" when no kept line holds anything but white space.
AppResult<EditedText> parse_editor_message(std::string_view text);

// The error for an editor that could not be started: "failed to launch
// editor "<program>": <reason>", `err` being the errno value.
AppError editor_failure_error(std::string_view program, int err);

// The whole run: writes `initial_text` to a fresh temporary file, starts the
// editor on it and waits (ignoring SIGINT/SIGQUIT meanwhile, as the editor
// owns the terminal), reads the file back, removes it and parses it.
// Errors: "failed to create temp file in '{}'", "failed to write temp file
// '{}'", "failed to read temp file '{}'", "failed to wait for the editor"
// (each over the operating system's error), those of
// resolve_editor_command and editor_failure_error, "editor exited with
// status <exit status: N | signal: N (SIGNAME)>", "stream did not contain
// valid UTF-8", and those of parse_editor_message.
AppResult<EditedText> edit_in_editor(std::string_view initial_text);

}  // namespace ko

#endif  // KO_EDITOR_EDITOR_H_
