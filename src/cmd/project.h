// `ko project init|bind|unbind|delete|list`: the projects of the data
// directory and the binding of working directories to them. The store does
// the work; this command picks the operation and prints the outcome.
//
// Output (standard-output palette for "bound", standard-error palette for
// "info:"):
//   init    stderr {blue}info:{reset} initialized project '<name>'
//   bind    stdout {green}bound{reset} <cwd> -> <name>
//   unbind  stderr {blue}info:{reset} unbound <cwd>
//   delete  stderr {blue}info:{reset} deleted project '<name>'
//   list    stdout one name a line, ascending
// With --json, one line on standard output instead, keys ascending:
//   init, bind  {"bound_path":<cwd>,"project":<name>,"success":true}
//   unbind      {"success":true}
//   delete      {"project":<name>,"success":true}
//   list        ["<name>",...]
#ifndef KO_CMD_PROJECT_H_
#define KO_CMD_PROJECT_H_

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/cli/cli.h"
#include "src/command_env.h"
#include "src/error.h"

namespace ko {

// The store operations of the subcommands, each passing its errors on.
struct ProjectOps {
  std::function<AppResult<std::filesystem::path>()> current_dir;
  std::function<AppResult<void>(const std::filesystem::path& cwd, std::string_view name)> init;
  std::function<AppResult<void>(const std::filesystem::path& cwd, std::string_view name)> bind;
  std::function<AppResult<void>(const std::filesystem::path& cwd)> unbind;
  std::function<AppResult<void>(std::string_view name)> remove;
  std::function<AppResult<std::vector<std::string>>()> list;  // names, ascending
};

// The operations of the task store (src/db/bindings.h and
// init_project_and_bind) and the current directory of the process.
ProjectOps store_project_ops();

// Reads the current directory first (its error ends the command), then runs
// the subcommand. Errors: the operations' own; for the JSON of init and
// bind, "path contains invalid UTF-8 characters" after the operation.
AppResult<void> cmd_project(const ProjectCommand& command, bool json, const ProjectOps& ops,
                            CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_PROJECT_H_
