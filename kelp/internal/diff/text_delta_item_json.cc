/*
 * Converts between text delta items and their JSON objects. Writing builds the objects directly
 * from the item, while both readers let TextDelta parse and check the input and then share one
 * conversion, so their errors come from TextDelta unchanged.
 */
#include "kelp/internal/diff/text_delta_item_json.h"

// GCC 12 at -O3 reports the moved-from string-slice alternative of an item as
// maybe uninitialized; every item here is fully constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "kelp/common/text_delta.h"

namespace kelp {

namespace {

nlohmann::json with_attributes(nlohmann::json object, const TextMeta& attr) {
  if (!attr.empty()) object["attributes"] = text_attributes_to_json(attr.map);
  return object;
}

// Absent attributes become an empty map, so an item read without "attributes" is written without
// them too.
TextDeltaItem from_text_delta(TextDelta d) {
  if (auto* r = std::get_if<TextDelta::Retain>(&d.v)) {
    return TextDeltaItem::retain(r->retain, TextMeta{std::move(r->attributes).value_or(TextAttributes{})});
  }
  if (auto* i = std::get_if<TextDelta::Insert>(&d.v)) {
    return TextDeltaItem::insert(StringSlice(std::move(i->insert)),
                                 TextMeta{std::move(i->attributes).value_or(TextAttributes{})});
  }
  return TextDeltaItem::deletion(std::get<TextDelta::Delete>(d.v).del);
}

}  // namespace

std::vector<nlohmann::json> text_delta_item_to_json(const TextDeltaItem& item) {
  std::vector<nlohmann::json> out;
  if (const auto* r = item.as_retain()) {
    out.push_back(with_attributes({{"retain", r->len}}, r->attr));
    return out;
  }
  // An item that is not a retain is a replace, so the pointer needs no test.
  const auto& p = *item.as_replace();
  if (p.value.unicode_len() > 0) out.push_back(with_attributes({{"insert", std::string(p.value.bytes())}}, p.attr));
  // The delete object carries no attributes, so those of a replace without text do not appear in
  // the output.
  if (p.delete_ > 0) out.push_back({{"delete", p.delete_}});
  if (out.empty()) out.push_back({{"retain", 0}});
  return out;
}

Result<TextDeltaItem> text_delta_item_from_value(const KelpValue& value) {
  KELP_ASSIGN_OR_RETURN(TextDelta d, TextDelta::from_value(value));
  return from_text_delta(std::move(d));
}

Result<TextDeltaItem> text_delta_item_from_json_str(std::string_view text) {
  KELP_ASSIGN_OR_RETURN(TextDelta d, TextDelta::from_json_str(text));
  return from_text_delta(std::move(d));
}

}  // namespace kelp
