/*
 * Converts text delta items between their variant form, JSON and a debug text, and compares them.
 * Reading goes from JSON text to a KelpValue and from there to TextDelta::from_value, which picks
 * the item kind by key and hands counts and attributes to the helpers in the unnamed namespace.
 * Each helper also receives the whole item, because errors quote all of it and not just the bad
 * member. Writing JSON needs no checks and cannot report an error.
 */
#include "kelp/common/text_delta.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "kelp/common/debug.h"
#include "kelp/common/error.h"

namespace kelp {

namespace {

// An absent map and an empty one are unequal here. Code that wants them alike compares the results
// of to_owned_delta, which turns empty maps into absent ones.
bool optional_attrs_eq(const std::optional<TextAttributes>& a, const std::optional<TextAttributes>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || text_attributes_eq(*a, *b);
}

std::string optional_attrs_debug(const std::optional<TextAttributes>& a) {
  if (!a) return "None";
  return "Some(" + text_attributes_debug(*a) + ")";
}

KelpError invalid_item(const KelpValue& value) {
  return KelpError::DecodeError("Invalid delta item: " + value.to_json_value().dump());
}

const KelpValue* member(const KelpValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Counts past 2^31 - 1 are refused: positions and lengths of text are
// 32-bit further on.
Result<uint64_t> count_of(const KelpValue& item, const KelpValue* v) {
  // `v` must not be null; from_value calls this only for a key it found. Only the I64 kind passes,
  // so 5 is a count while 5.0, which is read as a Double, is refused; 2147483647 passes and
  // 2147483648 does not.
  if (!v->is_i64() || v->as_i64() < 0 || v->as_i64() > INT32_MAX) return invalid_item(item);
  return static_cast<uint64_t>(v->as_i64());
}

Result<std::optional<TextAttributes>> attrs_of(const KelpValue& item, const KelpValue* v) {
  // A missing "attributes" member is a success with no styles, while a member that is present but
  // not a map, null included, is an error.
  if (v == nullptr) return std::optional<TextAttributes>();
  if (!v->is_map()) return invalid_item(item);
  KELP_ASSIGN_OR_RETURN(TextAttributes attrs, text_attributes_from_value(*v));
  return std::optional<TextAttributes>(std::move(attrs));
}

}  // namespace

bool operator==(const TextDelta& a, const TextDelta& b) {
  // Once the alternatives match, the std::get calls on `b` below cannot throw.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* r = std::get_if<TextDelta::Retain>(&a.v)) {
    const auto& o = std::get<TextDelta::Retain>(b.v);
    return r->retain == o.retain && optional_attrs_eq(r->attributes, o.attributes);
  }
  if (const auto* i = std::get_if<TextDelta::Insert>(&a.v)) {
    const auto& o = std::get<TextDelta::Insert>(b.v);
    return i->insert == o.insert && optional_attrs_eq(i->attributes, o.attributes);
  }
  return std::get<TextDelta::Delete>(a.v).del == std::get<TextDelta::Delete>(b.v).del;
}

nlohmann::json TextDelta::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* r = std::get_if<Retain>(&v)) {
    out["retain"] = r->retain;
    if (r->attributes) out["attributes"] = text_attributes_to_json(*r->attributes);
  } else if (const auto* i = std::get_if<Insert>(&v)) {
    out["insert"] = i->insert;
    if (i->attributes) out["attributes"] = text_attributes_to_json(*i->attributes);
  } else {
    out["delete"] = std::get<Delete>(v).del;
  }
  return out;
}

Result<TextDelta> TextDelta::from_value(const KelpValue& value) {
  if (!value.is_map()) return invalid_item(value);
  const KelpValueMap& m = value.as_map();
  const KelpValue* attrs = member(m, "attributes");
  // The first key found decides alone: {"retain": 1, "insert": "x"} is a Retain of 1, and a bad
  // count under "retain" is an error even when a valid "insert" stands beside it.
  if (const KelpValue* r = member(m, "retain")) {
    KELP_ASSIGN_OR_RETURN(uint64_t n, count_of(value, r));
    KELP_ASSIGN_OR_RETURN(std::optional<TextAttributes> a, attrs_of(value, attrs));
    return TextDelta::retain(n, std::move(a));
  }
  if (const KelpValue* i = member(m, "insert")) {
    if (!i->is_string()) return invalid_item(value);
    KELP_ASSIGN_OR_RETURN(std::optional<TextAttributes> a, attrs_of(value, attrs));
    return TextDelta::insert(i->as_string(), std::move(a));
  }
  if (const KelpValue* d = member(m, "delete")) {
    KELP_ASSIGN_OR_RETURN(uint64_t n, count_of(value, d));
    return TextDelta::del(n);
  }
  return invalid_item(value);
}

Result<TextDelta> TextDelta::from_json_str(std::string_view text) {
  KELP_ASSIGN_OR_RETURN(KelpValue value, KelpValue::from_json_text(text));
  // from_value would refuse these two cases as well; testing them here lets the message quote the
  // text as it was given instead of the value written out again.
  if (!value.is_map() || value.as_map().empty()) {
    return KelpError::DecodeError("Invalid delta item: " + std::string(text));
  }
  return from_value(value);
}

TextDelta TextDelta::to_owned_delta() const {
  auto owned = [](const std::optional<TextAttributes>& a) {
    return a && !a->empty() ? a : std::optional<TextAttributes>();
  };
  if (const auto* r = std::get_if<Retain>(&v)) return retain(r->retain, owned(r->attributes));
  if (const auto* i = std::get_if<Insert>(&v)) return insert(i->insert, owned(i->attributes));
  // Only a Delete gets here; it has no attributes to normalize.
  return *this;
}

std::string TextDelta::debug_string() const {
  if (const auto* r = std::get_if<Retain>(&v)) {
    return "Retain { retain: " + std::to_string(r->retain) + ", attributes: " + optional_attrs_debug(r->attributes) +
           " }";
  }
  if (const auto* i = std::get_if<Insert>(&v)) {
    return "Insert { insert: " + debug_quoted(i->insert) + ", attributes: " + optional_attrs_debug(i->attributes) +
           " }";
  }
  return "Delete { delete: " + std::to_string(std::get<Delete>(v).del) + " }";
}

nlohmann::json text_deltas_to_json(const std::vector<TextDelta>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const TextDelta& d : items) out.push_back(d.to_json());
  return out;
}

Result<std::vector<TextDelta>> text_deltas_from_json(std::string_view text) {
  KELP_ASSIGN_OR_RETURN(KelpValue list, KelpValue::from_json_text(text));
  if (!list.is_list()) return KelpError::DecodeError("a text delta must be a JSON array");
  std::vector<TextDelta> out;
  out.reserve(list.as_list().size());
  for (const KelpValue& item : list.as_list()) {
    // The first item that fails ends the reading with its error, and the items read before it are
    // discarded.
    KELP_ASSIGN_OR_RETURN(TextDelta d, TextDelta::from_value(item));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kelp
