// Pieces of compact JSON text, written straight into a string: strings with
// their escapes, doubles that read back as doubles, and the JSON form of a
// KelpValue (Double NaN and infinities as null, Binary as an array of byte
// values, Map keys in ascending byte order, Container as "🌿:" and the id's
// text form).
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_TEXT_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kelp/common/value.h"

namespace kelp {

// `s` in double quotes: quote, backslash and control characters escaped.
// `s` must be UTF-8; its other characters are copied as they are.
void append_json_string(std::string& out, std::string_view s);
// The shortest text that reads back as `d`, with ".0" on a whole number so
// that it reads back as a double; null when it is not finite.
void append_json_double(std::string& out, double d);
void append_json_int(std::string& out, int64_t i);
void append_json_uint(std::string& out, uint64_t u);
// The JSON form drawn above; nesting is walked with a work list.
void append_kelp_value_json(std::string& out, const KelpValue& value);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_TEXT_H_
