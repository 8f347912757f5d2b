// Splitting of a command line into words by the quoting rules of a POSIX
// shell, without any expansion: no variables, globs, tildes or command
// substitution. Used for the editor command taken from the environment, so
// that "code --wait" or "'/opt/My Editor/ed'" name a program and its
// arguments while nothing in the text is ever run by a shell.
#ifndef KO_EDITOR_SHELL_WORDS_H_
#define KO_EDITOR_SHELL_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace ko {

// The words of `text`:
// - blanks, tabs and newlines separate words;
// - inside '...' every character is literal;
// - inside "..." a backslash escapes only $ ` " \ and newline (an escaped
//   newline is removed); before any other character it stays in the word;
// - outside quotes a backslash makes the next character literal, and a
//   backslash-newline joins the lines; a backslash at the very end stays;
// - quotes may open and close inside a word ("a'b c'd" is one word "ab cd");
//   an empty quoted pair is an empty word;
// - a '#' that starts a word begins a comment running to the end of the line.
// Error: "missing closing quote" for a quote never closed.
AppResult<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace ko

#endif  // KO_EDITOR_SHELL_WORDS_H_
