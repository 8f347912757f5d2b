// Random edits through the handlers over the roots "m" (a map), "l" (a
// list) and "t" (a text), with maps, lists and texts nested under them:
// values set and deleted, children inserted, list runs deleted, text typed,
// deleted, styled and unstyled. And the document's value with every text
// read with its styles, the form the tests compare.
#ifndef TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_
#define TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp::testing {

// Every live container under the three roots, roots first.
inline std::vector<Handler> live_containers_with_text(const KelpDocImpl& doc) {
  return with_live_children({Handler(doc.get_map("m")), Handler(doc.get_list("l")), Handler(doc.get_text("t"))});
}

// A container's value with its children's contents and each text as its
// styled spans: equal for equal content whatever ids the children have.
inline KelpValue styled_value(const Handler& h) {
  if (const TextHandler* t = h.as_text()) return t->get_richtext_value();
  if (const MapHandler* m = h.as_map()) {
    KelpValueMap out;
    for (const InternalString& key : m->keys()) {
      std::optional<ValueOrHandler> v = m->get(key.as_str());
      if (v) out.emplace(std::string(key.as_str()), v->is_handler() ? styled_value(v->handler()) : v->value());
    }
    return KelpValue::from_map(std::move(out));
  }
  if (const ListHandler* l = h.as_list()) {
    std::vector<KelpValue> out;
    for (uint64_t k = 0, n = l->len(); k < n; ++k) {
      std::optional<ValueOrHandler> v = l->get_value_or_handler(k);
      if (v) out.push_back(v->is_handler() ? styled_value(v->handler()) : v->value());
    }
    return KelpValue::from_values(std::move(out));
  }
  return KelpValue();
}

// The three roots' styled values, as a map by root name.
inline KelpValue styled_value(const KelpDocImpl& doc) {
  KelpValueMap out;
  out.emplace("m", styled_value(Handler(doc.get_map("m"))));
  out.emplace("l", styled_value(Handler(doc.get_list("l"))));
  out.emplace("t", styled_value(Handler(doc.get_text("t"))));
  return KelpValue::from_map(std::move(out));
}

struct RandomEditor {
  std::mt19937 rng;

  explicit RandomEditor(uint32_t seed) : rng(seed) {}

  uint64_t pick(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  ContainerType child_kind() {
    static const ContainerType kKinds[] = {ContainerType::Map, ContainerType::List, ContainerType::Text};
    return kKinds[pick(3)];
  }

  // One edit of a random live container in the open transaction (not
  // committed); `tag` is the value written.
  void edit(const KelpDocImpl& doc, int64_t tag) {
    std::vector<Handler> live = live_containers_with_text(doc);
    const Handler& h = live[pick(live.size())];
    const uint64_t what = pick(4);
    if (const MapHandler* m = h.as_map()) {
      std::string key = "k" + std::to_string(pick(3));
      if (what == 0) {
        EXPECT_TRUE(m->insert_container(key, *Handler::new_detached(child_kind())).ok());
      } else if (what == 1) {
        EXPECT_TRUE(m->delete_(key).ok());
      } else {
        EXPECT_TRUE(m->insert(key, KelpValue::from_i64(tag)).ok());
      }
    } else if (const ListHandler* l = h.as_list()) {
      if (what == 0) {
        EXPECT_TRUE(l->insert_container(pick(l->len() + 1), *Handler::new_detached(child_kind())).ok());
      } else if (what == 1 && l->len() > 0) {
        uint64_t at = pick(l->len());
        EXPECT_TRUE(l->delete_(at, 1 + pick(l->len() - at)).ok());
      } else {
        EXPECT_TRUE(l->insert(pick(l->len() + 1), KelpValue::from_i64(tag)).ok());
      }
    } else if (const TextHandler* t = h.as_text()) {
      edit_text(*t);
    }
  }

  // Typing (more often than the rest), deleting, styling and unstyling.
  void edit_text(const TextHandler& t) {
    static const char* const kWords[] = {"a", "bc", "é", "xyz", "€", "😀", " "};
    static const char* const kKeys[] = {"bold", "link"};
    const uint64_t len = t.len_unicode();
    const uint64_t what = pick(6);
    if (len == 0 || what < 3) {
      EXPECT_TRUE(t.insert(pick(len + 1), kWords[pick(7)], TextUnit::Unicode).ok());
      return;
    }
    const uint64_t start = pick(len);
    const uint64_t end = start + 1 + pick(len - start);
    if (what == 3) {
      EXPECT_TRUE(t.delete_(start, end - start, TextUnit::Unicode).ok());
    } else if (what == 4) {
      const char* key = kKeys[pick(2)];
      KelpValue v = key[0] == 'b' ? KelpValue::from_bool(true) : KelpValue::from_text("u" + std::to_string(pick(3)));
      EXPECT_TRUE(t.mark(start, end, key, std::move(v), TextUnit::Unicode).ok());
    } else {
      EXPECT_TRUE(t.unmark(start, end, kKeys[pick(2)], TextUnit::Unicode).ok());
    }
  }
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_
