/*
 * Compares, merges and converts style maps by walking their entries. JSON text becomes a KelpValue
 * first and then passes through text_attributes_from_value, so both ways in share one test for the
 * map kind.
 */
#include "kelp/common/text_attributes.h"

#include <nlohmann/json.hpp>

#include "kelp/common/debug.h"

namespace kelp {

bool text_attributes_eq(const TextAttributes& a, const TextAttributes& b) {
  // Keys are unique, so with equal sizes finding each key of `a` in `b` is enough: `b` has no room
  // for an extra one.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

void text_attributes_extend_cloned(TextAttributes& target, const TextAttributes& source) {
  for (const auto& [k, v] : source) target.insert_or_assign(k, v);
}

nlohmann::json text_attributes_to_json(const TextAttributes& attrs) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : attrs) out[k] = v.to_json_value();
  return out;
}

Result<TextAttributes> text_attributes_from_value(const KelpValue& value) {
  if (!value.is_map()) return KelpError::DecodeError("text attributes must be a JSON object");
  TextAttributes out;
  // The source's keys are unique too, so emplace drops nothing; the std::map sorts them whatever
  // order they arrive in.
  for (const auto& [k, v] : value.as_map()) out.emplace(k, v);
  return out;
}

Result<TextAttributes> json_text_to_text_attributes(std::string_view text) {
  KELP_ASSIGN_OR_RETURN(KelpValue value, KelpValue::from_json_text(text));
  return text_attributes_from_value(value);
}

std::string text_attributes_debug(const TextAttributes& attrs) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : attrs) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": " + v.debug_string();
  }
  return out + "}";
}

}  // namespace kelp
