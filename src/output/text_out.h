// Printing text that came from outside (titles, descriptions, labels, log
// messages: other machines reach them through sync and import) so that it
// cannot drive the terminal, and printing JSON values compactly.
#ifndef KO_OUTPUT_TEXT_OUT_H_
#define KO_OUTPUT_TEXT_OUT_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ko {

// Appends `text` with every control character escaped (escape.h).
void append_text(std::string& out, std::string_view text);

// As append_text, but line feeds are kept: a description or log message of
// several lines prints as several lines.
void append_text_block(std::string& out, std::string_view text);

// Appends the compact form of `value` and a newline; text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes.
void append_json_line(std::string& out, const nlohmann::json& value);

}  // namespace ko

#endif  // KO_OUTPUT_TEXT_OUT_H_
