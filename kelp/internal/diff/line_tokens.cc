/*
 * Runs both texts through one table, in which a line's id is its index in lines.
 */
#include "kelp/internal/diff/line_tokens.h"

namespace kelp {

namespace {

void tokenise(LineTokens& tokens, std::string_view text, std::vector<uint32_t>& ids) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Stepping past the line feed keeps it in the line and makes every round consume at least one
    // byte.
    end = end == std::string_view::npos ? text.size() : end + 1;
    ids.push_back(tokens.intern(text.substr(0, end)));
    text.remove_prefix(end);
  }
}

}  // namespace

LineTokens LineTokens::build(std::string_view old_text, std::string_view new_text) {
  LineTokens tokens;
  tokenise(tokens, old_text, tokens.old_ids);
  tokenise(tokens, new_text, tokens.new_ids);
  return tokens;
}

uint32_t LineTokens::intern(std::string_view line) {
  auto [it, added] = line_ids.try_emplace(std::string(line), static_cast<uint32_t>(lines.size()));
  // Rehashing leaves the map's keys in place, so this pointer stays good as lines are added.
  if (added) lines.push_back(&it->first);
  return it->second;
}

}  // namespace kelp
