/*
 * Passes the references to the status change code it shares with done, with closing turned off.
 */
#include "src/cmd/reopen.h"

#include "src/cmd/done.h"

namespace ko {

AppResult<void> cmd_reopen(const ProjectOpener& open, const std::vector<std::string>& references,
                           bool json, CommandEnv& env) {
  return status_change_detail::run(open, references, /*closing=*/false, json, env);
}

}  // namespace ko
