// The command-line parser: matches the words of a command line against a
// Command tree and yields ArgMatches, or ends the run with help, the
// version line or a usage error.
//
// Rules beyond the tree itself:
// - Subcommand words and long option names match exactly and in full.
// - Global arguments are accepted at every depth below their command.
// - A text option takes one value, as the next word or joined ("--desc=x",
//   "-dx"); the next word is not taken when it looks like an option.
// - A flag takes no value: "--fix=yes" is refused.
// - A word starting with "-" is an option unless it is "-" alone or comes
//   after a lone "--"; so "-1" is refused as a positional.
// - "help [WORDS...]" on a command with subcommands, "-h" and "--help"
//   print help on stdout (status 0); "-V"/"--version" the version line.
// - A command with help_if_empty given no argument at all prints its help
//   on stderr with status 2; every other error prints the message and a
//   usage line on stderr, status 2.
#ifndef KO_CLI_PARSER_H_
#define KO_CLI_PARSER_H_

#include <string>
#include <variant>
#include <vector>

#include "src/cli/arg_matches.h"
#include "src/cli/command.h"
#include "src/output/palette.h"

namespace ko {

// How a parse ends the run instead of yielding matches.
struct ParseExit {
  int status = 0;   // 0 for help and version, 2 for usage errors
  std::string out;  // text for standard output
  std::string err;  // text for standard error
};

// Parses `args` (the words after the program path) against `root`.
// `program` is the name shown in usage lines; `err_palette` styles the
// "error:" label of usage errors.
std::variant<ArgMatches, ParseExit> parse_args(const Command& root, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const Palette& err_palette);

// A usage error rendered against the usage line of `root` as a whole.
ParseExit usage_error(const Command& root, const std::string& program, const ParseError& error,
                      const Palette& err_palette);

}  // namespace ko

#endif  // KO_CLI_PARSER_H_
