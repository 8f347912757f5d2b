// Helpers for the diagnostic forms of engine types: quoted text with
// escapes, doubles in their shortest round-trip form; and the fatal stop
// (kelp/base/fatal.h), which the engine's files reach through this header.
#ifndef KELP_COMMON_DEBUG_H_
#define KELP_COMMON_DEBUG_H_

#include <string>
#include <string_view>

#include "kelp/base/fatal.h"

namespace kelp {

// Appends `s` in double quotes; quote, backslash and control characters are
// escaped (\" \\ \n \r \t \0, others as \u{1b}).
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Appends the shortest decimal text that reads back as `d`, with ".0" added
// to integral values ("1.0", "-0.0", "1e20", "NaN", "inf").
void append_debug_f64(std::string& out, double d);

// Appends bytes as a list of numbers: "[104, 105]".
void append_debug_bytes(std::string& out, std::string_view bytes);

// The expanded form of a one-line diagnostic text: every field, item and
// entry on its own line, indented four blanks per level, each followed by a
// comma. Empty groups stay "[]", "{}", "()". Groups that are a type's own
// text rather than a tuple (a blank inside the parentheses that does not
// follow a comma or open a record, as in "Normal(Map 5@7)") stay as they are.
// Quoted text is copied unchanged.
//   "IdFull { peer: 7, lamport: 2, counter: 5 }" becomes
//   IdFull {
//       peer: 7,
//       lamport: 2,
//       counter: 5,
//   }
std::string debug_expanded(std::string_view one_line);

// The expanded form of any engine value with a debug_string().
template <typename T>
std::string debug_string_expanded(const T& value) {
  return debug_expanded(value.debug_string());
}

// The hexadecimal form of a one-line diagnostic text: every integer that
// stands as a value (a field, item, entry, key or payload) in lowercase
// hexadecimal digits without prefix, a negative one as "-" and its
// magnitude. Doubles, quoted text and a type's own text ("5@7",
// "Normal(Map 5@7)") stay as they are. Compose with debug_expanded for
// both forms.
//   "IdFull { peer: 255, lamport: 16, counter: -1 }" becomes
//   "IdFull { peer: ff, lamport: 10, counter: -1 }"
std::string debug_hex(std::string_view one_line);

template <typename T>
std::string debug_string_hex(const T& value) {
  return debug_hex(value.debug_string());
}

}  // namespace kelp

#endif  // KELP_COMMON_DEBUG_H_
