// `ko reopen ID...`: sets each task back to open; the twin of `done`
// (done.h), printing "reopened" and the status "open".
#ifndef KO_CMD_REOPEN_H_
#define KO_CMD_REOPEN_H_

#include <string>
#include <vector>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/error.h"

namespace ko {

// Errors: those of opening and loading, of each reference, of the store.
AppResult<void> cmd_reopen(const ProjectOpener& open, const std::vector<std::string>& references,
                           bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_REOPEN_H_
