// Ulid: the 128-bit id that names every task, log entry, project and change
// file. The first 48 bits are the creation time in milliseconds since the Unix
// epoch, the other 80 bits are random, so ids sort by creation time.
//
// Text form, 26 characters of Crockford base32, most significant first:
//
//   TTTTTTTTTT RRRRRRRRRRRRRRRR
//   |          +- 16 chars: 80 random bits
//   +- 10 chars: 48-bit millisecond time (the first char carries 3 bits, 0-7)
//
// Alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (no I, L, O, U). The canonical
// text is upper case; parsing accepts either case.
#ifndef KO_DB_ULID_H_
#define KO_DB_ULID_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/error.h"

namespace ko {

inline constexpr std::size_t kUlidTextLength = 26;

struct Ulid {
  uint64_t hi = 0;  // time (48 bits) and the first 16 random bits
  uint64_t lo = 0;  // the last 64 random bits

  // Ids compare as unsigned 128-bit numbers, which is the byte order of their
  // canonical texts.
  friend auto operator<=>(const Ulid&, const Ulid&) = default;

  // Milliseconds since the Unix epoch at creation.
  uint64_t timestamp_ms() const { return hi >> 16; }
  // The low 64 bits: the device's peer id is taken from these.
  uint64_t low64() const { return lo; }

  // The canonical 26-character upper-case text.
  std::string to_string() const;
  // Writes the canonical text into out[0..26) (no terminator).
  void write_to(char* out) const;
};

// A fresh id. Ids made by one process come out strictly increasing, even
// within one millisecond (the random part of the previous id is incremented),
// so files written one after another by one command replay in that order.
// Thread-safe.
Ulid new_ulid();

// Builds an id from a millisecond time (low 48 bits kept) and 80 random bits
// given as their high 16 and low 64 bits.
Ulid make_ulid(uint64_t timestamp_ms, uint16_t random_hi, uint64_t random_lo);

// Reads a 26-character text in either case. Errors: "invalid length" for any
// other length, "invalid character" for a character outside the alphabet or
// a first character above '7' (more than 128 bits).
AppResult<Ulid> parse_ulid(std::string_view text);

// parse_ulid without an error value: none for every text it refuses. When
// `lower_case` is given it gets the text's lower-case letters, bit i for
// character i, which with the id spells the text again.
std::optional<Ulid> read_ulid(std::string_view text, uint32_t* lower_case = nullptr);

// True when `text` reads as a ULID; cheaper than parse_ulid for filters.
bool is_ulid(std::string_view text);
// True when `text` is a ULID in its canonical text form (upper case), so
// that parsing and printing it would give it back unchanged.
bool is_canonical_ulid(std::string_view text);

}  // namespace ko

#endif  // KO_DB_ULID_H_
