#include "src/command_env.h"

#include <cstdio>

namespace ko {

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
