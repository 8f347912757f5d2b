// `ko tidy`: folds the selected project's change files into its base
// snapshot (ProjectStore::compact) and says so on standard error:
//
//   info: compacting deltas into snapshot...
//   info: removed N delta file(s)
//
// The first line is written out before the work starts, so it stays when
// the compaction fails after it.
#ifndef KO_CMD_TIDY_H_
#define KO_CMD_TIDY_H_

#include <filesystem>

#include "src/command_env.h"
#include "src/error.h"

namespace ko {

// Errors: those of opening the project for writing and of the compaction.
AppResult<void> cmd_tidy(const std::filesystem::path& cwd, CommandEnv& env);

}  // namespace ko

#endif  // KO_CMD_TIDY_H_
