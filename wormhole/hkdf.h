// HKDF with HMAC-SHA256 (extract then expand), the key derivation behind the
// SPAKE2 password scalar, the group constants and every phase key.
#ifndef WORMHOLE_HKDF_H_
#define WORMHOLE_HKDF_H_

#include <cstdint>
#include <span>

#include "wormhole/hex.h"

namespace wormhole {

// Derives `length` bytes from `ikm`. An empty `salt` stands for 32 zero bytes.
// Requires length <= 255 * 32.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, size_t length);

}  // namespace wormhole

#endif  // WORMHOLE_HKDF_H_
