/*
 * Edits the texts of a document by applying ops to transactions directly. An edit has two steps:
 * with_text reads the loaded rope to turn Unicode character positions into entity positions, which
 * count style anchors as well as characters, and a transaction then applies the op, with an
 * EventHint in character positions. Entity positions hold just for the state they were read from,
 * so the text must not change between the steps. On top of these helpers stand the search for a
 * document's texts, their styled read, a fixed round of edits and a sample history by two peers.
 */
#include "fuzz/text_edit.h"

#include <algorithm>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp::fuzz {

namespace {

// The id names the same text in every document, but a ContainerIdx belongs to one document's
// arena, so the id is registered again for each document.
const ContainerID kRootText = ContainerID::new_root("t", ContainerType::Text);

// Runs f on the loaded rope of text `idx`; none when its state does not
// read.
template <typename F>
auto with_text(KelpDocImpl& doc, ContainerIdx idx, F&& f)
    -> std::optional<decltype(f(std::declval<RichtextState&>()))> {
  // When f itself returns an optional, the result has two levels: the outer is empty when the
  // state does not read, the inner when f refused the positions. Callers test both. f has to
  // return values, not references into the rope, because they are used after with_state has ended.
  return doc.with_state([&](DocState& s) -> std::optional<decltype(f(std::declval<RichtextState&>()))> {
    auto held = s.store().get_or_create_mut(idx);
    if (!held.ok()) return std::nullopt;
    auto text = (*held)->as_richtext();
    if (!text.ok()) return std::nullopt;
    return f((*text)->loaded());
  });
}

// A refused position or an unreadable state gives success with nothing written. The styles
// inherited at the insertion point go into the event hint, not into the op.
Result<void> insert(KelpDocImpl& doc, ContainerIdx idx, uint64_t pos, const std::string& text) {
  auto at = with_text(doc, idx, [&](RichtextState& t) -> std::optional<std::pair<uint64_t, StyleMeta>> {
    if (!t.check_pos(pos, TextPosKind::Unicode).ok()) return std::nullopt;
    uint64_t entity = t.get_entity_index_for_text_insert(pos, TextPosKind::Unicode).first;
    return std::make_pair(entity, t.inherited_styles_at(entity));
  });
  if (!at || !*at) return {};
  // Lengths count Unicode characters, not bytes: "fuzz é" has 6 characters but 7 bytes in UTF-8.
  auto n = static_cast<uint32_t>(unicode_len_of(text));
  return doc.with_txn([&](Transaction& txn) {
    return txn.apply_local_op(
        idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text), static_cast<uint32_t>((*at)->first)})),
        EventHint{EventHint::InsertText{static_cast<uint32_t>(pos), n, n, (*at)->second}}, doc);
  });
}

// Writes a style as two ops, a start anchor that carries the entity range, key and value, and an
// end anchor. A range that is reversed or runs past the text, an empty text, or a key without a
// style setting gives success with nothing written.
Result<void> mark(KelpDocImpl& doc, ContainerIdx idx, uint64_t start, uint64_t end, const char* key, KelpValue value) {
  auto range = with_text(doc, idx, [&](RichtextState& t) -> std::optional<std::pair<uint64_t, uint64_t>> {
    // Marking an empty text is the caller's mistake (a fatal stop).
    if (t.is_empty() || end > t.len_unicode() || start > end) return std::nullopt;
    auto [a, b, styles] = t.mark_range_to_entity_range(start, end, TextPosKind::Unicode);
    return std::make_pair(a, b);
  });
  if (!range || !*range) return {};
  const auto& [s, e] = **range;
  InternalString k(key);
  // A null value removes the style, and removal may expand differently at its edges from setting
  // it, so the lookup is told which of the two this is.
  std::optional<TextStyleInfoFlag> info = doc.config().text_styles().get_expand_for_key(k, value.is_null());
  if (!info) return {};
  return doc.with_txn([&](Transaction& txn) -> Result<void> {
    KELP_TRY(txn.apply_local_op(
        idx,
        RawOpContent(
            ListOp(ListOp::StyleStart{static_cast<uint32_t>(s), static_cast<uint32_t>(e), k, value, info->data})),
        EventHint{EventHint::Mark{static_cast<uint32_t>(start), static_cast<uint32_t>(end), k, value}}, doc));
    // The end op names no range or key of its own. It belongs to the start applied just before it,
    // so both stay in one transaction with no op between them.
    return txn.apply_local_op(idx, RawOpContent(ListOp(ListOp::StyleEnd{})), EventHint{EventHint::MarkEnd{}}, doc);
  });
}

// The characters [pos, pos + len): its text runs, the last first.
Result<void> erase(KelpDocImpl& doc, ContainerIdx idx, uint64_t pos, uint64_t len) {
  // Anchors split the characters into runs. Take "hello wörld" with bold on [0, 5) and a link on
  // [3, 9): the link's start anchor is entity 4, so characters [2, 5) are the runs [3, 4) and [5,
  // 7). All runs are read before the first deletion, as positions of one state.
  auto runs = with_text(doc, idx, [&](RichtextState& t) {
    std::vector<std::pair<TextEntityRange, uint64_t>> out;
    for (const TextEntityRange& r : t.get_text_entity_ranges(pos, len, TextPosKind::Unicode)) {
      out.emplace_back(r, t.event_index_of_entity(r.entity_start));
    }
    return out;
  });
  if (!runs) return {};
  // Going backwards keeps the entity positions right too: with runs [3, 4) and [5, 7), deleting
  // the first one first would shift the other to [4, 6).
  for (size_t i = runs->size(); i-- > 0;) {
    // A run's event position is its entity start less the anchors before
    // it: the runs after it do not move it.
    const auto& [r, event] = (*runs)[i];
    // The op counts in entities and the hint below in characters. In the example above, the space
    // is character 5 but entity 8, with three anchors before it.
    DeleteSpanWithId span{r.id_start, DeleteSpan{static_cast<int64_t>(r.entity_start),
                                                 static_cast<int64_t>(r.entity_end - r.entity_start)}};
    EventHint hint{EventHint::DeleteText{DeleteSpan{static_cast<int64_t>(event), static_cast<int64_t>(r.event_len)},
                                         static_cast<size_t>(r.event_len)}};
    KELP_TRY(
        doc.with_txn([&](Transaction& txn) { return txn.apply_local_op(idx, RawOpContent(ListOp(span)), hint, doc); }));
  }
  return {};
}

uint64_t unicode_len(KelpDocImpl& doc, ContainerIdx idx) {
  // An unreadable text counts as empty, so callers need no separate case for it.
  return with_text(doc, idx, [](RichtextState& t) { return t.len_unicode(); }).value_or(0);
}

// A new text under `key` of map "m", or at the end of list "l".
ContainerIdx new_text(KelpDocImpl& doc, bool in_map) {
  ContainerID id;
  ContainerIdx parent = doc.arena().register_container(in_map ? ContainerID::new_root("m", ContainerType::Map)
                                                              : ContainerID::new_root("l", ContainerType::List));
  uint64_t at = in_map ? 0 : doc.get_list("l").len();
  Result<void> made = doc.with_txn([&](Transaction& txn) {
    // A container's id is the id of the op that creates it. It is worked out from the
    // transaction's next counter, so the op below has to be the next one applied.
    id = ContainerID::new_normal(ID{txn.peer(), txn.next_counter()}, ContainerType::Text);
    KelpValue v = KelpValue::from_container(id);
    // The key is fixed, so a second call on the same document puts its text in place of the first.
    if (in_map) {
      return txn.apply_local_op(parent, RawOpContent(MapOpContent{InternalString("note"), v}),
                                EventHint{EventHint::Map{InternalString("note"), v}}, doc);
    }
    std::vector<KelpValue> one{v};
    return txn.apply_local_op(parent, RawOpContent(ListOp(ListOp::Insert{ListSlice::owned(std::move(one)), at})),
                              EventHint{EventHint::InsertList{1, static_cast<size_t>(at)}}, doc);
  });
  check(made.ok(), "a nested text is made");
  return doc.arena().register_container(id);
}

}  // namespace

// The root text comes first, even when nothing was written to it. The search goes one level deep:
// a text inside a map or list that is itself nested is not found.
std::vector<ContainerIdx> texts_of(KelpDocImpl& doc) {
  std::vector<ContainerIdx> out{doc.arena().register_container(kRootText)};
  auto take = [&](const ValueOrHandler& v) {
    if (v.is_handler() && v.handler().container_type() == ContainerType::Text) out.push_back(v.handler().idx());
  };
  for (const ValueOrHandler& v : doc.get_map("m").values()) take(v);
  ListHandler list = doc.get_list("l");
  for (uint64_t i = 0, n = list.len(); i < n; ++i) {
    if (std::optional<ValueOrHandler> v = list.get_value_or_handler(i)) take(*v);
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> styled_texts(KelpDocImpl& doc) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (ContainerIdx idx : texts_of(doc)) {
    std::optional<ContainerID> id = doc.arena().idx_to_id(idx);
    std::optional<KelpValue> v = with_text(doc, idx, [](RichtextState& t) { return t.get_richtext_value(); });
    // Texts are named by id rather than by index, so that the results of two documents can be
    // compared.
    out.emplace_back(id ? id->to_string() : "?", v ? std::optional<std::string>(canonical(*v)) : std::nullopt);
  }
  return out;
}

void edit_texts(KelpDocImpl& doc) {
  // The indexes are gathered before the first edit. Failed edits are ignored, since a document may
  // hold texts that refuse them.
  for (ContainerIdx idx : texts_of(doc)) {
    uint64_t n = unicode_len(doc, idx);
    (void)insert(doc, idx, n / 2, "fuzz é");
    // The typing changed the length, so it is read again; the marks leave it as it is. A text of
    // 11 characters gets 6 more at position 5, then bold on [0, 8), the link removal on [0, 17)
    // and the deletion of [0, 2).
    n = unicode_len(doc, idx);
    (void)mark(doc, idx, 0, n / 2, "bold", KelpValue::from_bool(true));
    (void)mark(doc, idx, 0, n, "link", KelpValue::null());
    (void)erase(doc, idx, 0, std::min<uint64_t>(n, 2));
  }
  doc.commit();
}

std::vector<uint8_t> two_peer_text_snapshot() {
  KelpDocImpl a = KelpDocImpl::new_public();
  check(a.set_peer_id(1).ok(), "peer 1");
  ContainerIdx root = a.arena().register_container(kRootText);
  // Bold covers "hello" and the link "lo wör", so the two overlap on "lo". The deletion then takes
  // the space between the words and leaves "hellowörld".
  check(insert(a, root, 0, "hello wörld").ok(), "typing");
  check(mark(a, root, 0, 5, "bold", KelpValue::from_bool(true)).ok(), "a bold mark");
  check(mark(a, root, 3, 9, "link", KelpValue::from_text("https://example.com")).ok(), "a link");
  check(erase(a, root, 5, 1).ok(), "a deletion");
  ContainerIdx note = new_text(a, true);
  // The emoji is one Unicode character but two UTF-16 units and four UTF-8 bytes, so a mix-up of
  // units changes the length.
  check(insert(a, note, 0, "a note 😀").ok(), "typing a note");
  a.commit();
  KelpDocImpl b = KelpDocImpl::new_public();
  check(b.set_peer_id(2).ok(), "peer 2");
  // An empty version vector asks for the whole history. Peer 2 takes it before its first edit, so
  // its ops follow peer 1's and are not concurrent with them.
  auto from_a = a.export_(ExportMode::updates(VersionVector()));
  check(from_a.ok() && b.import(*from_a).ok(), "peer 2 takes peer 1's texts");
  ContainerIdx item = new_text(b, false);
  check(insert(b, item, 0, "an item").ok(), "typing an item");
  // This gives "heXYllowörld". The unmark of [1, 4) then covers "eXY", which is part old and part
  // new text inside the bold.
  check(insert(b, b.arena().register_container(kRootText), 2, "XY").ok(), "typing inside the bold");
  check(mark(b, b.arena().register_container(kRootText), 1, 4, "bold", KelpValue::null()).ok(), "an unmark");
  b.commit();
  auto snapshot = b.export_(ExportMode::snapshot());
  check(snapshot.ok(), "the snapshot exports");
  return std::move(snapshot).value();
}

}  // namespace kelp::fuzz
