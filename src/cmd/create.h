// `ko create` (alias `add`): adds one task.
//
// Output, one line on standard output:
//   text:  {green}created{reset} <short id>: <title>
//   JSON:  the created task as read back from the project (Task::serialize)
#ifndef KO_CMD_CREATE_H_
#define KO_CMD_CREATE_H_

#include <optional>
#include <string>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/db/task_records.h"
#include "src/error.h"

namespace ko {

struct CreateArgs {
  std::optional<std::string> title;
  std::optional<std::string> description;  // --desc
  std::optional<std::string> parent;       // a task reference, resolved before use
  std::optional<std::string> labels;       // --labels as typed, split by the store
  std::string task_type = "task";
  Priority priority = Priority::Medium;
  Effort effort = Effort::Medium;
};

inline constexpr const char* kTitleRequiredNoEditor =
    "title required; provide it as a positional argument or run interactively to open an editor";

// The title and description a create run stores: from the arguments, or,
// with neither given and the editor allowed, from the editor. Touches no
// project. Errors: kTitleRequiredNoEditor, "title required" (a description
// without a title), the editor flow's errors.
AppResult<EditedText> creation_text(const CreateArgs& args, CommandEnv& env);

// The whole command: creation_text, the time, the project, a fresh id, the
// parent resolved among live tasks, one create_task. Errors: those of
// creation_text, of opening, of the parent reference, of the store, and
// "failed to reload created task".
AppResult<void> cmd_create(const ProjectOpener& open, const CreateArgs& args, bool json,
                           CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_CREATE_H_
