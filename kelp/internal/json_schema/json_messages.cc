/*
 * Builds the reader's error texts in two layers: one set of functions describes a value that was
 * found, and another places such a phrase, or a name, into a full message. The results are plain
 * strings without a position. Since scripts match on the wording, backticks, spacing and number
 * format are part of the contract.
 */
#include "kelp/internal/json_schema/json_messages.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "kelp/common/debug.h"

namespace kelp {
namespace json_msg {

std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string unexpected_signed(int64_t i) { return "integer `" + std::to_string(i) + "`"; }

// NaN and the infinities are handled apart because the ".0" rule below would otherwise be applied
// to them, giving "inf.0".
std::string unexpected_float(double d) {
  std::string text;
  if (std::isnan(d)) {
    text = "NaN";
  } else if (std::isinf(d)) {
    text = d < 0 ? "-inf" : "inf";
  } else {
    // Plain decimals, never an exponent; a whole number keeps a ".0".
    char buf[400];
    // Without a precision, to_chars writes the shortest digits that read back as the same double:
    // 1.5 stays "1.5" and 5.0 gives "5", which then becomes "5.0". In fixed form the longest
    // finite doubles take fewer than 330 characters, so 400 is enough.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    text.assign(buf, r.ec == std::errc() ? r.ptr : buf);
    if (text.find('.') == std::string::npos) text += ".0";
  }
  return "floating point `" + text + "`";
}

std::string unexpected_str(std::string_view s) { return "string " + debug_quoted(s); }

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// `found` is inserted as given, so callers pass a finished phrase such as one from the unexpected_
// functions, not a raw value.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> allowed) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  // The empty list must be handled before the lines below dereference begin().
  if (allowed.size() == 0) return "unknown variant `" + std::string(found) + "`, there are no variants";
  if (allowed.size() == 1) return out + quoted(*allowed.begin());
  if (allowed.size() == 2) return out + quoted(*allowed.begin()) + " or " + quoted(*(allowed.begin() + 1));
  out += "one of ";
  bool first = true;
  // For "x" against a, b and c the result is "unknown variant `x`, expected one of `a`, `b`, `c`".
  for (std::string_view a : allowed) {
    if (!first) out += ", ";
    out += quoted(a);
    first = false;
  }
  return out;
}

// Only 1 takes the singular, so zero gives "0 elements in sequence".
std::string elements_in_sequence(size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace json_msg
}  // namespace kelp
