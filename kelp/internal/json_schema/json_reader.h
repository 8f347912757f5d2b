// JsonReader: the one-pass reader of JSON text under the change schema's
// records. It reads straight into records, field by field, and builds a
// JsonTree only for what must wait for a tag (op contents, value forms).
//
// Every error carries the position where it was found: the reader's own
// texts (json_messages.h) at the character that breaks the syntax, the
// records' errors (a wrong type, a missing field) just after what they
// read. KelpError form: DecodeError("{message} at line {line} column
// {column}"), lines from 1, the column counting the bytes of the line up to
// and including that character.
//
// Nesting: every array or object opened, whether read into a record or a
// value or skipped under an unknown key, takes one level of a budget of 128
// and gives it back when it closes; opening one with a single level left is
// "recursion limit exceeded". Nothing is read by recursion.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_READER_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/json_schema/json_tree.h"

namespace kelp {

// A reading error: its text and the end (exclusive) of the bytes its
// position counts.
struct JsonError {
  std::string message;
  size_t end = 0;
};
template <typename T>
using JsonResult = Result<T, JsonError>;

// A JSON number in the kind it was written in (see JsonTree).
struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const;
};

class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  size_t pos() const { return pos_; }
  // An error just after what was read, and one at the next character.
  JsonError error(std::string message) const { return JsonError{std::move(message), pos_}; }
  JsonError peek_error(std::string message) const {
    return JsonError{std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size()};
  }
  JsonError error(std::string_view message) const { return error(std::string(message)); }
  JsonError peek_error(std::string_view message) const { return peek_error(std::string(message)); }
  JsonError error(const char* message) const { return error(std::string(message)); }
  JsonError peek_error(const char* message) const { return peek_error(std::string(message)); }
  // The DecodeError drawn at the top.
  KelpError to_kelp_error(const JsonError& e) const;

  // Skips white space (blank, tab, line feed, carriage return) and looks at
  // the next character; none at the end of the text.
  std::optional<char> peek_whitespace();
  void eat() { ++pos_; }
  // Only white space may follow: "trailing characters" otherwise.
  JsonResult<void> expect_end();

  // Takes and gives back one level of the nesting budget.
  JsonResult<void> enter();
  void leave() { ++depth_left_; }

  // The text of a string whose opening quote was eaten, escapes resolved;
  // the view is valid until the next string is read.
  JsonResult<std::string_view> parse_str();
  // A number at its '-' or first digit.
  JsonResult<JsonNumber> parse_number();
  // One whole value, as a tree / read and dropped.
  JsonResult<JsonTree> read_tree();
  JsonResult<void> skip_value();
  // The invalid-type error for the value at the reader (read to describe
  // it: "invalid type: string \"x\", expected a string").
  JsonError invalid_type_here(std::string_view expected);

  // ---- Typed fields (what a record's field reads) ----
  // An integer in [min, max]: "invalid value: integer `n`, expected {what}"
  // outside, "invalid type: ..., expected {what}" for any other value.
  JsonResult<uint64_t> read_unsigned(std::string_view what, uint64_t max);
  JsonResult<int64_t> read_signed(std::string_view what, int64_t min, int64_t max);
  JsonResult<std::string_view> read_string();  // "a string"
  // Whether the value is null (then eaten); false leaves the value unread.
  JsonResult<bool> read_null();

 private:
  template <typename Sink>
  JsonResult<void> walk_value(Sink& sink);
  JsonResult<void> parse_ident(std::string_view rest);
  // The integer at the reader for a field of type `what`; anything else is
  // its invalid-type error.
  JsonResult<JsonNumber> read_integer(std::string_view what);
  JsonResult<void> parse_escape();
  JsonResult<uint16_t> decode_hex_escape();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_left_ = kDepthBudget;
  std::string scratch_;  // a string with escapes, resolved
};

// The elements of an array whose '[' was eaten.
class JsonSeq {
 public:
  explicit JsonSeq(JsonReader& r) : r_(r) {}
  // True with the reader at the next element; false at the closing ']',
  // which is left for end().
  JsonResult<bool> next();
  // The closing ']': "trailing comma" / "trailing characters" otherwise.
  JsonResult<void> end();

 private:
  JsonReader& r_;
  bool first_ = true;
};

// The members of an object whose '{' was eaten.
class JsonMap {
 public:
  explicit JsonMap(JsonReader& r) : r_(r) {}
  // The next key (valid until the next string is read), or none at the
  // closing '}', which is left for end().
  JsonResult<std::optional<std::string_view>> next_key();
  // The ':' between a key and its value.
  JsonResult<void> colon();
  JsonResult<void> end();

 private:
  JsonReader& r_;
  bool first_ = true;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_READER_H_
