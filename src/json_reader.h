// The app's strict reader of one JSON text, for what peers and files hand it
// (the sync handshake, import lines): it runs nlohmann's event parser, which
// keeps its own nesting on an explicit stack, and builds a tree of the text
// with members in order and duplicates kept, so that a record's field rules
// (duplicates, unknown members, missing fields) are applied after the whole
// object has been seen. Nesting deeper than kMaxJsonDepth is refused.
//
// Error texts follow the wording of serde's JSON reader, which peers and
// scripts may match: "invalid type: null, expected a string", "duplicate
// field `id`", "missing field `title`", "trailing characters at offset 9";
// a syntax error keeps the event parser's own text with its line and column.
#ifndef KO_JSON_READER_H_
#define KO_JSON_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/error.h"

namespace ko {

inline constexpr size_t kMaxJsonDepth = 128;

// One JSON value as read.
struct JsonNode {
  enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  // Declared, so that clang with libstdc++ does not ask whether the type is
  // default-constructible while it is still incomplete (the members hold
  // JsonNodes).
  JsonNode() {}
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t negative = 0;
  uint64_t unsigned_value = 0;
  double floating = 0;
  std::string text;  // String; the source text of a Float
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// The tree of `text`: JSON white space around one value and nothing else.
AppResult<JsonNode> read_json(std::string_view text);

// What the error texts call a value of `n`'s kind: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const JsonNode& n);
// "invalid type: <describe_json(n)>, expected <expected>".
AppError invalid_type(const JsonNode& n, std::string_view expected);

// The text of a String node; otherwise invalid_type "a string".
AppResult<std::string> read_json_text(const JsonNode& n);

// The members of `object` that name one of `fields`, by field index (null
// when absent): a second member of one name is refused, other names are
// ignored.
template <size_t N>
AppResult<std::array<const JsonNode*, N>> find_fields(
    const JsonNode& object, const std::array<std::string_view, N>& fields) {
  std::array<const JsonNode*, N> found{};
  for (const auto& [name, value] : object.members) {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i] != name) continue;
      if (found[i] != nullptr) return AppError("duplicate field `" + name + "`");
      found[i] = &value;
      break;
    }
  }
  return found;
}

// find_fields with every field required: the first absent one, in the order
// of `fields`, is refused as a missing field.
template <size_t N>
AppResult<std::array<const JsonNode*, N>> pick_fields(
    const JsonNode& object, const std::array<std::string_view, N>& fields) {
  KELP_ASSIGN_OR_RETURN(auto found, find_fields(object, fields));
  for (size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) return AppError("missing field `" + std::string(fields[i]) + "`");
  }
  return found;
}

}  // namespace ko

#endif  // KO_JSON_READER_H_
