// libsodium must be initialised once before its random source is used.
#ifndef WORMHOLE_SODIUM_INIT_H_
#define WORMHOLE_SODIUM_INIT_H_

namespace wormhole {

// Initialises libsodium (idempotent, thread-safe); a failure is a fatal stop,
// since no secret could be drawn safely.
void ensure_sodium();

}  // namespace wormhole

#endif  // WORMHOLE_SODIUM_INIT_H_
