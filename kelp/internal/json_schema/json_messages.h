// The texts of the JSON change reader's errors. Scripts that read an
// exported history match on them, so they keep the wording of the common
// JSON readers:
//
//   missing field `id`                 invalid type: string "x", expected u32
//   duplicate field `type`             invalid value: integer `300`, expected u8
//   invalid length 3, expected struct JsonSchema with 4 elements
//   unknown variant `Insert`, expected `insert` or `delete`
//
// A value found is "boolean `true`", "integer `5`", "floating point `1.5`"
// (a whole one as "5.0"), "string \"x\"" (quoted with escapes), "unit value"
// (null), "sequence" or "map". The reader adds " at line {} column {}".
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_MESSAGES_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelp {
namespace json_msg {

// The reader's own texts.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// What a failed value form reports, whatever the inner cause.
inline constexpr std::string_view kNoOwnedValueVariant = "data did not match any variant of untagged enum OwnedValue";

// Values found.
std::string unexpected_bool(bool b);
std::string unexpected_unsigned(uint64_t u);
std::string unexpected_signed(int64_t i);
std::string unexpected_float(double d);
std::string unexpected_str(std::string_view s);
inline constexpr std::string_view kUnexpectedUnit = "unit value";
inline constexpr std::string_view kUnexpectedSeq = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> allowed);
// "1 element in sequence", "{n} elements in sequence".
std::string elements_in_sequence(size_t n);

}  // namespace json_msg
}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_MESSAGES_H_
