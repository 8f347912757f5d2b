/*
 * Initialises libsodium, taking 0 (done now) and 1 (done before) as success.
 */
#include "wormhole/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace wormhole {

void ensure_sodium() {
  if (sodium_init() < 0) {
    std::fputs("wormhole: libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

}  // namespace wormhole
