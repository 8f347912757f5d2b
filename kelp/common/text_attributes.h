// TextAttributes: the styles of a stretch of text, a map from a style key
// ("bold", "link") to its value, as text delta items carry them.
//
// Two maps are equal when they hold the same keys with equal values (order
// plays no part). Entries are kept in key order, so debug and JSON forms
// come out the same on every run.
#ifndef KELP_COMMON_TEXT_ATTRIBUTES_H_
#define KELP_COMMON_TEXT_ATTRIBUTES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"

namespace kelp {

using TextAttributes = std::map<std::string, KelpValue, std::less<>>;

// Equal entry counts and every key of `a` in `b` with an equal value.
bool text_attributes_eq(const TextAttributes& a, const TextAttributes& b);
// Copies every entry of `source` into `target`, replacing the target's value
// for a key both hold; shared payloads are shared, not deep-copied.
void text_attributes_extend_cloned(TextAttributes& target, const TextAttributes& source);
// What text delta composition does when a retain with styles passes over an
// item: the same as text_attributes_extend_cloned.
inline void merge_attributes(TextAttributes& target, const TextAttributes& source) {
  text_attributes_extend_cloned(target, source);
}
// A JSON object, one member per entry, each value in its JSON form.
nlohmann::json text_attributes_to_json(const TextAttributes& attrs);
// Reads the JSON text of an object of values (white space around it
// allowed). Errors: DecodeError for text that is not JSON or not an object.
Result<TextAttributes> json_text_to_text_attributes(std::string_view text);
// The entries of a map value; a value of another kind gives DecodeError.
Result<TextAttributes> text_attributes_from_value(const KelpValue& value);
// "{\"bold\": Bool(true)}", keys in byte order.
std::string text_attributes_debug(const TextAttributes& attrs);

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_ATTRIBUTES_H_
