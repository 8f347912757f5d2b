/*
 * Exports the chosen project through the environment, replacing any inherited value, then returns
 * an error that names the command.
 */
#include "src/dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace ko {

AppResult<void> dispatch_command(const Cli& cli) {
  if (cli.project) {
    if (setenv("KO_PROJECT", cli.project->c_str(), 1) != 0) {
      std::fputs("cannot set KO_PROJECT\n", stderr);
      std::abort();
    }
  }
  return AppError("command '" + cli.command.words() + "' is not available in this build");
}

}  // namespace ko
