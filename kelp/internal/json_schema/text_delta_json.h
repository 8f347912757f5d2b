// The JSON form of a whole text delta (the delta rope of text events): an
// array of its items' objects (diff/text_delta_item_json.h), a retained run
// as {"retain": n, "attributes"?}, a replacing run as its insert object
// and then its delete object:
//
//   [{"retain": 5}, {"insert": "ab", "attributes": {"bold": true}},
//    {"delete": 2}]
#ifndef KELP_INTERNAL_JSON_SCHEMA_TEXT_DELTA_JSON_H_
#define KELP_INTERNAL_JSON_SCHEMA_TEXT_DELTA_JSON_H_

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/diff/text_delta_rope.h"

namespace kelp {

// The items from first to last, one or two objects each.
nlohmann::json text_delta_to_json(const TextDeltaRope& delta);

// The delta of a JSON array of items, each appended with
// push_item_text. Errors (DecodeError, nothing returned): the JSON reader's
// for text that is not an array (nesting limited as for change documents),
// "Invalid delta item: {item}" for an element that is no item.
Result<TextDeltaRope> text_delta_from_json_text(std::string_view text);

// Appends a whole item: retained and deleted runs through the rope's retain
// and delete appends, replacing runs merged into the last item when they
// continue it.
void push_item_text(TextDeltaRope& delta, TextDeltaItem item);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_TEXT_DELTA_JSON_H_
