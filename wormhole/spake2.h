// Spake2Symmetric: one side of the symmetric SPAKE2 key agreement over the
// Ed25519 group, as Magic Wormhole peers run it (password = the whole code,
// identity = the app id). Both sides send the same kind of message:
//
//   message := 'S' (1 byte) || point X* (32 bytes, Ed25519 encoding)
//   X* = x*B + pw*S          x: random scalar, pw: scalar of the password
//   K  = x*(Y* - pw*S)       Y*: the peer's point
//   key = SHA256(SHA256(password) || SHA256(identity) || min(X*,Y*) || max(X*,Y*) || K)
//
// pw is HKDF-SHA256(password, info "SPAKE2 pw") to 48 bytes, read big-endian,
// reduced mod the group order; S is the group element derived from the seed
// "symmetric". One instance serves one exchange: start once, finish once.
#ifndef WORMHOLE_SPAKE2_H_
#define WORMHOLE_SPAKE2_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "wormhole/error.h"

namespace wormhole {

inline constexpr size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<uint8_t, kSpake2MessageSize>;
using SessionKey = std::array<uint8_t, 32>;

class Spake2Symmetric {
 public:
  Spake2Symmetric(std::span<const uint8_t> password, std::span<const uint8_t> identity);
  ~Spake2Symmetric();
  Spake2Symmetric(const Spake2Symmetric&) = delete;
  Spake2Symmetric& operator=(const Spake2Symmetric&) = delete;

  // Draws the secret scalar from libsodium's random source; returns our message.
  Spake2Message start();
  // The same with the scalar taken from 64 bytes read big-endian mod the group
  // order: the fixed-randomness form that known-answer tests use.
  Spake2Message start_with_entropy(std::span<const uint8_t, 64> entropy);

  // Computes the shared key from the peer's message. Requires start().
  // Fails on a message of the wrong size or side byte, a point outside the
  // group, or our own message reflected back.
  Result<SessionKey> finish(std::span<const uint8_t> inbound);

 private:
  Spake2Message start_with_scalar();

  std::array<uint8_t, 32> password_hash_;  // SHA256(password)
  std::array<uint8_t, 32> identity_hash_;  // SHA256(identity)
  std::array<uint8_t, 32> pw_scalar_;
  std::array<uint8_t, 32> xy_scalar_;  // our secret
  std::array<uint8_t, 32> outbound_;   // X*, without the side byte
};

}  // namespace wormhole

#endif  // WORMHOLE_SPAKE2_H_
