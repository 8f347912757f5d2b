// `ko log ID MESSAGE`: appends one entry to a task's work log. The message
// is stored as typed (no trimming; "" is accepted).
//
// Output, one line on standard output:
//   text:  logged to <short id>
//   JSON:  the new entry {"id","timestamp","message"} (TaskLog::serialize)
#ifndef KO_CMD_LOG_H_
#define KO_CMD_LOG_H_

#include <string_view>

#include "src/command_env.h"
#include "src/db/project_access.h"
#include "src/error.h"

namespace ko {

// Errors: those of opening and loading, of the reference, of the store.
AppResult<void> cmd_log(const ProjectOpener& open, std::string_view reference,
                        std::string_view message, bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_LOG_H_
