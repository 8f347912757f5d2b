// Text edits for the document tests, made the way the text handler makes
// them: positions in characters are turned into entity positions
// (characters and style anchors count one each) by the state's own rules,
// and each op goes through the open transaction with its event hint. Also
// a text's styled read, and text changes crafted as a peer could send them.
#ifndef TESTS_KELP_INTERNAL_DOC_TEXT_EDITS_H_
#define TESTS_KELP_INTERNAL_DOC_TEXT_EDITS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelp/base/fatal.h"
#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/state/richtext_state.h"

namespace kelp::testing {

// The id of the element at entity `pos` of a text state: a character's, or
// an anchor's (a Start anchor has its style's id, an End anchor the next).
template <typename Text>
ID elem_id_at(const Text& text, uint64_t pos) {
  std::optional<ID> out;
  uint64_t at = 0;
  text.for_each_elem([&](const RichtextElem& e) {
    uint64_t n = e.entity_len();
    if (!out && pos < at + n) {
      if (const TextChunk* t = e.text()) {
        out = ID{t->id().peer, static_cast<Counter>(t->id().counter + static_cast<Counter>(pos - at))};
      } else {
        const StyleAnchor& a = *e.anchor();
        out = a.style->id();
        if (a.anchor_type == AnchorType::End) out->counter += 1;
      }
    }
    at += n;
  });
  return *out;
}

// Runs f on the loaded rope of text `idx` under the state lock.
template <typename F>
auto with_text(KelpDocImpl& doc, ContainerIdx idx, F&& f) {
  return doc.with_state([&](DocState& s) {
    auto held = s.store().get_or_create_mut(idx);
    EXPECT_TRUE(held.ok());
    auto text = (*held)->as_richtext();
    if (!text.ok()) fatal("not a text: " + text.error());
    return f((*text)->loaded());
  });
}

// The text as styled spans ({"insert", "attributes"} maps).
inline KelpValue richtext_value(KelpDocImpl& doc, ContainerIdx idx) {
  return with_text(doc, idx, [](RichtextState& t) { return t.get_richtext_value(); });
}

struct TextEditor {
  KelpDocImpl& doc;
  ContainerIdx idx;

  uint64_t len() {
    return with_text(doc, idx, [](RichtextState& t) { return t.len_unicode(); });
  }
  uint64_t entity_len() {
    return with_text(doc, idx, [](RichtextState& t) { return t.len_entity(); });
  }

  // `text` at character `pos`, placed among the anchors there by their
  // expand rules.
  Result<void> insert(uint64_t pos, const std::string& text) {
    KELP_TRY(with_text(doc, idx, [&](RichtextState& t) { return t.check_pos(pos, TextPosKind::Unicode); }));
    auto [entity, styles] = with_text(doc, idx, [&](RichtextState& t) {
      uint64_t e = t.get_entity_index_for_text_insert(pos, TextPosKind::Unicode).first;
      return std::make_pair(e, t.inherited_styles_at(e));
    });
    auto n = static_cast<uint32_t>(unicode_len_of(text));
    return doc.with_txn([&](Transaction& txn) {
      return txn.apply_local_op(
          idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text), static_cast<uint32_t>(entity)})),
          EventHint{EventHint::InsertText{static_cast<uint32_t>(pos), n, n, std::move(styles)}}, doc);
    });
  }
  // The characters [pos, pos + len): the text runs between the anchors,
  // the last run first; the anchors stay.
  Result<void> erase(uint64_t pos, uint64_t len) {
    std::vector<TextEntityRange> runs =
        with_text(doc, idx, [&](RichtextState& t) { return t.get_text_entity_ranges(pos, len, TextPosKind::Unicode); });
    for (size_t i = runs.size(); i-- > 0;) {
      const TextEntityRange& r = runs[i];
      // The event position of a run is its entity start less the anchors
      // before it; the runs after it are gone already.
      uint64_t event = with_text(doc, idx, [&](RichtextState& t) { return t.event_index_of_entity(r.entity_start); });
      KELP_TRY(erase_entities(r.entity_start, r.entity_end - r.entity_start, r.id_start, event, r.event_len));
    }
    return {};
  }
  // The one entity at `pos`, a character or an anchor: no handler deletes
  // an anchor, but a peer's op may.
  Result<void> erase_entity(uint64_t pos) {
    auto [id, event, chars] = with_text(doc, idx, [&](RichtextState& t) {
      uint64_t e = t.event_index_of_entity(pos);
      return std::make_tuple(elem_id_at(t, pos), e, t.event_index_of_entity(pos + 1) - e);
    });
    return erase_entities(pos, 1, id, event, chars);
  }
  // Entities [pos, pos + len) whatever they hold, anchors too: no handler
  // does this, but a peer's op may. The elements must have consecutive ids
  // from `first` on, as a deletion's do.
  Result<void> erase_entities(uint64_t pos, uint64_t len, ID first, uint64_t event_pos, uint64_t event_len) {
    DeleteSpanWithId span{first, DeleteSpan{static_cast<int64_t>(pos), static_cast<int64_t>(len)}};
    EventHint hint{EventHint::DeleteText{DeleteSpan{static_cast<int64_t>(event_pos), static_cast<int64_t>(event_len)},
                                         static_cast<size_t>(event_len)}};
    return doc.with_txn(
        [&](Transaction& txn) { return txn.apply_local_op(idx, RawOpContent(ListOp(span)), hint, doc); });
  }
  // Styles the characters [start, end) with key = value (null unmarks);
  // the anchors go where typed text would.
  Result<void> mark(uint64_t start, uint64_t end, const std::string& key, KelpValue value) {
    if (len() == 0) return {};
    auto [s, e] = with_text(doc, idx, [&](RichtextState& t) {
      auto [a, b, styles] = t.mark_range_to_entity_range(start, end, TextPosKind::Unicode);
      return std::make_pair(a, b);
    });
    InternalString k(key);
    uint8_t info = doc.config().text_styles().get_expand_for_key(k, value.is_null())->data;
    return doc.with_txn([&](Transaction& txn) -> Result<void> {
      KELP_TRY(txn.apply_local_op(
          idx,
          RawOpContent(ListOp(ListOp::StyleStart{static_cast<uint32_t>(s), static_cast<uint32_t>(e), k, value, info})),
          EventHint{EventHint::Mark{static_cast<uint32_t>(start), static_cast<uint32_t>(end), k, value}}, doc));
      return txn.apply_local_op(idx, RawOpContent(ListOp(ListOp::StyleEnd{})), EventHint{EventHint::MarkEnd{}}, doc);
    });
  }
};

// A new empty text under `key` of map `map` / at `pos` of list `list`.
inline ContainerIdx new_text_in_map(KelpDocImpl& doc, ContainerIdx map, const std::string& key) {
  ContainerID id;
  EXPECT_TRUE(doc.with_txn([&](Transaction& txn) {
                   id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Text);
                   KelpValue v = KelpValue::from_container(id);
                   return txn.apply_local_op(map, RawOpContent(MapOpContent{InternalString(key), v}),
                                             EventHint{EventHint::Map{InternalString(key), v}}, doc);
                 })
                  .ok());
  return doc.arena().register_container(id);
}
inline ContainerIdx new_text_in_list(KelpDocImpl& doc, ContainerIdx list, uint64_t pos) {
  ContainerID id;
  EXPECT_TRUE(doc.with_txn([&](Transaction& txn) {
                   id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Text);
                   std::vector<KelpValue> one{KelpValue::from_container(id)};
                   return txn.apply_local_op(
                       list, RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), pos})),
                       EventHint{EventHint::InsertList{1, static_cast<size_t>(pos)}}, doc);
                 })
                  .ok());
  return doc.arena().register_container(id);
}

// A change of text ops made by hand, as a peer could send it: positions are
// entity positions of the op's own version, taken as they are.
struct TextChange {
  const SharedArena& arena;
  ContainerIdx idx;
  Change change;

  TextChange(const SharedArena& a, ContainerIdx text, ID id, Lamport lamport, Frontiers deps) : arena(a), idx(text) {
    change.id = id;
    change.lamport = lamport;
    change.deps = std::move(deps);
  }
  Counter next() const { return change.id.counter + static_cast<Counter>(change.atom_len()); }
  TextChange& insert(uint32_t pos, const std::string& text) {
    StrAllocResult r = arena.alloc_str(text);
    StoredListOp::InsertText t{r.slice, static_cast<uint32_t>(r.unicode_start),
                               static_cast<uint32_t>(r.unicode_end - r.unicode_start), pos};
    change.push_op(Op(next(), idx, StoredListOp(std::move(t))));
    return *this;
  }
  TextChange& erase(int64_t pos, int64_t len, ID first) {
    change.push_op(Op(next(), idx, StoredListOp::new_del(first, pos, len)));
    return *this;
  }
  TextChange& mark(uint32_t start, uint32_t end, const std::string& key, KelpValue value) {
    change.push_op(Op(next(), idx,
                      StoredListOp(StoredListOp::StyleStart{start, end, InternalString(key), std::move(value), 0x84})));
    change.push_op(Op(next(), idx, StoredListOp(StoredListOp::StyleEnd{})));
    return *this;
  }
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_TEXT_EDITS_H_
