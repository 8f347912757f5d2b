// Reading the fields of a held JsonTree: numbers in their field type's range,
// texts, booleans, byte arrays, and records given as an object (members by
// name) or an array (fields in order). The errors are the messages of
// json_messages.h without a position; the reader adds the position where
// the held value ended.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_READ_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_READ_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/internal/json_schema/json_messages.h"
#include "kelp/internal/json_schema/json_tree.h"

namespace kelp {

// A failure: the message alone.
struct TreeError {
  std::string message;
};
template <typename T>
using TreeResult = Result<T, TreeError>;

// An integer in [0, max] / [min, max]; `what` names the type ("u32", "i32").
TreeResult<uint64_t> tree_unsigned(const JsonTree& t, std::string_view what, uint64_t max);
TreeResult<int64_t> tree_signed(const JsonTree& t, std::string_view what, int64_t min, int64_t max);
// Any number ("f64").
TreeResult<double> tree_f64(const JsonTree& t);
TreeResult<bool> tree_bool(const JsonTree& t);    // "a boolean"
TreeResult<std::string> tree_text(JsonTree&& t);  // "a string"
// An array of integers 0..255 ("a sequence"; each element "u8").
TreeResult<std::vector<uint8_t>> tree_bytes(const JsonTree& t);
// Id texts: ID "{counter}@{peer}", IdLp "L{lamport}@{peer}"; "Invalid ID
// format" when the text does not parse.
TreeResult<ID> tree_id(const JsonTree& t);
TreeResult<IdLp> tree_idlp(const JsonTree& t);

// The fields of a record held in `t`, up to kMaxFields of them. An object's
// members are matched by name (names[i] is field i): an unknown name is
// skipped, a name given twice is "duplicate field"; with `arrays`, an
// array's elements are the fields in order, and more elements than fields is
// "invalid length {n}, expected {fields} elements in sequence". Anything else
// is "invalid type: ..., expected {expecting}". `read(i, tree)` takes each
// field found, in the order written; `found[i]` tells which were. Returns
// the number of elements of an array, or SIZE_MAX for an object: the caller
// reports the fields missing (a default, or "missing field" / "invalid
// length").
inline constexpr size_t kMaxFields = 8;
inline constexpr size_t kObjectForm = SIZE_MAX;
template <typename Read>
TreeResult<size_t> walk_tree_record(JsonTree&& t, std::span<const std::string_view> names, std::string_view expecting,
                                    bool arrays, std::array<bool, kMaxFields>& found, Read&& read) {
  found.fill(false);
  if (t.is_object()) {
    for (auto& [name, value] : t.members) {
      size_t i = 0;
      while (i < names.size() && names[i] != name) ++i;
      if (i == names.size()) continue;
      if (found[i]) return TreeError{json_msg::duplicate_field(names[i])};
      found[i] = true;
      TreeResult<void> r = read(i, std::move(value));
      if (!r.ok()) return std::move(r).error();
    }
    return kObjectForm;
  }
  if (arrays && t.is_array()) {
    size_t n = std::min(t.items.size(), names.size());
    for (size_t i = 0; i < n; ++i) {
      found[i] = true;
      TreeResult<void> r = read(i, std::move(t.items[i]));
      if (!r.ok()) return std::move(r).error();
    }
    if (t.items.size() > names.size()) {
      return TreeError{json_msg::invalid_length(t.items.size(), json_msg::elements_in_sequence(names.size()))};
    }
    return t.items.size();
  }
  return TreeError{json_msg::invalid_type(t.describe(), expecting)};
}

// The first field of `names` that `found` lacks, as the error of a record
// read by walk_tree_record: "missing field" for an object, "invalid length
// {n}, expected {expecting} with {count} element(s)" for an array of n.
// Fields from `optional_from` on may be absent. Success when none lacks.
TreeResult<void> check_tree_record_fields(std::span<const std::string_view> names, std::string_view expecting,
                                          size_t form, const std::array<bool, kMaxFields>& found,
                                          size_t optional_from = SIZE_MAX);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_READ_H_
