/*
 * Turns the parser's callbacks into a JsonNode tree and words the errors for values of the wrong
 * kind. Scalars go through add, containers through open and close, and place attaches both to the
 * container on top of a stack of pointers into the growing tree. An object member arrives as two
 * events, so its key waits in pending_key_ until the value's event claims it. A callback that
 * returns false stops the parse, and read_json then reports the message the builder stored.
 */
#include "src/json_reader.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "src/output/escape.h"

namespace ko {

namespace {

// Builds the JsonNode tree of one JSON text through the library's event reader,
// which keeps its own nesting on an explicit stack; ours is bounded too.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  JsonNode root;
  std::optional<std::string> error;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    // The parser sends -0 here as zero; it becomes Unsigned, so Negative is given only to values
    // below zero.
    if (v < 0) {
      n.kind = JsonNode::Kind::Negative;
      n.negative = v;
    } else {
      n.kind = JsonNode::Kind::Unsigned;
      n.unsigned_value = static_cast<uint64_t>(v);
    }
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.floating = v;
    // Keeps the source spelling so that describe_json can echo 1.50 as written. Integers too large
    // for 64 bits also arrive as floats.
    n.text = s;
    return add(std::move(n));
  }
  bool string(json::string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(JsonNode::Kind::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // With the root value finished, strict parsing can only object to what follows it, so the
    // parser's own message is replaced.
    if (complete_) {
      return fail("trailing characters at offset " + std::to_string(position));
    }
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the text.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return fail(std::string(what));
  }

 private:
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }

  // Places `n` in the innermost open container, or as the root.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    JsonNode& parent = *stack_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(n));
    pending_key_.clear();
    return &parent.members.back().second;
  }
  bool add(JsonNode&& n) {
    place(std::move(n));
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool open(JsonNode::Kind kind) {
    // The stack holds the containers already open, so 128 nested levels pass and the 129th is
    // refused.
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    JsonNode n;
    n.kind = kind;
    // Only the innermost container grows while it is open, so the pointers
    // to its ancestors stay valid.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    // The container already sits in its parent, so closing only drops the pointer. The parent may
    // then grow and relocate it without leaving a stale pointer on the stack.
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  bool complete_ = false;
};

}  // namespace

AppResult<JsonNode> read_json(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || builder.error) return AppError(builder.error.value_or("invalid JSON"));
  // A member of a local object is not moved implicitly; without the explicit move the whole tree
  // would be copied.
  return std::move(builder.root);
}

std::string describe_json(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Negative: return "integer `" + std::to_string(n.negative) + "`";
    case JsonNode::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case JsonNode::Kind::Float: return "floating point `" + n.text + "`";
    case JsonNode::Kind::String: return "string " + quote_escaped(n.text);
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return "value";
}

AppError invalid_type(const JsonNode& n, std::string_view expected) {
  return AppError("invalid type: " + describe_json(n) + ", expected " + std::string(expected));
}

AppResult<std::string> read_json_text(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::String) return invalid_type(n, "a string");
  return n.text;
}

}  // namespace ko
