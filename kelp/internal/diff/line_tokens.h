// LineTokens: two texts cut into lines, each line named by a dense 32-bit
// id, so that the line diff of a text update compares ids, not text.
//
// A line keeps its line feed; text after the last line feed is one more
// line without it (an empty text has no lines, and a text ending in a line
// feed no empty last one). Ids follow first appearance, old text first, so
// equal lines of the two texts share an id.
#ifndef KELP_INTERNAL_DIFF_LINE_TOKENS_H_
#define KELP_INTERNAL_DIFF_LINE_TOKENS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelp {

struct LineTokens {
  LineTokens() = default;
  // lines points into line_ids: a move keeps the nodes, a copy would not.
  LineTokens(const LineTokens&) = delete;
  LineTokens& operator=(const LineTokens&) = delete;
  LineTokens(LineTokens&&) = default;
  LineTokens& operator=(LineTokens&&) = default;

  std::vector<uint32_t> old_ids;  // the old text's lines, in text order
  std::vector<uint32_t> new_ids;  // the new text's lines, in text order
  // Each distinct line once, keyed by its text; lines[id] points at the key.
  std::unordered_map<std::string, uint32_t> line_ids;
  std::vector<const std::string*> lines;

  // Tokenises both texts (the old one is the text being updated).
  static LineTokens build(std::string_view old_text, std::string_view new_text);
  // The id of `line`, a new one when it is not known yet.
  uint32_t intern(std::string_view line);
  // The text of line `id`; valid while the tokens live.
  std::string_view line(uint32_t id) const { return *lines[id]; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_LINE_TOKENS_H_
