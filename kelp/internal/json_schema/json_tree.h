// JsonTree: one JSON value read whole, kept until the reader knows what it
// is: an op's content waits for its "type" tag, a value form for its
// "value_type". Numbers keep the kind they were written in: an integer of
// 0 or more is Unsigned, a negative one Signed, one with a fraction or an
// exponent (or -0) Float.
//
// Trees come from the JSON reader, which bounds their nesting, so walking
// one by recursion is bounded as well.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelp {

struct JsonTree {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  // Declared, so that clang with libstdc++ does not ask whether the type is
  // default-constructible while it is still incomplete.
  JsonTree() {}

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string text;                                       // String
  std::vector<JsonTree> items;                            // Array
  std::vector<std::pair<std::string, JsonTree>> members;  // Object, in the order written

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // What the reader's errors call it (json_messages.h): "integer `5`",
  // "string \"a\"", "sequence", ...
  std::string describe() const;
  // Compact JSON text, members in the order read.
  std::string to_json_text() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_TREE_H_
