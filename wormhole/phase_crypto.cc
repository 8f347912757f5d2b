/*
 * Derives a key for one side and phase, and seals or opens message bodies with it. The receiver
 * must derive with the sender's side and phase, or opening fails.
 */
#include "wormhole/phase_crypto.h"

#include <sodium.h>

#include <cstring>

#include "wormhole/hkdf.h"
#include "wormhole/sodium_init.h"

namespace wormhole {

PhaseKey derive_phase_key(const SessionKey& key, std::string_view side, std::string_view phase) {
  static constexpr std::string_view kPrefix = "wormhole:phase:";
  // Hashing gives side and phase a fixed 32 bytes each, 79 with the prefix. Side "ab" with phase
  // "c" therefore cannot run together into the same input as "a" with "bc".
  uint8_t purpose[kPrefix.size() + 64];
  std::memcpy(purpose, kPrefix.data(), kPrefix.size());
  crypto_hash_sha256(purpose + kPrefix.size(), reinterpret_cast<const uint8_t*>(side.data()),
                     side.size());
  crypto_hash_sha256(purpose + kPrefix.size() + 32, reinterpret_cast<const uint8_t*>(phase.data()),
                     phase.size());
  Bytes derived = hkdf_sha256(key, {}, purpose, 32);
  PhaseKey out;
  std::memcpy(out.data(), derived.data(), out.size());
  sodium_memzero(derived.data(), derived.size());
  return out;
}

Bytes seal(const PhaseKey& key, std::span<const uint8_t> plaintext) {
  ensure_sodium();
  // The layout is nonce, tag, ciphertext: 5 bytes of plaintext give 24 + 16 + 5 = 45.
  Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  uint8_t* nonce = out.data();
  // A nonce must not repeat under one key; 24 random bytes make that negligible without keeping a
  // counter.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plaintext.data(),
                        plaintext.size(), nonce, key.data());
  return out;
}

std::optional<Bytes> open_sealed(const PhaseKey& key, std::span<const uint8_t> sealed) {
  constexpr size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Without this check the subtraction below would wrap around. Exactly 40 bytes is allowed and
  // can open to an empty message.
  if (sealed.size() < kOverhead) return std::nullopt;
  Bytes out(sealed.size() - kOverhead);
  const uint8_t* nonce = sealed.data();
  if (crypto_secretbox_open_easy(out.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace wormhole
