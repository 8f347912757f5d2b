/*
 * Turns a password and an identity into a 32-byte session key by exchanging one message with the
 * peer. The constructor derives the password scalar and both hashes, start() draws the secret
 * scalar and keeps the blinded point it sends, and finish() removes the peer's blinding and hashes
 * the result. finish() depends on the scalar and point left by start(), so the order is fixed.
 */
#include "wormhole/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wormhole/hkdf.h"
#include "wormhole/sodium_init.h"

namespace wormhole {
namespace {

// The element for the seed "symmetric": HKDF-SHA256(seed, info "SPAKE2
// arbitrary element") to 48 bytes, read big-endian mod 2^255-19 as y, the
// first y upward that lies on the curve (even x), times the cofactor 8. It was
// computed once with python3-spake2 (ParamsEd25519.S.to_bytes()), since
// libsodium offers no square root to find the point from y.
constexpr uint8_t kSymmetricElement[32] = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// Leads each outgoing message, and finish() rejects any other value.
constexpr uint8_t kSideSymmetric = 'S';

// A big-endian number of up to 64 bytes, reduced mod the group order.
std::array<uint8_t, 32> reduce_big_endian(std::span<const uint8_t> be) {
  uint8_t le[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  // libsodium reads scalars little-endian, so the bytes are reversed; a 48-byte input fills le[0]
  // to le[47] and the rest stays zero. Inputs must not exceed 64 bytes, the size of `le`.
  for (size_t i = 0; i < be.size(); ++i) le[i] = be[be.size() - 1 - i];
  std::array<uint8_t, 32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), le);
  sodium_memzero(le, sizeof le);
  return out;
}

void sha256(std::span<const uint8_t> in, uint8_t* out) {
  crypto_hash_sha256(out, in.data(), in.size());
}

Error bad_message(const char* why) {
  return make_error(ErrorKind::kProtocol, std::string("bad key exchange message: ") + why);
}

}  // namespace

Spake2Symmetric::Spake2Symmetric(std::span<const uint8_t> password,
                                 std::span<const uint8_t> identity) {
  ensure_sodium();
  static constexpr uint8_t kInfo[] = {'S', 'P', 'A', 'K', 'E', '2', ' ', 'p', 'w'};
  // 16 bytes more than a scalar needs, so that reducing mod the group order, about 2^252, leaves
  // only a negligible bias.
  Bytes oversized = hkdf_sha256(password, {}, kInfo, 32 + 16);
  pw_scalar_ = reduce_big_endian(oversized);
  sodium_memzero(oversized.data(), oversized.size());
  sha256(password, password_hash_.data());
  sha256(identity, identity_hash_.data());
  xy_scalar_.fill(0);
  outbound_.fill(0);
}

Spake2Symmetric::~Spake2Symmetric() {
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  sodium_memzero(xy_scalar_.data(), xy_scalar_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

// The entropy determines the secret scalar, so it is wiped once the message is built.
Spake2Message Spake2Symmetric::start() {
  uint8_t entropy[64];
  randombytes_buf(entropy, sizeof entropy);
  Spake2Message m = start_with_entropy(std::span<const uint8_t, 64>(entropy, 64));
  sodium_memzero(entropy, sizeof entropy);
  return m;
}

Spake2Message Spake2Symmetric::start_with_entropy(std::span<const uint8_t, 64> entropy) {
  xy_scalar_ = reduce_big_endian(entropy);
  return start_with_scalar();
}

Spake2Message Spake2Symmetric::start_with_scalar() {
  uint8_t x_point[32];
  uint8_t blind[32];
  // Both fail only for a zero scalar, which a hash or 512 random bits reduced
  // mod the group order give with probability 2^-252.
  if (crypto_scalarmult_ed25519_base_noclamp(x_point, xy_scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind, pw_scalar_.data(), kSymmetricElement) != 0) {
    std::fputs("wormhole: zero SPAKE2 scalar\n", stderr);
    std::abort();
  }
  // Adding the password multiple of the fixed element blinds our point. The sum is kept because
  // finish() compares it with the peer's and hashes it.
  crypto_core_ed25519_add(outbound_.data(), x_point, blind);
  Spake2Message m;
  m[0] = kSideSymmetric;
  std::memcpy(m.data() + 1, outbound_.data(), 32);
  return m;
}

Result<SessionKey> Spake2Symmetric::finish(std::span<const uint8_t> inbound) {
  if (inbound.size() != kSpake2MessageSize) return bad_message("wrong size");
  if (inbound[0] != kSideSymmetric) return bad_message("not a symmetric message");
  const uint8_t* y_star = inbound.data() + 1;
  // Checked before any arithmetic; libsodium also refuses points of small order or outside the
  // main subgroup here.
  if (!crypto_core_ed25519_is_valid_point(y_star)) return bad_message("not a group element");
  if (std::memcmp(y_star, outbound_.data(), 32) == 0)
    return bad_message("our own message reflected");

  uint8_t neg_pw[32];
  uint8_t unblind[32];
  uint8_t y_point[32];
  uint8_t k[32];
  crypto_core_ed25519_scalar_negate(neg_pw, pw_scalar_.data());
  // Adding (-pw)*S cancels the peer's pw*S, leaving its plain point only if both passwords match.
  // A different password usually causes no error here; it gives a different key, which the caller
  // has to detect.
  if (crypto_scalarmult_ed25519_noclamp(unblind, neg_pw, kSymmetricElement) != 0 ||
      crypto_core_ed25519_add(y_point, y_star, unblind) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k, xy_scalar_.data(), y_point) != 0) {
    return bad_message("degenerate point");
  }

  const uint8_t* first = outbound_.data();
  const uint8_t* second = y_star;
  // Each side sees the two points in swapped roles, so they are ordered by byte value. If ours
  // begins with 0x20 and theirs with 0x9f, both sides hash ours first.
  if (std::memcmp(first, second, 32) > 0) std::swap(first, second);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, password_hash_.data(), 32);
  crypto_hash_sha256_update(&st, identity_hash_.data(), 32);
  crypto_hash_sha256_update(&st, first, 32);
  crypto_hash_sha256_update(&st, second, 32);
  crypto_hash_sha256_update(&st, k, 32);
  SessionKey key;
  crypto_hash_sha256_final(&st, key.data());
  sodium_memzero(k, sizeof k);
  sodium_memzero(y_point, sizeof y_point);
  sodium_memzero(neg_pw, sizeof neg_pw);
  sodium_memzero(&st, sizeof st);
  return key;
}

}  // namespace wormhole
