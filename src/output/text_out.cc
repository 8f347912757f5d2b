/*
 * Appends outside text and JSON to a caller's string, leaving what it already holds in place.
 */
#include "src/output/text_out.h"

#include <nlohmann/json.hpp>

#include "src/output/escape.h"

namespace ko {

void append_text(std::string& out, std::string_view text) { append_escaped_control(&out, text); }

void append_text_block(std::string& out, std::string_view text) {
  for (;;) {
    std::size_t nl = text.find('\n');
    // With no line feed left, nl is npos and substr takes the whole rest; "a\n" ends on an empty
    // piece.
    append_escaped_control(&out, text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

void append_json_line(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
}

}  // namespace ko
