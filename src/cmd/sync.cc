#include "src/cmd/sync.h"

#include <filesystem>
#include <system_error>

#include "src/db/fs_error.h"
#include "src/sync/sync_exchange.h"
#include "wormhole/runtime.h"

namespace ko {

AppResult<void> cmd_sync(const CliCommand::Sync& args, bool json, CommandEnv& env) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return os_error(ec).context("failed to read the current directory");

  // Worker threads, one per processor, for the wormhole client's network
  // work; the exchange itself runs here.
  auto runtime = wormhole::Runtime::start(0);
  if (!runtime.ok()) {
    return AppError(runtime.error().message).context("failed to create async runtime");
  }
  AppResult<void> result = sync_exchange(**runtime, cwd, args.code, json, env);
  flush_output(env);
  return result;
}

}  // namespace ko
