/*
 * Turns a JSON tree back into text in two ways: a short phrase naming what a value is, for error
 * messages, and the complete compact JSON. Both choose by kind and read only the field that
 * belongs to it.
 */
#include "kelp/internal/json_schema/json_tree.h"

#include "kelp/internal/json_schema/json_messages.h"
#include "kelp/internal/json_schema/json_text.h"

namespace kelp {

// Scalars other than null put their value into the phrase; null, arrays and objects give a fixed
// one that shows none of their contents.
std::string JsonTree::describe() const {
  switch (kind) {
    case Kind::Null: return std::string(json_msg::kUnexpectedUnit);
    case Kind::Bool: return json_msg::unexpected_bool(boolean);
    case Kind::Unsigned: return json_msg::unexpected_unsigned(unsigned_value);
    case Kind::Signed: return json_msg::unexpected_signed(signed_value);
    case Kind::Float: return json_msg::unexpected_float(float_value);
    case Kind::String: return json_msg::unexpected_str(text);
    case Kind::Array: return std::string(json_msg::kUnexpectedSeq);
    case Kind::Object: return std::string(json_msg::kUnexpectedMap);
  }
  return {};
}

namespace {

// Recurses once per nesting level, so stack use follows the depth of the tree.
void append_tree(std::string& out, const JsonTree& t) {
  switch (t.kind) {
    case JsonTree::Kind::Null: out += "null"; break;
    case JsonTree::Kind::Bool: out += t.boolean ? "true" : "false"; break;
    case JsonTree::Kind::Unsigned: append_json_uint(out, t.unsigned_value); break;
    case JsonTree::Kind::Signed: append_json_int(out, t.signed_value); break;
    // Keeps a float apart from the integer kinds: a Float of 1 is written "1.0", an Unsigned 1 as
    // "1".
    case JsonTree::Kind::Float: append_json_double(out, t.float_value); break;
    case JsonTree::Kind::String: append_json_string(out, t.text); break;
    case JsonTree::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i) out += ',';
        append_tree(out, t.items[i]);
      }
      out += ']';
      break;
    }
    case JsonTree::Kind::Object: {
      out += '{';
      // Members keep their stored order and repeated keys are all written, unlike the sorted maps
      // of a KelpValue.
      for (size_t i = 0; i < t.members.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, t.members[i].first);
        out += ':';
        append_tree(out, t.members[i].second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string JsonTree::to_json_text() const {
  std::string out;
  append_tree(out, *this);
  return out;
}

}  // namespace kelp
