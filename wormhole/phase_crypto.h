// Phase keys and sealed message bodies. Every message between the two sides
// is sealed with a key of its own, bound to the sender's side and the phase:
//
//   phase key := HKDF-SHA256(session key, no salt,
//                            "wormhole:phase:" || SHA256(side) || SHA256(phase), 32)
//   body      := nonce (24 random bytes) || XSalsa20-Poly1305 secretbox (16-byte tag || ciphertext)
#ifndef WORMHOLE_PHASE_CRYPTO_H_
#define WORMHOLE_PHASE_CRYPTO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wormhole/hex.h"
#include "wormhole/spake2.h"

namespace wormhole {

using PhaseKey = std::array<uint8_t, 32>;

PhaseKey derive_phase_key(const SessionKey& key, std::string_view side, std::string_view phase);

// Seals `plaintext` under `key` with a fresh random nonce.
Bytes seal(const PhaseKey& key, std::span<const uint8_t> plaintext);

// Opens a sealed body; nothing when it is too short or fails authentication.
std::optional<Bytes> open_sealed(const PhaseKey& key, std::span<const uint8_t> sealed);

}  // namespace wormhole

#endif  // WORMHOLE_PHASE_CRYPTO_H_
