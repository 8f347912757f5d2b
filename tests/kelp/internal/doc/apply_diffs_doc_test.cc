// Diffs replayed onto a plain value follow the document: a subscriber that
// applies every event at its path keeps the document's deep value, through
// containers of every kind, styles and checkouts back and forth.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/apply_diffs.h"
#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/random_edits.h"

namespace kelp {
namespace apply_diffs_doc_test {

using testing::doc_with_peer;
using testing::live_containers;

// The document's deep value as read once, then kept by its events.
struct Mirror {
  KelpValue value;
  Subscription sub;

  explicit Mirror(KelpDocImpl& doc) : value(doc.get_deep_value()) {
    sub = doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) {
      for (const TargetDiff* d : e.diffs) {
        std::vector<Index> path;
        for (const auto& step : d->path) path.push_back(step.second);
        apply_diffs_at_path(value, path, {&d->diff, 1});
      }
    }));
  }
};

// Text inserts at character positions (style anchors may lie between
// them).
Result<void> text_insert(KelpDocImpl& doc, uint32_t pos, const std::string& text) {
  return doc.get_text("t").insert(pos, text, TextUnit::Unicode);
}

uint32_t text_len(const KelpDocImpl& doc) {
  const KelpValue deep = doc.get_deep_value();
  const KelpValue* t = deep.get_by_key("t");
  return t ? static_cast<uint32_t>(unicode_len_of(t->as_string())) : 0;
}

TEST(ApplyDiffsDocTest, ReplayedEventsKeepTheDeepValue) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    testing::RandomEditor editor(seed);
    KelpDocImpl doc = doc_with_peer(1);
    ASSERT_TRUE(text_insert(doc, 0, "start").ok());
    (void)testing::live_containers_with_text(doc);  // every root exists from here on
    doc.commit();
    Mirror mirror(doc);
    std::vector<Frontiers> versions;
    const char* const words[] = {"a", "ß", "€x", "😀"};
    for (int step = 0; step < 60; ++step) {
      std::vector<Handler> live = live_containers(doc);
      const Handler& h = live[pick(live.size())];
      switch (pick(6)) {
        case 4:  // anything, nested texts and styles too
          editor.edit(doc, step);
          break;
        case 0:
          ASSERT_TRUE(text_insert(doc, static_cast<uint32_t>(pick(text_len(doc) + 1)), words[pick(4)]).ok());
          break;
        case 1:  // a child container
          if (const MapHandler* m = h.as_map()) {
            ASSERT_TRUE(m->insert_container("c" + std::to_string(pick(3)),
                                            *Handler::new_detached(pick(2) ? ContainerType::Map : ContainerType::List))
                            .ok());
          } else if (const ListHandler* l = h.as_list()) {
            ASSERT_TRUE(l->insert_container(pick(l->len() + 1), *Handler::new_detached(ContainerType::Map)).ok());
          }
          break;
        case 2:  // a delete
          if (const MapHandler* m = h.as_map()) {
            ASSERT_TRUE(m->delete_("k" + std::to_string(pick(3))).ok());
          } else if (const ListHandler* l = h.as_list(); l && l->len() > 0) {
            uint64_t at = pick(l->len());
            ASSERT_TRUE(l->delete_(at, 1 + pick(l->len() - at)).ok());
          }
          break;
        default:  // a plain value
          if (const MapHandler* m = h.as_map()) {
            ASSERT_TRUE(m->insert("k" + std::to_string(pick(3)), KelpValue::from_i64(step)).ok());
          } else if (const ListHandler* l = h.as_list()) {
            ASSERT_TRUE(l->insert(pick(l->len() + 1), KelpValue::from_i64(step)).ok());
          }
      }
      doc.commit();
      versions.push_back(doc.oplog_frontiers());
      ASSERT_EQ(mirror.value, doc.get_deep_value()) << "step " << step;
      if (step % 10 == 9) {  // a look back, then back to the latest
        ASSERT_TRUE(doc.checkout(versions[pick(versions.size())]).ok());
        ASSERT_EQ(mirror.value, doc.get_deep_value()) << "checkout at step " << step;
        ASSERT_TRUE(doc.checkout_to_latest().ok());
        ASSERT_EQ(mirror.value, doc.get_deep_value()) << "latest at step " << step;
      }
    }
  }
}

}  // namespace apply_diffs_doc_test
}  // namespace kelp
