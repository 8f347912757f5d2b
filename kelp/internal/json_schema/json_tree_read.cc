/*
 * Turns one held JsonTree into a typed value or a TreeError. The number readers tell two failures
 * apart: invalid type for the wrong kind of JSON, invalid value for an integer outside the range
 * the caller gave. Each reader tests the tree's kind before it uses the matching member.
 * check_tree_record_fields belongs after walk_tree_record, whose return value and found flags it
 * takes as its input.
 */
#include "kelp/internal/json_schema/json_tree_read.h"

namespace kelp {

using namespace json_msg;  // NOLINT: the message texts

TreeResult<uint64_t> tree_unsigned(const JsonTree& t, std::string_view what, uint64_t max) {
  if (t.kind == JsonTree::Kind::Unsigned) {
    if (t.unsigned_value > max) return TreeError{invalid_value(t.describe(), what)};
    return t.unsigned_value;
  }
  // A negative integer is an integer out of range, so it is an invalid value; 5.0 is a Float and
  // so an invalid type.
  if (t.kind == JsonTree::Kind::Signed) return TreeError{invalid_value(t.describe(), what)};
  return TreeError{invalid_type(t.describe(), what)};
}

TreeResult<int64_t> tree_signed(const JsonTree& t, std::string_view what, int64_t min, int64_t max) {
  if (t.kind == JsonTree::Kind::Unsigned) {
    // max must be 0 or more, or this cast would make it a huge bound. With max 127, 128 stops
    // here.
    if (t.unsigned_value > static_cast<uint64_t>(max)) return TreeError{invalid_value(t.describe(), what)};
    return static_cast<int64_t>(t.unsigned_value);
  }
  if (t.kind == JsonTree::Kind::Signed) {
    // Signed trees are negative, so the lower bound is the one left to test.
    if (t.signed_value < min) return TreeError{invalid_value(t.describe(), what)};
    return t.signed_value;
  }
  return TreeError{invalid_type(t.describe(), what)};
}

TreeResult<double> tree_f64(const JsonTree& t) {
  switch (t.kind) {
    case JsonTree::Kind::Unsigned: return static_cast<double>(t.unsigned_value);
    case JsonTree::Kind::Signed: return static_cast<double>(t.signed_value);
    case JsonTree::Kind::Float: return t.float_value;
    default: return TreeError{invalid_type(t.describe(), "f64")};
  }
}

TreeResult<bool> tree_bool(const JsonTree& t) {
  if (t.kind != JsonTree::Kind::Bool) return TreeError{invalid_type(t.describe(), "a boolean")};
  return t.boolean;
}

TreeResult<std::string> tree_text(JsonTree&& t) {
  if (!t.is_string()) return TreeError{invalid_type(t.describe(), "a string")};
  return std::move(t.text);
}

TreeResult<std::vector<uint8_t>> tree_bytes(const JsonTree& t) {
  if (!t.is_array()) return TreeError{invalid_type(t.describe(), "a sequence")};
  std::vector<uint8_t> out;
  out.reserve(t.items.size());
  for (const JsonTree& e : t.items) {
    TreeResult<uint64_t> b = tree_unsigned(e, "u8", 255);
    // One bad element fails the whole array: [1, 256] stops at 256.
    if (!b.ok()) return std::move(b).error();
    out.push_back(static_cast<uint8_t>(*b));
  }
  return out;
}

TreeResult<ID> tree_id(const JsonTree& t) {
  if (!t.is_string()) return TreeError{invalid_type(t.describe(), "a string")};
  Result<ID> id = ID::try_from_str(t.text);
  if (!id.ok()) return TreeError{"Invalid ID format"};
  return *id;
}

TreeResult<IdLp> tree_idlp(const JsonTree& t) {
  if (!t.is_string()) return TreeError{invalid_type(t.describe(), "a string")};
  Result<IdLp> id = IdLp::try_from_str(t.text);
  if (!id.ok()) return TreeError{"Invalid ID format"};
  return *id;
}

TreeResult<void> check_tree_record_fields(std::span<const std::string_view> names, std::string_view expecting,
                                          size_t form, const std::array<bool, kMaxFields>& found,
                                          size_t optional_from) {
  // kObjectForm is SIZE_MAX and would pass the count test below, so objects are handled first.
  if (form == kObjectForm) {
    for (size_t i = 0; i < names.size() && i < optional_from; ++i) {
      if (!found[i]) return TreeError{missing_field(names[i])};
    }
    return {};
  }
  size_t required = std::min(names.size(), optional_from);
  // Array fields fill from the front, so the count is enough: with 4 names and optional_from 3, 3
  // elements pass and 2 fail.
  if (form >= required) return {};
  std::string with =
      std::string(expecting) + " with " + std::to_string(names.size()) + (names.size() == 1 ? " element" : " elements");
  return TreeError{invalid_length(form, with)};
}

}  // namespace kelp
