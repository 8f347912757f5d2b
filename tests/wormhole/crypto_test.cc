// Known answers for the key derivation, SPAKE2 and the phase keys, and the
// sealing of message bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wormhole/hex.h"
#include "wormhole/hkdf.h"
#include "wormhole/phase_crypto.h"
#include "wormhole/spake2.h"

namespace wormhole {
namespace {

// Checks the cryptographic steps first against fixed expected values, compared as hex, and then
// against their own rules. Where randomness is fresh, the tests assert relations instead of bytes:
// keys that differ, messages that are refused, sealed bodies that open or stay shut. A
// Spake2Symmetric object is started before it is finished, and normally finishes with the other
// side's message. Inputs come from range_bytes, whose upper end is excluded, so range_bytes(0xf0,
// 0xfa) gives ten bytes.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// Copies the characters without a terminating zero, which would otherwise become part of the
// password or identity and change the keys.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hkdf, Rfc5869Sha256Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range_bytes(0, 13), range_bytes(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range_bytes(0, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The lengths exercise output beyond one 32-byte SHA-256 block: 42 bytes need two blocks and
    // 82 need three, each with the last one cut short.
    EXPECT_EQ(to_hex(hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.name;
  }
}

// From tests/wormhole/make_vectors.py: python3-spake2's SPAKE2_Symmetric with
// identity "ko.sync.v1", side A drawing the 64 bytes 00 01 .. 3f and side B
// 40 41 .. 7f as its randomness.
TEST(Spake2, MatchesReferenceForFixedRandomness) {
  struct Case {
    const char* password;
    const char* message_a;
    const char* message_b;
    const char* key;
  };
  const Case cases[] = {
      {"4-purple-sausages", "5316de5b04d94e269258bc5a09ec1ddf55687fe3251b651296a77ea7a8ff3c70fd",
       "53c7b30ffc912f6310e5591f60ef9b314736cbc63dd09e3d8836e6ac95923fe20d",
       "85af6426a41a6220dfd2bba52b64a9d6ccf69d3c1aafd7f0424b5abcbfbb2442"},
      {"7-aardvark-zulu", "5303835df8331aeb682316daf4aa640f781ac8daf6710400b7ab04de870a649a4d",
       "53070f2b712dde76812a571f453e411bd6a3bbc5679e4ef19a41a60899efdf9015",
       "f09b22cfe3a3a0c0db098c779e3afeed4b4fc0ecff729ca7ab4af0a5435576d1"},
  };
  const Bytes id = text_bytes("ko.sync.v1");
  const Bytes entropy_a = range_bytes(0, 64);
  const Bytes entropy_b = range_bytes(64, 128);
  for (const Case& c : cases) {
    const Bytes pw = text_bytes(c.password);
    Spake2Symmetric a(pw, id);
    Spake2Symmetric b(pw, id);
    // The span type demands exactly 64 bytes, which both ranges supply, and it just views the
    // vector without copying it.
    Spake2Message ma = a.start_with_entropy(std::span<const uint8_t, 64>(entropy_a.data(), 64));
    Spake2Message mb = b.start_with_entropy(std::span<const uint8_t, 64>(entropy_b.data(), 64));
    // Comparing the messages before the keys tells whether a mismatch arises in the start step or
    // in the finish step.
    EXPECT_EQ(to_hex(ma), c.message_a) << c.password;
    EXPECT_EQ(to_hex(mb), c.message_b) << c.password;
    Result<SessionKey> ka = a.finish(mb);
    Result<SessionKey> kb = b.finish(ma);
    ASSERT_TRUE(ka.ok() && kb.ok()) << c.password;
    // Holding both keys against one constant shows that the sides agree with each other as well as
    // with the reference.
    EXPECT_EQ(to_hex(*ka), c.key) << c.password;
    EXPECT_EQ(to_hex(*kb), c.key) << c.password;
  }
}

TEST(Spake2, DifferentPasswordsGiveDifferentKeys) {
  const Bytes id = text_bytes("ko.sync.v1");
  Spake2Symmetric a(text_bytes("4-purple-sausages"), id);
  Spake2Symmetric b(text_bytes("4-purple-sausagez"), id);
  Spake2Message ma = a.start();
  Spake2Message mb = b.start();
  Result<SessionKey> ka = a.finish(mb);
  Result<SessionKey> kb = b.finish(ma);
  // The passwords differ in their last letter, yet both calls to finish succeed. A mismatch shows
  // up in the keys and not as an error at this stage.
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_NE(to_hex(*ka), to_hex(*kb));
}

TEST(Spake2, RefusesBadMessages) {
  const Bytes id = text_bytes("ko.sync.v1");
  Spake2Symmetric peer(text_bytes("1-x"), id);
  const Spake2Message good = peer.start();
  Bytes short_msg(good.begin(), good.end() - 1);
  Bytes side_a(good.begin(), good.end());
  // Length and remaining bytes stay as they were, so a refusal can come from the side byte alone.
  side_a[0] = 'A';
  Bytes identity(33, 0);
  // The side byte and the length are valid here, which leaves the group element as the reason for
  // refusal. Its encoding is little-endian, so y = 1 puts the 1 right after the side byte.
  identity[0] = 'S';
  identity[1] = 1;  // the neutral element, y = 1
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"short", short_msg}, {"asymmetric side", side_a}, {"neutral element", identity}};
  for (const Case& c : cases) {
    // Each row gets a new object, so nothing left over from an earlier finish can affect the
    // result.
    Spake2Symmetric s(text_bytes("1-x"), id);
    (void)s.start();
    Result<SessionKey> k = s.finish(c.message);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().kind, ErrorKind::kProtocol) << c.name;
  }
  Spake2Symmetric s(text_bytes("1-x"), id);
  Spake2Message mine = s.start();
  // The message is well formed and fits the password and identity. It must be refused because it
  // is the object's own.
  Result<SessionKey> reflected = s.finish(mine);
  EXPECT_FALSE(reflected.ok()) << "reflection";
}

// From tests/wormhole/make_vectors.py: wormhole._key.derive_phase_key with the
// session key of 32 bytes 01 and side "abcdef0123".
TEST(PhaseCrypto, PhaseKeysMatchReference) {
  SessionKey key;
  key.fill(1);
  EXPECT_EQ(to_hex(derive_phase_key(key, "abcdef0123", "version")),
            "67c8e1d03b74d16c749e5edb834000ae7407a73655c03c0285891bfce75a085b");
  EXPECT_EQ(to_hex(derive_phase_key(key, "abcdef0123", "0")),
            "253ab735c8eb8e62fd59790dd497b4d4fd422909fd6adbeeba59ce3fcb26cb17");
}

TEST(PhaseCrypto, SealOpensOnlyWithItsKeyAndUntouched) {
  SessionKey session;
  session.fill(7);
  PhaseKey key = derive_phase_key(session, "side", "0");
  // Session and side are the same as for the first key, so the failed opening below also shows
  // that the phase name enters the derivation.
  PhaseKey other = derive_phase_key(session, "side", "1");
  for (const Bytes& plain : {Bytes{}, text_bytes("hello"), Bytes(100000, 0xab)}) {
    Bytes sealed = seal(key, plain);
    // Nonce and tag add 40 bytes whatever the length: an empty body seals to 40 bytes and "hello"
    // to 45.
    ASSERT_EQ(sealed.size(), plain.size() + 40);
    std::optional<Bytes> opened = open_sealed(key, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
    EXPECT_FALSE(open_sealed(other, sealed).has_value()) << "wrong key";
    Bytes tampered = sealed;
    // Flips one bit in the last byte, which exists even for an empty body because of the 40 added
    // bytes.
    tampered.back() ^= 0x80;
    EXPECT_FALSE(open_sealed(key, tampered).has_value()) << "tampered";
    // Sealing the same body again under the same key must give other bytes, as a new nonce is
    // used.
    EXPECT_NE(seal(key, plain), sealed) << "nonces repeat";
  }
  // One byte less than the 40 that even an empty body takes.
  EXPECT_FALSE(open_sealed(key, Bytes(39, 0)).has_value()) << "shorter than nonce and tag";
}

}  // namespace
}  // namespace wormhole
