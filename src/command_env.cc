#include "src/command_env.h"

#include <cstdio>

#include "src/db/task.h"
#include "src/db/timestamp.h"

namespace ko {

CommandEnv process_env() {
  CommandEnv env;
  env.out_colour = stdout_colour_enabled();
  env.out_palette = env.out_colour ? &colour_palette() : &plain_palette();
  env.err_palette = stderr_colour_enabled() ? &colour_palette() : &plain_palette();
  env.now = now_timestamp;
  env.fresh_id = new_id;
  env.editor_allowed = ko::editor_allowed;
  env.edit = edit_in_editor;
  return env;
}

void flush_output(CommandEnv& env) {
  // Standard error first: a command's warnings come before its result (rm
  // warns about unblocked tasks, then lists what it deleted).
  if (!env.err.empty()) {
    std::fwrite(env.err.data(), 1, env.err.size(), stderr);
    env.err.clear();
  }
  if (!env.out.empty()) {
    std::fwrite(env.out.data(), 1, env.out.size(), stdout);
    std::fflush(stdout);
    env.out.clear();
  }
}

}  // namespace ko
