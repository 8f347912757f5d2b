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

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/handler_fixture.h"
#include "tests/kelp/internal/text_event_replay.h"

namespace kelp {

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

// Puts "abc" in the text and leaves the document detached at that version
// with edits after it: it reads, and refuses edits.
inline void make_read_only(TextFixture& f) {
  ASSERT_TRUE(f.attached.insert(0, "abc", TextUnit::Unicode).ok());
  f.doc.commit();
  Frontiers v = f.doc.oplog_frontiers();
  ASSERT_TRUE(f.attached.insert(3, "d", TextUnit::Unicode).ok());
  ASSERT_TRUE(f.doc.checkout(v).ok());
}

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
