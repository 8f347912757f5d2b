/*
 * Parses JSON text in one forward pass, with pos_ as the shared cursor and depth_left_ as the
 * nesting budget. Typed reads look at the next character and hand over to parse_number or
 * parse_str; a value of the wrong kind goes to invalid_type_here, which words the error. JsonSeq,
 * JsonMap and walk_value step through containers by the same separator rules, and walk_value feeds
 * a sink that builds a JsonTree or drops what it is given. A returned string view may point into
 * scratch_, so it must be used or copied before the next string is parsed.
 */
#include "kelp/internal/json_schema/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "kelp/base/utf8.h"
#include "kelp/internal/json_schema/json_messages.h"

namespace kelp {

using namespace json_msg;  // NOLINT: the message texts

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned: return unexpected_unsigned(u);
    case Kind::Signed: return unexpected_signed(i);
    case Kind::Float: return unexpected_float(f);
  }
  return {};
}

KelpError JsonReader::to_kelp_error(const JsonError& e) const {
  size_t end = std::min(e.end, text_.size());
  size_t line_start = text_.rfind('\n', end == 0 ? std::string_view::npos : end - 1);
  line_start = line_start == std::string_view::npos || end == 0 ? 0 : line_start + 1;
  size_t line = 1;
  for (size_t i = 0; i < line_start; ++i) line += text_[i] == '\n';
  return KelpError::DecodeError(e.message + " at line " + std::to_string(line) + " column " +
                                std::to_string(end - line_start));
}

// Moves past whitespace but leaves the character it returns unread, so calling it again is
// harmless; none means the end of the text.
std::optional<char> JsonReader::peek_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

JsonResult<void> JsonReader::expect_end() {
  if (peek_whitespace()) return peek_error(kTrailingCharacters);
  return {};
}

JsonResult<void> JsonReader::enter() {
  // Fails on the step that reaches 0, so a budget of 3 admits two open containers. Each success
  // needs a leave() once the container is closed.
  if (--depth_left_ == 0) return peek_error(kRecursionLimit);
  return {};
}

// The caller has eaten the first letter. What follows the word is not looked at: "nullx" passes
// here and fails at the next separator or end check.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return error(kEofValue);
    if (text_[pos_++] != want) return error(kExpectedIdent);
  }
  return {};
}

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
  // Moving to the end of the text first makes the error point there rather than at the start of
  // the cut-off escape.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error(kEofString);
  }
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_ + k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) {
      pos_ += 4;
      return error(kInvalidEscape);
    }
    v = static_cast<uint16_t>(v << 4 | d);
  }
  pos_ += 4;
  return v;
}

// Appends the decoded character to scratch_; the backslash is already eaten.
JsonResult<void> JsonReader::parse_escape() {
  if (pos_ >= text_.size()) return error(kEofString);
  char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  KELP_ASSIGN_OR_RETURN(uint16_t n1, decode_hex_escape());
  // A trailing half with no leading half before it is not a character and has no UTF-8 form.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return {};
  }
  // A leading surrogate needs its trailing half in a second escape.
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return error(kEofString);
    if (text_[pos_++] != want) return error(kUnexpectedEndOfHexEscape);
  }
  KELP_ASSIGN_OR_RETURN(uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding 0x10000
  // makes U+1F600.
  append_utf8(scratch_, ((static_cast<uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Starts past the opening quote and eats the closing one. Without escapes the result is a view of
// the input itself; with one, the text is assembled in scratch_, which each call clears.
JsonResult<std::string_view> JsonReader::parse_str() {
  bool escaped = false;
  scratch_.clear();
  size_t run = pos_;  // start of the bytes not yet copied into scratch_
  for (;;) {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return error(kEofString);
    std::string_view raw = text_.substr(run, pos_ - run);
    // Checking run by run is enough: a run ends at an ASCII byte, which cannot lie inside a
    // multi-byte character, so no valid character is split.
    if (!is_valid_utf8(raw)) return error(kInvalidCodePoint);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      if (!escaped) return raw;
      scratch_ += raw;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      scratch_ += raw;
      escaped = true;
      ++pos_;
      KELP_TRY(parse_escape());
      // The next run begins after the escape. In a\nb the run "a" is copied, the escape adds a
      // newline, and "b" is copied at the closing quote.
      run = pos_;
      continue;
    }
    ++pos_;
    return error(kControlCharacter);
  }
}

// Needs pos_ on a minus sign or a digit, as the callers have peeked; the first read has no bounds
// check. Integers that fit stay exact, and a fraction, an exponent or too many digits makes a
// Float.
JsonResult<JsonNumber> JsonReader::parse_number() {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto peek_digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (pos_ >= text_.size()) return error(kEofValue);
  char first = text_[pos_++];
  uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // Only one leading zero.
    if (peek_digit()) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (peek_digit()) {
      uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. 18446744073709551615 still fits, since (UINT64_MAX
      // - 5) / 10 equals the digits so far; with a last digit of 6 the limit is one lower and the
      // number becomes a Float.
      if (significand > (UINT64_MAX - d) / 10) {
        // Too long for 64 bits: read as a double.
        is_float = true;
        while (peek_digit()) ++pos_;
        break;
      }
      significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return error(kInvalidNumber);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!peek_digit()) return peek_error(pos_ < text_.size() ? kInvalidNumber : kEofValue);
    while (peek_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return error(kEofValue);
    if (!peek_digit()) {
      ++pos_;
      return error(kInvalidNumber);
    }
    while (peek_digit()) ++pos_;
  }
  JsonNumber n;
  if (!is_float) {
    if (!negative) {
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and what int64 cannot hold read as doubles.
    if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      // The limit is 2^63, one more than INT64_MAX, so that the smallest int64 stays an integer.
      n.kind = JsonNumber::Kind::Signed;
      // Negating in unsigned arithmetic avoids signed overflow for that smallest value: 0 - 2^63
      // wraps to 2^63, which casts to INT64_MIN.
      n.i = static_cast<int64_t>(0 - significand);
      return n;
    }
    n.kind = JsonNumber::Kind::Float;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = JsonNumber::Kind::Float;
  auto r = std::from_chars(text_.data() + start, text_.data() + pos_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as 0 or a subnormal, too large is refused.
    std::string copy(text_.substr(start, pos_ - start));
    // strtod needs a terminated string, hence the copy. 1e-400 comes back as 0 and is accepted;
    // 1e400 comes back infinite and is refused below.
    n.f = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(n.f)) return error(kNumberOutOfRange);
  return n;
}

namespace {

// The steps of an array and an object, shared by JsonSeq, JsonMap and the
// value walker: the separator before the next item, false at the closing
// `close` (left unread).
JsonResult<bool> next_item(JsonReader& r, bool& first, char close, std::string_view eof, std::string_view no_comma) {
  std::optional<char> c = r.peek_whitespace();
  if (!c) return r.peek_error(eof);
  if (*c == close) return false;
  // In [1,2] the first call sees 1 and clears `first`; the second eats the comma and stops at 2.
  if (*c == ',' && !first) {
    r.eat();
    c = r.peek_whitespace();
  } else if (first) {
    // A comma before any item is let through as if it were one, as in [,1]; the caller then
    // refuses it as a value or a key.
    first = false;
  } else {
    return r.peek_error(no_comma);
  }
  if (!c) return r.peek_error(kEofValue);
  // Only reached with the closing character after a comma, since an empty container has already
  // returned false.
  if (*c == close) return r.peek_error(kTrailingComma);
  return true;
}

JsonResult<bool> seq_next(JsonReader& r, bool& first) {
  return next_item(r, first, ']', kEofList, kExpectedListCommaOrEnd);
}

// Returns no key at the closing brace, which stays unread. A key with escapes lives in scratch_
// and is lost once the next string is parsed.
JsonResult<std::optional<std::string_view>> map_next_key(JsonReader& r, bool& first) {
  using Key = std::optional<std::string_view>;
  KELP_ASSIGN_OR_RETURN(bool more, next_item(r, first, '}', kEofObject, kExpectedObjectCommaOrEnd));
  if (!more) return Key();
  if (r.peek_whitespace() != '"') return r.peek_error(kKeyMustBeString);
  r.eat();
  KELP_ASSIGN_OR_RETURN(std::string_view key, r.parse_str());
  return Key(key);
}

JsonResult<void> map_colon(JsonReader& r) {
  std::optional<char> c = r.peek_whitespace();
  if (!c) return r.peek_error(kEofObject);
  if (*c != ':') return r.peek_error(kExpectedColon);
  r.eat();
  return {};
}

// Builds the tree of the value walked.
struct TreeSink {
  JsonTree root;
  bool started = false;
  // The pointers stay valid because only the innermost container grows: a parent's vector gets no
  // new element, and so cannot reallocate, until its open child is closed.
  std::vector<JsonTree*> open;  // the arrays and objects being filled
  std::string key;              // of the next member

  // Makes the place for the next value: the root, a new array item, or a new member that takes
  // over `key`. A repeated key adds another member, so duplicates are kept in order.
  JsonTree& slot() {
    if (open.empty()) return root;
    JsonTree* p = open.back();
    if (p->kind == JsonTree::Kind::Array) return p->items.emplace_back();
    return p->members.emplace_back(std::move(key), JsonTree()).second;
  }
  void null() { slot(); }
  void boolean(bool b) {
    JsonTree& t = slot();
    t.kind = JsonTree::Kind::Bool;
    t.boolean = b;
  }
  void number(const JsonNumber& n) {
    JsonTree& t = slot();
    t.unsigned_value = n.u;
    t.signed_value = n.i;
    t.float_value = n.f;
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: t.kind = JsonTree::Kind::Unsigned; break;
      case JsonNumber::Kind::Signed: t.kind = JsonTree::Kind::Signed; break;
      case JsonNumber::Kind::Float: t.kind = JsonTree::Kind::Float; break;
    }
  }
  void string(std::string_view s) {
    JsonTree& t = slot();
    t.kind = JsonTree::Kind::String;
    t.text.assign(s);
  }
  void open_container(bool object) {
    JsonTree& t = slot();
    t.kind = object ? JsonTree::Kind::Object : JsonTree::Kind::Array;
    open.push_back(&t);
  }
  // Copied because the view may be into scratch_, which a string value would overwrite before
  // slot() uses the key.
  void member_key(std::string_view k) { key.assign(k); }
  void close() { open.pop_back(); }
};

// Reads and drops.
struct SkipSink {
  void null() {}
  void boolean(bool) {}
  void number(const JsonNumber&) {}
  void string(std::string_view) {}
  void open_container(bool) {}
  void member_key(std::string_view) {}
  void close() {}
};

}  // namespace

// Walks one value of any depth with its own stack of frames instead of recursion. For {"a":[1]}
// the outer loop opens the object, the inner loop reads the key and colon, the outer loop opens
// the array and reads 1, and the inner loop then closes both and returns. Text after the value is
// left to the caller.
template <typename Sink>
JsonResult<void> JsonReader::walk_value(Sink& sink) {
  struct Frame {
    bool object;
    bool first;
  };
  std::vector<Frame> stack;
  for (;;) {
    std::optional<char> c = peek_whitespace();
    if (!c) return peek_error(kEofValue);
    switch (*c) {
      case 'n':
        eat();
        KELP_TRY(parse_ident("ull"));
        sink.null();
        break;
      case 't':
        eat();
        KELP_TRY(parse_ident("rue"));
        sink.boolean(true);
        break;
      case 'f':
        eat();
        KELP_TRY(parse_ident("alse"));
        sink.boolean(false);
        break;
      case '"': {
        eat();
        KELP_ASSIGN_OR_RETURN(std::string_view s, parse_str());
        sink.string(s);
        break;
      }
      case '[':
      case '{':
        // Taken before the bracket is eaten, so a nesting error is placed at the bracket that goes
        // too deep.
        KELP_TRY(enter());
        eat();
        sink.open_container(*c == '{');
        stack.push_back(Frame{*c == '{', true});
        break;
      default: {
        if (*c != '-' && (*c < '0' || *c > '9')) return peek_error(kExpectedValue);
        KELP_ASSIGN_OR_RETURN(JsonNumber n, parse_number());
        sink.number(n);
      }
    }
    // Closes what ends here and stops before the next value.
    for (;;) {
      if (stack.empty()) return {};
      Frame& f = stack.back();
      if (f.object) {
        KELP_ASSIGN_OR_RETURN(std::optional<std::string_view> key, map_next_key(*this, f.first));
        if (key) {
          sink.member_key(*key);
          KELP_TRY(map_colon(*this));
          break;
        }
      } else {
        KELP_ASSIGN_OR_RETURN(bool more, seq_next(*this, f.first));
        if (more) break;
      }
      // Closing a container completes a value of its parent, so the loop goes round again to look
      // for the parent's next item or end.
      eat();  // the closing bracket or brace
      leave();
      sink.close();
      stack.pop_back();
    }
  }
}

JsonResult<JsonTree> JsonReader::read_tree() {
  TreeSink sink;
  KELP_TRY(walk_value(sink));
  return std::move(sink.root);
}

// A skipped value is still parsed in full, so invalid UTF-8 or a bad number inside it fails the
// read.
JsonResult<void> JsonReader::skip_value() {
  SkipSink sink;
  return walk_value(sink);
}

// The result is an error on every path. Scalars are parsed first, to be named in the message and
// so that broken syntax is reported ahead of the wrong type; arrays and objects are named without
// being read.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  // At the end of the text the '\0' matches no case and ends as "expected value".
  const char c = peek_whitespace().value_or('\0');
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r.ok()) return std::move(r).error();
      found = kUnexpectedUnit;
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r.ok()) return std::move(r).error();
      found = unexpected_bool(true);
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r.ok()) return std::move(r).error();
      found = unexpected_bool(false);
      break;
    case '"': {
      eat();
      auto s = parse_str();
      if (!s.ok()) return std::move(s).error();
      found = unexpected_str(*s);
      break;
    }
    case '[': found = kUnexpectedSeq; break;
    case '{': found = kUnexpectedMap; break;
    default: {
      if (c != '-' && (c < '0' || c > '9')) return peek_error(kExpectedValue);
      auto n = parse_number();
      if (!n.ok()) return std::move(n).error();
      found = n->describe();
    }
  }
  return error(invalid_type(found, expected));
}

JsonResult<JsonNumber> JsonReader::read_integer(std::string_view what) {
  std::optional<char> c = peek_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c != '-' && (*c < '0' || *c > '9')) return invalid_type_here(what);
  KELP_ASSIGN_OR_RETURN(JsonNumber n, parse_number());
  // Goes by how the number was parsed, so 1.0, 1e2, -0 and integers too long for 64 bits are all a
  // wrong type rather than a wrong value.
  if (n.kind == JsonNumber::Kind::Float) return error(invalid_type(n.describe(), what));
  return n;
}

JsonResult<uint64_t> JsonReader::read_unsigned(std::string_view what, uint64_t max) {
  KELP_ASSIGN_OR_RETURN(JsonNumber n, read_integer(what));
  // parse_number gives Signed only to numbers below zero, so that kind alone is out of range here.
  if (n.kind == JsonNumber::Kind::Signed || n.u > max) return error(invalid_value(n.describe(), what));
  return n.u;
}

JsonResult<int64_t> JsonReader::read_signed(std::string_view what, int64_t min, int64_t max) {
  KELP_ASSIGN_OR_RETURN(JsonNumber n, read_integer(what));
  // One bound is enough per kind, provided min <= 0 <= max: Signed is below zero, Unsigned is not.
  // For i32, -2147483648 passes and 2147483648 fails.
  bool in_range = n.kind == JsonNumber::Kind::Signed ? n.i >= min : n.u <= static_cast<uint64_t>(max);
  if (!in_range) return error(invalid_value(n.describe(), what));
  return n.kind == JsonNumber::Kind::Signed ? n.i : static_cast<int64_t>(n.u);
}

JsonResult<std::string_view> JsonReader::read_string() {
  std::optional<char> c = peek_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c != '"') return invalid_type_here("a string");
  eat();
  return parse_str();
}

// On false nothing but whitespace has been consumed, so the caller can go on to read the value as
// another type.
JsonResult<bool> JsonReader::read_null() {
  std::optional<char> c = peek_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c != 'n') return false;
  eat();
  KELP_TRY(parse_ident("ull"));
  return true;
}

JsonResult<bool> JsonSeq::next() { return seq_next(r_, first_); }

// For use after the last wanted element. Eats the bracket but leaves the nesting budget alone, so
// leave() is up to whoever called enter().
JsonResult<void> JsonSeq::end() {
  std::optional<char> c = r_.peek_whitespace();
  if (!c) return r_.peek_error(kEofList);
  if (*c == ']') {
    r_.eat();
    return {};
  }
  if (*c == ',') {
    r_.eat();
    std::optional<char> after = r_.peek_whitespace();
    // Looks past the comma to tell [1,] from [1,2]; text that ends after the comma counts as
    // trailing characters.
    return r_.peek_error(after == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return r_.peek_error(kTrailingCharacters);
}

JsonResult<std::optional<std::string_view>> JsonMap::next_key() { return map_next_key(r_, first_); }

JsonResult<void> JsonMap::colon() { return map_colon(r_); }

JsonResult<void> JsonMap::end() {
  std::optional<char> c = r_.peek_whitespace();
  if (!c) return r_.peek_error(kEofObject);
  if (*c == '}') {
    r_.eat();
    return {};
  }
  // Unlike JsonSeq::end, a comma is refused without looking further, so an extra member and a
  // dangling comma give the same message.
  return r_.peek_error(*c == ',' ? kTrailingComma : kTrailingCharacters);
}

}  // namespace kelp
