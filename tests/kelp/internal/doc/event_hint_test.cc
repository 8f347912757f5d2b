// Adjacent hints of one container fold as a transaction records them.
#include "kelp/internal/doc/event_hint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp {
namespace {

EventHint typed(uint32_t pos, uint32_t len, const char* bold_by = nullptr) {
  StyleMeta styles;
  if (bold_by) styles.insert(InternalString("bold"), StyleMetaItem{1, 1, KelpValue::from_text(bold_by)});
  return EventHint{EventHint::InsertText{pos, len, len, std::move(styles)}};
}
EventHint text_del(int64_t pos, int64_t signed_len) {
  return EventHint{EventHint::DeleteText{DeleteSpan{pos, signed_len}, static_cast<size_t>(std::abs(signed_len))}};
}
EventHint list_ins(size_t pos, uint32_t len) { return EventHint{EventHint::InsertList{len, pos}}; }
EventHint list_del(int64_t pos, int64_t signed_len) {
  return EventHint{EventHint::DeleteList{DeleteSpanWithId{ID{1, 0}, DeleteSpan{pos, signed_len}}}};
}

// The hints a recording of `in` keeps, each by its debug form.
std::vector<std::string> recorded(const std::vector<EventHint>& in) {
  std::vector<EventHint> kept;
  for (const EventHint& h : in) {
    if (kept.empty() || !kept.back().try_merge(h)) kept.push_back(h);
  }
  std::vector<std::string> out;
  for (const EventHint& h : kept) out.push_back(h.debug_string());
  return out;
}

TEST(EventHintTest, AdjacentHintsFoldAsRecorded) {
  struct Case {
    const char* name;
    std::vector<EventHint> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"typing on", {typed(0, 2), typed(2, 1)}, {"InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: 0 }"}},
      {"typing elsewhere",
       {typed(0, 2), typed(2, 1), typed(5, 1)},
       {"InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: 0 }",
        "InsertText { pos: 5, event_len: 1, unicode_len: 1, styles: 0 }"}},
      {"the same styles",
       {typed(0, 1, "a"), typed(1, 1, "a")},
       {"InsertText { pos: 0, event_len: 2, unicode_len: 2, styles: 1 }"}},
      // Adjacent text whose styles differ stays two hints (its ops fold).
      {"other styles",
       {typed(0, 1), typed(1, 1, "a"), typed(2, 1, "b")},
       {"InsertText { pos: 0, event_len: 1, unicode_len: 1, styles: 0 }",
        "InsertText { pos: 1, event_len: 1, unicode_len: 1, styles: 1 }",
        "InsertText { pos: 2, event_len: 1, unicode_len: 1, styles: 1 }"}},
      {"backspace three times",
       {text_del(5, 1), text_del(4, 1), text_del(3, 1)},
       {"DeleteText { span: DeleteSpan { pos: 5, signed_len: -3 }, unicode_len: 3 }"}},
      {"delete forward three times",
       {text_del(5, 1), text_del(5, 1), text_del(5, 1)},
       {"DeleteText { span: DeleteSpan { pos: 5, signed_len: 3 }, unicode_len: 3 }"}},
      {"a forward delete after a backward run",
       {text_del(5, 1), text_del(4, 1), text_del(5, 1)},
       {"DeleteText { span: DeleteSpan { pos: 5, signed_len: -2 }, unicode_len: 2 }",
        "DeleteText { span: DeleteSpan { pos: 5, signed_len: 1 }, unicode_len: 1 }"}},
      {"list inserts on",
       {list_ins(2, 1), list_ins(3, 2), list_ins(9, 1)},
       {"InsertList { len: 3, pos: 2 }", "InsertList { len: 1, pos: 9 }"}},
      {"list deletes at one place",
       {list_del(2, 1), list_del(2, 1)},
       {"DeleteList(DeleteSpanWithId { id_start: 0@1, span: DeleteSpan { pos: 2, signed_len: 2 } })"}},
      {"a list insert never joins a text insert",
       {list_ins(0, 1), typed(1, 1)},
       {"InsertList { len: 1, pos: 0 }", "InsertText { pos: 1, event_len: 1, unicode_len: 1, styles: 0 }"}},
  };
  for (const Case& c : cases) EXPECT_EQ(recorded(c.in), c.want) << c.name;
}

// A transaction's hints by container: each container keeps its own list
// whatever the number of containers edited (few, or past where an index is
// built), and the containers come in the order first edited.
TEST(EventHintMapTest, EachContainerKeepsItsHints) {
  for (uint32_t containers : {1u, 3u, 15u, 16u, 17u, 60u}) {
    EventHintMap m;
    std::vector<ContainerIdx> order;
    auto idx = [](uint32_t i) { return ContainerIdx::from_index_and_type(i * 7 + 1, ContainerType::List); };
    // Three rounds over every container, the second backwards.
    for (int round = 0; round < 3; ++round) {
      for (uint32_t k = 0; k < containers; ++k) {
        uint32_t i = round == 1 ? containers - 1 - k : k;
        if (round == 0) order.push_back(idx(i));
        m[idx(i)].push_back(list_ins(round, i + 1));
      }
    }
    ASSERT_EQ(m.size(), containers);
    std::vector<ContainerIdx> seen;
    for (const auto& [c, hints] : m) seen.push_back(c);
    EXPECT_EQ(seen, order) << containers;
    for (uint32_t i = 0; i < containers; ++i) {
      auto it = m.find(idx(i));
      ASSERT_NE(it, m.end()) << containers << " " << i;
      ASSERT_EQ(it->second.size(), 3u);
      for (size_t round = 0; round < 3; ++round) {
        EXPECT_EQ(it->second[round].debug_string(), list_ins(round, i + 1).debug_string());
      }
    }
    EXPECT_EQ(m.find(idx(containers + 5)), m.end());
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find(idx(0)), m.end());
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.begin(), m.end());
    // Entered again after the clear, a container starts with no hints.
    for (uint32_t i = 0; i < containers; ++i) EXPECT_TRUE(m[idx(i)].empty()) << containers << " " << i;
    // Another container after a clear: the old one is gone, the new one
    // alone and empty, and its hints are its own.
    m[idx(0)].push_back(list_ins(7, 1));
    m.clear();
    ContainerIdx other = idx(containers + 9);
    EXPECT_TRUE(m[other].empty()) << containers;
    m[other].push_back(list_ins(8, 2));
    EXPECT_EQ(m.find(idx(0)), m.end()) << containers;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, other);
    ASSERT_EQ(m.begin()->second.size(), 1u);
    EXPECT_EQ(m.begin()->second[0].debug_string(), list_ins(8, 2).debug_string());
    // A map moved away leaves an empty one behind.
    EventHintMap moved(std::move(m));
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m[other].empty());
  }
}

}  // namespace
}  // namespace kelp
