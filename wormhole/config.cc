/*
 * Reads the environment on each call; a variable that is set but empty yields an empty URL, not
 * the default.
 */
#include "wormhole/config.h"

#include <cstdlib>

namespace wormhole {

std::string rendezvous_url() {
  const char* env = std::getenv(kRendezvousUrlEnv);
  if (env != nullptr) return env;
  return std::string(kDefaultRendezvousUrl);
}

}  // namespace wormhole
