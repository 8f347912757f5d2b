/*
 * Condenses the input key into prk with an HMAC keyed by the salt, then stretches prk into a chain
 * of blocks. Each block after the first also covers the one before it, so the blocks must be made
 * in order.
 */
#include "wormhole/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace wormhole {

Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, size_t length) {
  constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  // The block counter is a single byte, which allows 255 blocks or 8160 bytes; beyond that it
  // would wrap.
  if (length > 255 * kHashLen) {
    std::fputs("wormhole: hkdf output too long\n", stderr);
    std::abort();
  }
  // HMAC pads its key with zeros, so an empty salt is the same as 32 zeros.
  uint8_t prk[kHashLen];
  crypto_auth_hmacsha256_state st;
  static const uint8_t kNoSalt = 0;  // the key pointer must not be null
  crypto_auth_hmacsha256_init(&st, salt.empty() ? &kNoSalt : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);

  Bytes out;
  // Reserving up front avoids reallocation, which would leave copies of key bytes in freed memory.
  out.reserve(length);
  uint8_t block[kHashLen];
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block);
    // The last block may be cut: a length of 40 takes 32 bytes, then 8.
    size_t take = std::min(kHashLen, length - out.size());
    out.insert(out.end(), block, block + take);
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace wormhole
