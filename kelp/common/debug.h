// Helpers for the diagnostic forms of engine types: quoted text with
// escapes, doubles in their shortest round-trip form, and the fatal stop.
#ifndef KELP_COMMON_DEBUG_H_
#define KELP_COMMON_DEBUG_H_

#include <string>
#include <string_view>

namespace kelp {

// Appends `s` in double quotes; quote, backslash and control characters are
// escaped (\" \\ \n \r \t \0, others as \u{1b}).
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Appends the shortest decimal text that reads back as `d`, with ".0" added
// to integral values ("1.0", "-0.0", "1e20", "NaN", "inf").
void append_debug_f64(std::string& out, double d);

// Prints `msg` to stderr and aborts: a broken internal invariant.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace kelp

#endif  // KELP_COMMON_DEBUG_H_
