// Code: the one-time text two people exchange to meet, "<nameplate>-<password>".
// The nameplate is the decimal number of the mailbox slot on the server (public);
// the whole text is the SPAKE2 password (secret: shown only where the caller
// prints it, never logged).
#ifndef WORMHOLE_CODE_H_
#define WORMHOLE_CODE_H_

#include <string>
#include <string_view>

#include "wormhole/error.h"

namespace wormhole {

struct Code {
  std::string nameplate;  // decimal digits, not all zeros
  std::string password;   // non-empty; may hold further hyphens
};

// Parses a typed code: no whitespace, a nameplate of digits with a value of at
// least 1, a hyphen, a non-empty password. Fails with kInvalidCode.
Result<Code> parse_code(std::string_view text);

// The text form, nameplate-password.
std::string display_code(const Code& code);

}  // namespace wormhole

#endif  // WORMHOLE_CODE_H_
