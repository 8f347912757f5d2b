// Text made safe and measured for a terminal. Titles, descriptions and labels
// come from other people's machines (sync, import); printed raw, a control
// character in them could move the cursor, clear the screen or retitle the
// window. Everything that prints such text passes it through escape_control.
//
// Escaped forms:
//   control character (U+0000..U+001F, U+007F, U+0080..U+009F)
//       -> "\u{" lower-case hex code point without leading zeros "}"
//          e.g. ESC -> \u{1b}, LF -> \u{a}, U+009B -> \u{9b}
//   byte that is not part of valid UTF-8
//       -> "\x" two lower-case hex digits, e.g. \xff
//   every other character is copied unchanged.
#ifndef KO_OUTPUT_ESCAPE_H_
#define KO_OUTPUT_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ko {

// `text` with control characters and invalid bytes in their escaped forms.
std::string escape_control(std::string_view text);

// Appends escape_control(text) to *out without a temporary.
void append_escaped_control(std::string* out, std::string_view text);

// The text in double quotes for messages that name a value exactly:
// '"' -> \", '\' -> \\, tab/LF/CR/NUL -> \t \n \r \0, other control
// characters -> \u{..}, invalid bytes -> \x..; e.g. a"b -> "a\"b".
std::string quote_escaped(std::string_view text);

// Width of `text` in terminal columns: two for an East Asian wide or
// full-width character, none for a combining mark or a format character,
// one for every other character and for each invalid byte.
std::size_t display_width(std::string_view text);

// What a text cut short ends in.
inline constexpr std::string_view kEllipsis = "\u2026";

// The longest prefix of `text` that fits in `columns` - 1 columns, then the
// ellipsis (one column); "" for no columns. For text wider than `columns`:
// the result is at most `columns` wide and never splits a character.
std::string cut_to_width(std::string_view text, std::size_t columns);

}  // namespace ko

#endif  // KO_OUTPUT_ESCAPE_H_
