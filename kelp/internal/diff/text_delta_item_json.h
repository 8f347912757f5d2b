// The JSON form of one item of a text delta rope (TextDeltaItem), the delta
// of text events. A Retain is one object; a Replace is an insert object,
// a delete object, or both in that order:
//
//   Retain {len, attr}             {"retain": len, "attributes"?: {...}}
//   Replace {value, attr, delete}  {"insert": "text", "attributes"?: {...}}
//                                  when the text has a character, then
//                                  {"delete": n} when n > 0; with neither,
//                                  {"retain": 0}
//
// "attributes" only when there are any. Reading takes the first key present
// of "retain", "insert", "delete" (other keys are ignored), as TextDelta
// does; a whole delta is the callers' JSON array of such objects.
#ifndef KELP_INTERNAL_DIFF_TEXT_DELTA_ITEM_JSON_H_
#define KELP_INTERNAL_DIFF_TEXT_DELTA_ITEM_JSON_H_

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"
#include "kelp/internal/diff/text_delta_rope.h"

namespace kelp {

// One or two objects, as drawn above.
std::vector<nlohmann::json> text_delta_item_to_json(const TextDeltaItem& item);
// Reads one item from a value read from a JSON object: a retain is a Retain,
// an insert a Replace of its text deleting nothing, a delete a Replace of
// empty text. Errors: those of TextDelta::from_value (counts past 2^31 - 1
// included).
Result<TextDeltaItem> text_delta_item_from_value(const KelpValue& value);
// The same from the JSON text of one object; errors as
// TextDelta::from_json_str.
Result<TextDeltaItem> text_delta_item_from_json_str(std::string_view text);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_TEXT_DELTA_ITEM_JSON_H_
