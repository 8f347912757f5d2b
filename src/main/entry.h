// The process entry: parse the command line, dispatch the command, report
// its error. Exit status 0 on success (and for help and version), 1 when
// the command returned an error, 2 for usage errors.
#ifndef KO_MAIN_ENTRY_H_
#define KO_MAIN_ENTRY_H_

#include <cstdio>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "src/cli/cli.h"
#include "src/cli/parser.h"
#include "src/error.h"
#include "src/output/palette.h"

namespace ko {

// Parses the words after the program path into the record, or into the
// help, version or usage-error exit the parse ends with. A record that
// cannot be converted is reported as a usage error of the whole program.
std::variant<Cli, ParseExit> parse_command_line(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const Palette& err_palette);

// The error report: "error: " and the outermost message, then one
// "caused by: " line per further cause, each element's own message once,
// in chain order, control characters and invalid bytes escaped
// (escape_control). The labels are wrapped in red and reset.
std::string format_error_report(const AppError& error, const Palette& p);

// Writes the report to `stream`, coloured only when that stream is a
// terminal and NO_COLOR is absent.
void write_error_report(std::FILE* stream, const AppError& error);

// Parses argv and dispatches. Ends the process itself for help, version
// and usage errors; otherwise returns the dispatcher's result unchanged.
AppResult<void> run_cli(int argc, char** argv);

// Runs `command`; running out of memory anywhere in it becomes the error
// "out of memory" instead of ending the process on an uncaught exception.
AppResult<void> run_guarded(const std::function<AppResult<void>()>& command);

// The process entry. Returns only on success; on failure writes the error
// report to standard error and ends the process with status 1.
void ko_main(int argc, char** argv);

}  // namespace ko

#endif  // KO_MAIN_ENTRY_H_
