// The ground of the text handler tests: a text handle attached (the root
// text "t" of a document of peer 7 in auto-commit mode) or detached, and a
// mirror that replays the document's text events onto a string, so that
// the events' positions are checked against the text itself.
#ifndef KELP_TESTS_INTERNAL_HANDLER_TEXT_FIXTURE_H_
#define KELP_TESTS_INTERNAL_HANDLER_TEXT_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/handler_fixture.h"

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

// The text of every commit's event, replayed from the empty text.
class TextEventMirror {
 public:
  explicit TextEventMirror(KelpDocImpl& doc)
      : sub_(doc.subscribe_all(
            std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) {
              for (const TargetDiff* d : e.diffs) {
                if (const auto* t = std::get_if<TextEventDiff>(&d->diff)) text_ = apply_text_event(text_, *t);
              }
            }))) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Subscription sub_;
};

struct TextFixture : HandlerFixture {
  TextHandler attached = doc.get_text("t");
};

// Commits, then moves the document to the empty version and back: the
// text the history's ops give from nothing must be the one the edits left.
inline void expect_history_gives_the_text(KelpDocImpl& doc, const TextHandler& t) {
  doc.commit();
  KelpValue before = t.get_richtext_value();
  ASSERT_TRUE(doc.checkout(Frontiers()).ok());
  EXPECT_EQ(t.to_string(), "");
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(t.get_richtext_value(), before);
}

}  // namespace kelp

#endif  // KELP_TESTS_INTERNAL_HANDLER_TEXT_FIXTURE_H_
