/*
 * Appends compact JSON to a string the caller owns, leaving what is already there, so a document
 * can be built from successive calls. Small writers handle strings, doubles and integers. The
 * value writer walks nested lists and maps with its own stack and uses those small writers for
 * leaves and map keys.
 */
#include "kelp/internal/json_schema/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

namespace kelp {

// Plain bytes are not copied one by one: run marks where they began, and they are appended
// together when an escape or the end is reached.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes of multibyte characters could be negative where char is signed, and
    // would be taken for control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double d) {
  // JSON has no number form for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, r.ptr - buf);
  out += text;
  // A whole number such as 3 comes out as "3" and needs ".0" to read back as a double; "1e+22"
  // already has an exponent and stays.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_int(std::string& out, int64_t i) {
  // The longest int64_t text is 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

namespace {

// Writes a value that is no list or map (lists and maps are walked by the
// caller); a binary is a list of numbers.
void append_scalar_json(std::string& out, const KelpValue& v) {
  switch (v.kind()) {
    case KelpValue::Kind::Null: out += "null"; break;
    case KelpValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case KelpValue::Kind::Double: append_json_double(out, v.as_double()); break;
    case KelpValue::Kind::I64: append_json_int(out, v.as_i64()); break;
    case KelpValue::Kind::String: append_json_string(out, v.as_string()); break;
    case KelpValue::Kind::Container: append_json_string(out, v.as_container().to_marked_string()); break;
    case KelpValue::Kind::Binary: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.as_binary()) {
        if (!first) out += ',';
        append_json_uint(out, b);
        first = false;
      }
      out += ']';
      break;
    }
    case KelpValue::Kind::List:
    case KelpValue::Kind::Map: break;
  }
}

}  // namespace

// Each turn writes the pending value, then lets the innermost open frame choose the next one or
// close itself. For [1,[2]] the inner list's frame is pushed after "1,", closes after 2, and the
// outer frame then closes. Nesting costs heap memory instead of call stack.
void append_kelp_value_json(std::string& out, const KelpValue& value) {
  // One frame per open list or map; a map's entries are sorted by key once.
  struct Frame {
    const KelpValue* v;
    size_t next = 0;
    std::vector<std::pair<std::string_view, const KelpValue*>> entries;
  };
  std::vector<Frame> stack;
  const KelpValue* pending = &value;
  for (;;) {
    if (pending) {
      const KelpValue& v = *pending;
      // Cleared so that a turn that only closes a frame does not write the value again.
      pending = nullptr;
      if (v.is_list()) {
        out += '[';
        stack.push_back(Frame{&v, 0, {}});
      } else if (v.is_map()) {
        out += '{';
        Frame f{&v, 0, {}};
        f.entries.reserve(v.as_map().size());
        for (const auto& [k, e] : v.as_map()) f.entries.emplace_back(k, &e);
        // Sorting makes the text independent of the map's iteration order.
        std::sort(f.entries.begin(), f.entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        stack.push_back(std::move(f));
      } else {
        append_scalar_json(out, v);
      }
    }
    // Reached after a lone scalar or once the outermost list or map has closed.
    if (stack.empty()) return;
    // Fetched anew each turn, since a push may move the frames.
    Frame& top = stack.back();
    if (top.v->is_list()) {
      const auto& l = top.v->as_list();
      if (top.next < l.size()) {
        if (top.next > 0) out += ',';
        // next advances before the child is written, so the parent resumes at the following
        // element.
        pending = &l[top.next++];
        continue;
      }
      out += ']';
    } else {
      if (top.next < top.entries.size()) {
        if (top.next > 0) out += ',';
        append_json_string(out, top.entries[top.next].first);
        out += ':';
        pending = top.entries[top.next++].second;
        continue;
      }
      out += '}';
    }
    stack.pop_back();
  }
}

}  // namespace kelp
