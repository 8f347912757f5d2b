// TextDelta: one item of the flat, public description of a text change. It
// keeps, inserts or deletes a run of characters, applied from the start of
// the text (characters after the last item are unchanged):
//
//   Retain {retain: count, attributes: optional}  move over; attributes are
//                                                 the styles that change
//   Insert {insert: text, attributes: optional}   insert text with styles
//   Delete {delete: count}                        delete characters
//
// JSON form, one object per item: {"retain": n, "attributes": {...}},
// {"insert": "text", "attributes": {...}}, {"delete": n}; an item is read by
// key presence in the order retain, insert, delete; a count is an integer in
// [0, 2^31 - 1]. A text delta in JSON is an array of them.
//
// The items own their text already, so the owned form (OwnedTextDelta) is
// the same type with its empty attribute maps made absent.
#ifndef KELP_COMMON_TEXT_DELTA_H_
#define KELP_COMMON_TEXT_DELTA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/text_attributes.h"
#include "kelp/common/value.h"

namespace kelp {

struct TextDelta {
  struct Retain {
    uint64_t retain = 0;
    std::optional<TextAttributes> attributes;
  };
  struct Insert {
    std::string insert;
    std::optional<TextAttributes> attributes;
  };
  struct Delete {
    uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;

  static TextDelta retain(uint64_t n, std::optional<TextAttributes> attrs = std::nullopt) {
    return TextDelta{Retain{n, std::move(attrs)}};
  }
  static TextDelta insert(std::string text, std::optional<TextAttributes> attrs = std::nullopt) {
    return TextDelta{Insert{std::move(text), std::move(attrs)}};
  }
  static TextDelta del(uint64_t n) { return TextDelta{Delete{n}}; }

  friend bool operator==(const TextDelta& a, const TextDelta& b);

  // The JSON object of this item; "attributes" only when given.
  nlohmann::json to_json() const;
  // Reads one item from a value read from a JSON object. Errors: DecodeError
  // "Invalid delta item: {value as JSON}" for a value that is not an object,
  // an object with none of the three keys, a count that is not an integer in
  // [0, 2^31 - 1], insert text that is not a string, or attributes that are
  // not an object.
  static Result<TextDelta> from_value(const KelpValue& value);
  // Reads the JSON text of one item (an object). Errors: DecodeError, the
  // reading error of text that is not one JSON value, "Invalid delta item:
  // {text}" for another JSON type or an empty object, else from_value's.
  static Result<TextDelta> from_json_str(std::string_view text);

  // A copy whose attributes are absent where they were an empty map.
  TextDelta to_owned_delta() const;

  // "Retain { retain: 5, attributes: None }", "Insert { insert: \"x\",
  // attributes: Some({\"bold\": Bool(true)}) }", "Delete { delete: 2 }".
  std::string debug_string() const;
};

using OwnedTextDelta = TextDelta;

// The JSON array of the items.
nlohmann::json text_deltas_to_json(const std::vector<TextDelta>& items);
// Reads the JSON text of an array of items (nesting is bounded as for every
// JSON value). Errors: DecodeError, the first bad item's.
Result<std::vector<TextDelta>> text_deltas_from_json(std::string_view text);

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_DELTA_H_
