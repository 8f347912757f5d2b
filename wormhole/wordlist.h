// The PGP word list, from which generated code passwords are drawn. Each byte
// value has an even word and an odd word; a password alternates between the
// lists (odd first), so a dropped or swapped word shows.
#ifndef WORMHOLE_WORDLIST_H_
#define WORMHOLE_WORDLIST_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace wormhole {

struct WordPair {
  std::string_view even;
  std::string_view odd;
};

// Word pair for byte value `b`, lowercase.
const WordPair& pgp_words(uint8_t b);

// `count` words joined by hyphens, word i from the odd list when i is even and
// from the even list when i is odd, each byte drawn from libsodium's random
// source. Requires count >= 1.
std::string choose_words(int count);

}  // namespace wormhole

#endif  // WORMHOLE_WORDLIST_H_
