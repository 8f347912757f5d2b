// `ko update ID`: changes some fields of one task, or, with no field given,
// lets the user rewrite its title and description in the editor.
//
// Output, one line on standard output:
//   text:  {green}updated{reset} <short id>
//   JSON:  the task after the change, read back (Task::serialize)
#ifndef KO_CMD_UPDATE_H_
#define KO_CMD_UPDATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/db/task_records.h"
#include "src/error.h"

namespace ko {

// A field counts as given whenever its flag was typed, even with "".
struct UpdateArgs {
  std::optional<std::string> status;  // not yet parsed
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Priority> priority;
  std::optional<Effort> effort;
};

inline constexpr const char* kNothingToUpdate =
    "nothing to update; provide at least one flag or run interactively to open an editor";

// The update of `task` (current state, for the editor's template) that the
// arguments ask for, stamped `timestamp`. Errors: "invalid status '{}'",
// kNothingToUpdate (no field and no editor allowed), the editor flow's.
AppResult<TaskUpdate> build_update(const Task& task, const UpdateArgs& args, std::string timestamp,
                                   CommandEnv& env);

// The whole command. Errors: those of opening and loading, of the
// reference, of build_update, of the store, "task not found".
AppResult<void> cmd_update(const ProjectOpener& open, std::string_view reference,
                           const UpdateArgs& args, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_UPDATE_H_
