/*
 * Converts a text delta to a JSON array and back. Reading goes from text to a JsonTree, then per
 * element through a KelpValue to a TextDeltaItem, which push_item_text adds to the rope. The delta
 * is returned only when the whole text and each element were read.
 */
#include "kelp/internal/json_schema/text_delta_json.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "kelp/internal/diff/text_delta_item_json.h"
#include "kelp/internal/json_schema/json_reader.h"
#include "kelp/internal/json_schema/json_value_form.h"

namespace kelp {

nlohmann::json text_delta_to_json(const TextDeltaRope& delta) {
  nlohmann::json out = nlohmann::json::array();
  for (const TextDeltaItem& item : delta.tree().iter()) {
    // One item may give several objects, which are flattened into the outer array.
    for (nlohmann::json& v : text_delta_item_to_json(item)) out.push_back(std::move(v));
  }
  return out;
}

void push_item_text(TextDeltaRope& delta, TextDeltaItem item) {
  if (const auto* r = item.as_retain()) {
    delta.push_retain(r->len, r->attr);
    return;
  }
  auto& p = *item.as_replace();
  // With no text to insert, only the deletion counts.
  if (p.value.unicode_len() == 0) {
    delta.push_delete(p.delete_);
    return;
  }
  delta.push(std::move(item));
}

Result<TextDeltaRope> text_delta_from_json_text(std::string_view text) {
  JsonReader r(text);
  auto fail = [&](const JsonError& e) { return r.to_kelp_error(e); };
  std::optional<char> c = r.peek_whitespace();
  // Checked before reading, so other JSON gets the "a sequence" error; blank text goes on to
  // read_tree.
  if (c && *c != '[') return fail(r.invalid_type_here("a sequence"));
  JsonResult<JsonTree> tree = r.read_tree();
  if (!tree.ok()) return fail(tree.error());
  if (JsonResult<void> end = r.expect_end(); !end.ok()) return fail(end.error());
  TextDeltaRope delta;
  for (const JsonTree& element : tree->items) {
    TreeResult<KelpValue> value = kelp_value_from_tree(element);
    // The empty error only marks failure; the message below replaces it.
    Result<TextDeltaItem> item =
        value.ok() ? text_delta_item_from_value(*value) : Result<TextDeltaItem>(KelpError::DecodeError(""));
    if (!item.ok()) return KelpError::DecodeError("Invalid delta item: " + element.to_json_text());
    push_item_text(delta, std::move(item).value());
  }
  return delta;
}

}  // namespace kelp
