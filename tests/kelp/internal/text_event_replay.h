// A text event replayed onto the text it describes: the document and
// handler tests check the positions of text events against the texts
// themselves with it.
#ifndef KELP_TESTS_INTERNAL_TEXT_EVENT_REPLAY_H_
#define KELP_TESTS_INTERNAL_TEXT_EVENT_REPLAY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/event/state_diff.h"

namespace kelp {

// The characters of a UTF-8 text.
inline std::vector<std::string> text_chars(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_char_len(static_cast<uint8_t>(text[i]));
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// `text` with a text event's delta applied (positions in characters).
inline std::string apply_text_event(const std::string& text, const TextEventDiff& diff) {
  std::vector<std::string> in = text_chars(text);
  std::string out;
  size_t at = 0;
  for (const TextDeltaItem& item : diff.delta.items()) {
    if (const auto* r = item.as_retain()) {
      for (uint64_t i = 0; i < r->len && at < in.size(); ++i) out += in[at++];
    } else {
      const auto& rep = *item.as_replace();
      out += std::string(rep.value.bytes());
      at += rep.delete_;
    }
  }
  while (at < in.size()) out += in[at++];
  return out;
}

}  // namespace kelp

#endif  // KELP_TESTS_INTERNAL_TEXT_EVENT_REPLAY_H_
