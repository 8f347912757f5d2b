#include "src/cmd/sync.h"

namespace ko {

AppResult<void> cmd_sync(const CliCommand::Sync& args, bool json, CommandEnv& env) {
  (void)args;
  (void)json;
  (void)env;
  return AppError("command 'sync' is not available in this build");
}

}  // namespace ko
