/*
 * Splits a typed code at its first hyphen and joins the parts again for display. Both parts stay
 * text, so "007-a-b" becomes "007" and "a-b" and is displayed exactly as typed.
 */
#include "wormhole/code.h"

namespace wormhole {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Error invalid(const char* why) { return make_error(ErrorKind::kInvalidCode, why); }

}  // namespace

Result<Code> parse_code(std::string_view text) {
  // The whole text is scanned first, so a leading or trailing blank is an error and is not
  // trimmed.
  for (char c : text) {
    if (is_space(c)) return invalid("code contains whitespace");
  }
  size_t hyphen = text.find('-');
  if (hyphen == std::string_view::npos) {
    return invalid("code has no hyphen between nameplate and password");
  }
  std::string_view nameplate = text.substr(0, hyphen);
  std::string_view password = text.substr(hyphen + 1);
  if (nameplate.empty()) return invalid("code has no nameplate before the hyphen");
  // The number is never computed, so a long nameplate cannot overflow: "000" is refused, "010"
  // passes.
  bool all_zero = true;
  for (char c : nameplate) {
    if (c < '0' || c > '9') return invalid("nameplate must be a decimal number");
    all_zero = all_zero && c == '0';
  }
  if (all_zero) return invalid("nameplate must be at least 1");
  if (password.empty()) return invalid("code has no password after the hyphen");
  return Code{std::string(nameplate), std::string(password)};
}

std::string display_code(const Code& code) { return code.nameplate + "-" + code.password; }

}  // namespace wormhole
