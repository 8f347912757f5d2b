/*
 * Keeps a rich text as a rope of text chunks and style anchors beside a map of styles, and finds,
 * edits and reads it by position. A position becomes a leaf cursor through a tree query, or
 * through a memo of the last leaf used and its starts in each unit, which spares typing the walk.
 * Rope and style map are both indexed by entities, so an edit has to reach both. Length changes
 * made inside a leaf are deferred and settled into the tree's counts later. Edits that may move
 * leaves clear the memo or point it at the leaf they end in.
 */
#include "kelp/internal/container/richtext/richtext_state.h"

#include <algorithm>

#include "kelp/base/fatal.h"
#include "kelp/internal/container/richtext/pos_query.h"

namespace kelp {

namespace {

const Styles& no_styles() {
  // Allocated once and not freed, so the pointer that put_elem_at_entity hands out stays valid
  // until the program ends.
  static const Styles* const kEmpty = new Styles();
  return *kEmpty;
}

// Sums one PosCache count over everything before a cursor.
struct PrefixVisitor {
  TextPosKind kind;
  // Points at the caller's total, so the visitor can be passed as a temporary.
  uint64_t* sum;
  void operator()(const PosCache& c) const { *sum += static_cast<uint64_t>(c.get(kind)); }
  void operator()(const RichtextElem& e, size_t off) const { *sum += e.prefix_len(kind, off); }
};

}  // namespace

// ---- The styled walk. ----

ChunkStyleIter::ChunkStyleIter(const RichtextState& state) {
  // Without styles runs_ stays empty, and next_styled_span then reports each chunk as plain.
  if (state.style_map() != nullptr && state.style_map()->ever_styled()) runs_ = state.style_map()->styled_runs();
}

// Expects the rope's elements in order from the first one, because pos_ is a running entity index
// and the runs are used up front to back. An anchor moves pos_ by one and yields no span. A chunk
// takes the style of the run that holds its first entity.
std::optional<RichtextSpan> ChunkStyleIter::next_styled_span(const RichtextElem& elem) {
  const TextChunk* t = elem.text();
  if (t == nullptr) {
    pos_ += 1;
    return std::nullopt;
  }
  bool applies = false;
  for (;;) {
    if (!current_) {
      if (next_run_ >= runs_.size()) break;
      current_ = runs_[next_run_++];
      current_meta_ = StyleMeta::from_styles(*current_->styles);
    }
    // The run starts later, so it stays in current_ for a following chunk. With runs [2, 5) and
    // [8, 9) and a chunk at 6, the first run is dropped, the second is kept, and the chunk is
    // plain.
    if (pos_ < current_->start) break;
    if (pos_ < current_->end) {
      applies = true;
      break;
    }
    current_.reset();
  }
  pos_ += t->unicode_len();
  if (!applies) return RichtextSpan{t->bytes(), StyleMeta(), nullptr};
  return RichtextSpan{t->bytes(), current_meta_, current_->styles};
}

// ---- Entity to event positions. ----

uint64_t EntityToEventConverter::event_index(uint64_t entity) {
  if (last_) {
    if (entity == last_->entity) return last_->event;
    if (entity < last_->entity) fatal("assertion failed: entity_index > last.entity_index");
    // Offset in the remembered leaf. If entity 10 was at offset 2 of a leaf of 6 entities, 13
    // gives offset 5 and stays in the leaf, while 14 gives 6 and needs a new search. Queries may
    // not go back before the remembered entity, and the rope must not change between them.
    uint64_t off = entity - last_->entity + last_->cursor.offset;
    if (off < last_->elem_len) return state_->cursor_event_index(BTreeCursor{last_->cursor.leaf, off});
  }
  if (entity == 0 || state_->is_empty()) return 0;
  auto [cursor, event] = state_->entity_cursor(entity);
  last_ = Last{cursor, entity, event, state_->rope().get_elem(cursor.leaf)->entity_len()};
  return event;
}

// ---- Copies and building. ----

RichtextState RichtextState::clone() const {
  // The memo is left out: the copy starts without one and builds its own.
  RichtextState s;
  s.tree_ = tree().clone();
  if (style_map_) s.style_map_ = std::make_unique<StyleRangeMap>(style_map_->clone());
  return s;
}

RichtextState RichtextState::from_elements(std::vector<RichtextElem> elems,
                                           const std::vector<std::tuple<StyleOpRef, uint64_t, uint64_t>>& styles) {
  RichtextState s;
  s.tree_ = BTree<RichtextElems>::from_elements(std::move(elems));
  // Only the style map is filled here. The Start and End anchors must already be among elems, and
  // the ranges are entity indexes that count them.
  for (const auto& [op, start, end] : styles) s.record_style(start, end, op);
  return s;
}

// ---- Queries. ----

void RichtextState::settle_pending_diff() const {
  // Brings the tree's counts up to date with a leaf that was changed in place. pending_leaf_ must
  // be set, as it is read untested; clearing both fields afterwards keeps the change from being
  // counted twice.
  tree_.add_leaf_cache_diff(*pending_leaf_, pending_diff_);
  pending_leaf_.reset();
  pending_diff_ = PosCache{};
}

// Pairs the cursor with the count of entities before it. The result is none when the query finds
// no cursor, so slice_delta and index_to_entity_index rule out an empty rope before they read it.
std::optional<std::pair<BTreeCursor, uint64_t>> RichtextState::query_with_entity(uint64_t pos, TextPosKind kind) const {
  auto run = [&](auto q) -> std::optional<std::pair<BTreeCursor, uint64_t>> {
    if (!q.first) return std::nullopt;
    return std::make_pair(q.first->cursor, q.second.sum);
  };
  switch (kind) {
    case TextPosKind::Bytes: return run(query<QueryByBytesWithEntity>(pos));
    case TextPosKind::Utf16: return run(query<QueryByUtf16WithEntity>(pos));
    case TextPosKind::Entity: return run(query<QueryByEntityWithEntity>(pos));
    default: return run(query<QueryByUnicodeWithEntity>(pos));
  }
}

std::optional<BTreeCursor> RichtextState::query_kind(uint64_t pos, TextPosKind kind) const {
  auto run = [](auto q) -> std::optional<BTreeCursor> {
    if (!q.first) return std::nullopt;
    return q.first->cursor;
  };
  switch (kind) {
    case TextPosKind::Bytes: return run(query<QueryByBytes>(pos));
    case TextPosKind::Utf16: return run(query<QueryByUtf16>(pos));
    case TextPosKind::Entity: return run(query<QueryByEntity>(pos));
    default: return run(query<QueryByUnicode>(pos));
  }
}

std::pair<BTreeCursor, uint64_t> RichtextState::query_entity_with_unicode(uint64_t pos) const {
  // The second count sums Unicode scalars, so anchors add nothing and the result is the event
  // index of pos. Callers must handle an empty rope first, because a missing cursor is fatal.
  auto q = query<QueryByEntityWithUnicode>(pos);
  if (!q.first) fatal("called `Option::unwrap()` on a `None` value");
  return {q.first->cursor, q.second.sum};
}

BTreeCursor RichtextState::end_of(LeafIndex leaf) const {
  return BTreeCursor{leaf, tree_.get_elem(leaf)->entity_len()};
}

uint64_t RichtextState::cursor_index(BTreeCursor cursor, TextPosKind kind) const {
  uint64_t sum = 0;
  // The reverse of a query: from a cursor back to the position, in any unit, by adding up what
  // lies before it.
  tree().visit_previous_caches(cursor, PrefixVisitor{kind, &sum});
  return sum;
}

Result<void> RichtextState::check_pos(uint64_t pos, TextPosKind kind) const {
  uint64_t n = len(kind);
  if (pos > n) return KelpError::OutOfBound(pos, n, "Position: out of the text");
  if (splits_char(pos, kind)) return KelpError::OutOfBound(pos, n, "Position: inside a character");
  return {};
}

bool RichtextState::splits_char(uint64_t pos, TextPosKind kind) const {
  if (kind != TextPosKind::Bytes && kind != TextPosKind::Utf16) return false;
  // Both ends of the text are character boundaries and need no query.
  if (pos == 0 || pos >= len(kind)) return false;
  auto inside = [&](auto q) {
    if (!q.first) return false;
    // After the query, remaining is measured from the start of the found leaf, so that leaf alone
    // can tell whether it is a boundary. In "aé" byte 2 falls inside the second character and has
    // no Unicode offset.
    return !tree_.get_elem(q.first->cursor.leaf)->unicode_offset_of(kind, q.second.remaining).has_value();
  };
  return kind == TextPosKind::Bytes ? inside(query<QueryByBytes>(pos)) : inside(query<QueryByUtf16>(pos));
}

// ---- The leaf memo. ----

uint64_t RichtextState::memo_start(TextPosKind kind) const {
  std::optional<uint64_t>& s = memo_.starts[static_cast<size_t>(kind)];
  // Counted on first use in each unit and then kept, since the count walks the tree. memo_.leaf
  // must be set.
  if (!s) s = cursor_index(BTreeCursor{*memo_.leaf, 0}, kind);
  return *s;
}

// Answers from the remembered leaf alone and gives none wherever that leaf cannot decide, so
// callers fall back to a query. For a chunk of 4 characters starting at 10, position 10 gives
// offset 0, 12 gives 2, 14 gives 4, and 9 or 15 gives none.
std::optional<BTreeCursor> RichtextState::cursor_from_memo(uint64_t pos, TextPosKind kind) const {
  if (!memo_.leaf) return std::nullopt;
  uint64_t s = memo_start(kind);
  if (pos < s) return std::nullopt;
  LeafIndex leaf = *memo_.leaf;
  if (pos == s) return BTreeCursor{leaf, 0};
  const RichtextElem* e = tree_.get_elem(leaf);
  if (const TextChunk* t = e->text()) {
    uint64_t l = e->len_in(kind);
    // The end is settled before unicode_offset_of is asked, because that refuses the end offset
    // for Event positions.
    if (pos == s + l) return BTreeCursor{leaf, t->unicode_len()};
    if (pos > s + l) return std::nullopt;
    std::optional<uint64_t> off = e->unicode_offset_of(kind, pos - s);
    if (!off) return std::nullopt;
    return BTreeCursor{leaf, static_cast<size_t>(*off)};
  }
  // An anchor has length in entities only, so just an entity position can name the place behind
  // it.
  if (kind == TextPosKind::Entity && pos == s + 1) return BTreeCursor{leaf, 1};
  return std::nullopt;
}

std::pair<BTreeCursor, uint64_t> RichtextState::entity_cursor_via_memo(uint64_t pos) const {
  // Inside the memo's chunk (a deletion while typing): its two starts give
  // both answers.
  const std::optional<uint64_t>& entity_start = memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
  const std::optional<uint64_t>& event_start = memo_.starts[static_cast<size_t>(TextPosKind::Unicode)];
  if (memo_.leaf && entity_start && event_start && pos >= *entity_start) {
    const TextChunk* t = tree_.get_elem(*memo_.leaf)->text();
    uint64_t off = pos - *entity_start;
    if (t != nullptr && off < t->unicode_len())
      return {BTreeCursor{*memo_.leaf, static_cast<size_t>(off)}, *event_start + off};
  }
  if (std::optional<BTreeCursor> c = cursor_from_memo(pos, TextPosKind::Entity)) {
    const RichtextElem* e = tree_.get_elem(c->leaf);
    // The cursor must have a character after it. At the chunk's end the entity at pos belongs to
    // the next element, which the query below finds.
    if (e->is_text() && c->offset < e->entity_len()) return {*c, memo_start(TextPosKind::Unicode) + c->offset};
  }
  auto [c, event] = query_entity_with_unicode(pos);
  // Stores the leaf's own starts, not the cursor's: for pos 12 at offset 2 with event index 9, the
  // chunk begins at entity 10 and event 7.
  if (tree_.get_elem(c.leaf)->is_text()) remember_leaf(c, pos - c.offset, event - c.offset);
  return {c, event};
}

void RichtextState::remember_leaf(BTreeCursor c, uint64_t entity, uint64_t event) const {
  // entity and event must be the start of the leaf, so callers subtract the cursor's offset first.
  // Event and Unicode get the same value because both count scalars.
  memo_.set_leaf(c.leaf);
  memo_.starts[static_cast<size_t>(TextPosKind::Entity)] = entity;
  memo_.starts[static_cast<size_t>(TextPosKind::Unicode)] = event;
  memo_.starts[static_cast<size_t>(TextPosKind::Event)] = event;
}

// ---- Where typed text goes. ----

// From `start` (an anchor at offset 0), steps over End anchors whose style
// does not expand after; stops before the first Start anchor, before an End
// anchor that expands after, at the following text, or at the end of the
// rope. So text typed after a style stays in it only when it expands after,
// and never enters a style through its start.
std::pair<uint64_t, BTreeCursor> RichtextState::walk_anchors(BTreeCursor start, uint64_t entity) const {
  BTreeCursor cur = start;
  for (;;) {
    const StyleAnchor* a = tree_.get_elem(cur.leaf)->anchor();
    if (a == nullptr || cur.offset == 1) return {entity, cur};
    if (a->anchor_type == AnchorType::Start || a->style->info.expand_after()) return {entity, cur};
    entity += 1;
    std::optional<BTreeCursor> next = tree().next_leaf_start(cur.leaf);
    // Behind the last leaf there is nothing to step to, so the cursor goes to the far side of the
    // anchor; offset 1 then ends the loop at the test above.
    cur = next ? *next : BTreeCursor{cur.leaf, 1};
  }
}

// Finds the entity index and cursor where text typed at pos belongs. It tries the memo first and
// otherwise searches the tree and applies the anchor rule. The cursor is none only for an empty
// rope. The search leaves the memo at the place found, so the insertion that follows can start
// from there.
std::pair<uint64_t, std::optional<BTreeCursor>> RichtextState::get_entity_index_for_text_insert(uint64_t pos,
                                                                                                TextPosKind kind) {
  // Typing in a text without anchors: a character position inside the
  // memo's chunk or at its end is the place, with nothing to walk. (A memo
  // leaf is a leaf of the rope: the rope is not empty.)
  // (Without anchors a character position is its entity index.)
  if (kind == TextPosKind::Unicode || kind == TextPosKind::Event) {
    const std::optional<uint64_t>& entity = memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
    if (memo_.leaf && entity && pos > *entity && len_entity() == len_unicode()) {
      const TextChunk* t = tree_.get_elem(*memo_.leaf)->text();
      if (t != nullptr && pos - *entity <= t->unicode_len()) {
        uint64_t off = pos - *entity;
        return {pos, BTreeCursor{*memo_.leaf, static_cast<size_t>(off)}};
      }
    }
  }
  if (tree_.is_empty()) return {0, std::nullopt};
  // The memo answers positions strictly inside its leaf, or at its end when
  // no anchor follows; at anchors the rule below decides.
  if (std::optional<BTreeCursor> c = cursor_from_memo(pos, kind); c && c->offset > 0) {
    const RichtextElem* e = tree_.get_elem(c->leaf);
    bool inside = c->offset < e->entity_len();
    // Entities beyond the characters are anchors; with none, nothing can
    // follow the chunk but text.
    if (!inside && e->is_text() && len_entity() == len_unicode()) inside = true;
    if (!inside && e->is_text()) {
      std::optional<BTreeCursor> next = tree().next_leaf_start(c->leaf);
      inside = !next || tree_.get_elem(next->leaf)->is_text();
    }
    if (inside) return {memo_start(TextPosKind::Entity) + c->offset, c};
  }
  uint64_t entity = 0;
  BTreeCursor result;
  if (pos > 0) {
    // Looks up the character before pos and steps past it, which puts the cursor ahead of any
    // anchors between the two characters. For "ab", an End anchor and "c", position 2 finds b at
    // entity 1, so the walk starts at entity 2 and ends at 3 if the style does not expand. In
    // bytes or UTF-16 pos - 1 may fall inside that character, and the query still yields it.
    auto q = query_with_entity(pos - 1, kind);
    BTreeCursor c = q->first;
    entity = q->second + 1;
    c.offset += 1;
    const RichtextElem* e = tree_.get_elem(c.leaf);
    if (c.offset < e->entity_len()) {
      result = c;
    } else {
      std::optional<BTreeCursor> next = tree().next_leaf_start(c.leaf);
      if (!next) {
        result = end_of(c.leaf);
      } else if (tree_.get_elem(next->leaf)->is_text()) {
        result = *next;
      } else {
        std::tie(entity, result) = walk_anchors(*next, entity);
      }
    }
  } else {
    LeafIndex first = *tree().first_leaf();
    // Entity position 0 is taken literally, in front of a leading anchor; in the other units the
    // anchor rule decides.
    if (tree_.get_elem(first)->is_text() || kind == TextPosKind::Entity) {
      result = BTreeCursor{first, 0};
    } else {
      std::tie(entity, result) = walk_anchors(BTreeCursor{first, 0}, 0);
    }
  }
  memo_.set_leaf(result.leaf);
  // The cursor's entity index less its offset is where its leaf begins.
  memo_.starts[static_cast<size_t>(TextPosKind::Entity)] = entity - result.offset;
  // A text position lands where the text before it in its own kind is pos,
  // so the leaf's start in that kind is known too: the next keystroke finds
  // it without walking the tree.
  if (kind != TextPosKind::Entity) {
    uint64_t before = tree_.get_elem(result.leaf)->prefix_len(kind, result.offset);
    // The test keeps the unsigned subtraction from wrapping.
    if (before <= pos) memo_.starts[static_cast<size_t>(kind)] = pos - before;
  }
  return {entity, result};
}

// ---- Edits. ----

BTreeCursor RichtextState::insert_text_at_entity(uint64_t pos, const BytesSlice& bytes, IdFull id) {
  // Typing: ASCII text continuing the memo's chunk at its end. The chunk
  // takes it in and its lengths go up the tree, as insert_at_cursor's merge
  // does, without building an element or finding a cursor.
  if (bytes.len() > 0 && memo_.leaf && memo_.starts[static_cast<size_t>(TextPosKind::Entity)]) {
    uint64_t start = *memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
    TextChunk* t = tree_.get_elem_mut(*memo_.leaf)->text_mut();
    if (t != nullptr && pos == start + t->unicode_len()) {
      // Read before the append lengthens the chunk: the returned cursor points at the first new
      // character.
      size_t off = t->unicode_len();
      if (t->try_append_ascii(bytes, id)) {
        auto n = static_cast<int64_t>(bytes.len());
        // Told only once the append has succeeded. If it is refused, the path below reports the
        // insertion itself, and a report made earlier would shift the styles twice.
        if (style_map_) style_map_->insert_entities(pos, static_cast<uint64_t>(n));
        // ASCII text has the same length in scalars, bytes, UTF-16 units and entities, so one
        // number fills all four counts.
        defer_leaf_diff(*memo_.leaf, PosCache{n, n, n, n});
        return BTreeCursor{*memo_.leaf, off};
      }
    }
  }
  std::optional<TextChunk> chunk = TextChunk::try_from_bytes(bytes, id);
  if (!chunk) fatal("called `Result::unwrap()` on an `Err` value");
  if (chunk->empty()) fatal("inserted text is empty");
  uint64_t n = chunk->unicode_len();
  // The style map counts the same entities as the rope. Without this its ranges after pos would
  // stay n entities short of the text they cover.
  if (style_map_) style_map_->insert_entities(pos, n);
  if (tree_.is_empty()) {
    BTreeCursor c = tree().push(RichtextElem(std::move(*chunk)));
    memo_.set_leaf(c.leaf);
    memo_.starts[static_cast<size_t>(TextPosKind::Entity)] = 0;
    return c;
  }
  std::optional<BTreeCursor> cursor = cursor_from_memo(pos, TextPosKind::Entity);
  if (!cursor) cursor = query_kind(pos, TextPosKind::Entity);
  if (cursor->offset == 0) {
    // The start of a leaf is also the end of the leaf before it. Preferring that side lets the new
    // text join the chunk it continues.
    if (std::optional<BTreeCursor> left = tree().prefer_left(*cursor)) cursor = left;
  }
  InsertResult r = tree().insert_at_cursor(*cursor, RichtextElem(std::move(*chunk)));
  memo_.set_leaf(r.cursor.leaf);
  // If the text was merged, the cursor lies inside the grown chunk: text put at 7 that lands at
  // offset 4 means the chunk begins at 3.
  memo_.starts[static_cast<size_t>(TextPosKind::Entity)] = pos - r.cursor.offset;
  return r.cursor;
}

// The shortest path for typing: it works only at the end of the remembered chunk in a text without
// anchors, and bytes must already be known to be ASCII. A style map rules it out, since none is
// updated here. On false the text has not been inserted, and the caller has to take the longer
// way.
bool RichtextState::try_append_typed(uint64_t pos, const BytesSlice& bytes, IdFull id) {
  const std::optional<uint64_t>& start = memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
  if (!memo_.leaf || !start || style_map_ || pos < *start) return false;
  TextChunk* t = tree_.get_elem_mut(*memo_.leaf)->text_mut();
  // Without anchors the character position is the entity index.
  if (t == nullptr || pos - *start != t->unicode_len() || len_entity() != len_unicode()) return false;
  if (!t->try_append_known_ascii(bytes, id)) return false;
  auto n = static_cast<int64_t>(bytes.len());
  defer_leaf_diff(*memo_.leaf, PosCache{n, n, n, n});
  return true;
}

// Inserts an element exactly at entity pos, with no anchor rule applied, and returns its event
// index and the styles the map gives it. The memo goes first because the insertion may split or
// move its leaf.
std::pair<uint64_t, const Styles*> RichtextState::put_elem_at_entity(uint64_t pos, RichtextElem elem) {
  memo_.clear();
  uint64_t event = 0;
  std::optional<BTreeCursor> cursor;
  // The event index is read before the insertion, so it counts the characters in front of the new
  // element. An empty rope has no cursor to ask for, and the event index stays 0.
  if (!tree_.is_empty()) std::tie(cursor, event) = query_entity_with_unicode(pos);
  const Styles* styles = &no_styles();
  if (style_map_) styles = &style_map_->insert_entities(pos, elem.entity_len());
  if (!cursor) {
    tree().push(std::move(elem));
  } else {
    tree().insert_at_cursor(*cursor, std::move(elem));
  }
  return {event, styles};
}

std::tuple<uint64_t, uint64_t, const Styles*> RichtextState::mark_range_to_entity_range(uint64_t start, uint64_t end,
                                                                                        TextPosKind kind) {
  if (tree_.is_empty()) return {0, 0, nullptr};
  // Both ends follow the rule for typed text, so a mark begins and ends where text typed at those
  // positions would go.
  uint64_t s = get_entity_index_for_text_insert(start, kind).first;
  uint64_t e = get_entity_index_for_text_insert(end, kind).first;
  const Styles* styles = nullptr;
  if (style_map_ && style_map_->ever_styled() && e > s) styles = style_map_->styles_of_range(s, e);
  return {s, e, styles};
}

StyleRangeMap& RichtextState::style_map_mut() {
  // Made when the first style is recorded; until then the null pointer lets text edits skip its
  // bookkeeping.
  if (!style_map_) style_map_ = std::make_unique<StyleRangeMap>();
  return *style_map_;
}

void RichtextState::mark_with_entity_index(uint64_t start, uint64_t end, const StyleOpRef& op) {
  memo_.clear();
  if (tree_.is_empty()) fatal("Cannot mark an empty tree");
  if (start > end) fatal("assertion failed: start <= end");
  // The End anchor goes in first so that start still names the same place. Marking [2, 5) puts End
  // at 5 and then Start at 2, which moves End to 6. The style covers [2, 7), both anchors
  // included, hence end + 2.
  put_elem_at_entity(end, RichtextElem(StyleAnchor{op, AnchorType::End}));
  put_elem_at_entity(start, RichtextElem(StyleAnchor{op, AnchorType::Start}));
  style_map_mut().add_style(start, end + 2, op);
}

// Adds the style to the map only; its anchors must already be in the rope, inside [start, end).
void RichtextState::record_style(uint64_t start, uint64_t end, const StyleOpRef& op) {
  memo_.clear();
  style_map_mut().add_style(start, end, op);
}

std::vector<RecordedPiece> RichtextState::record_style_pieces(uint64_t start, uint64_t end, const StyleOpRef& op) {
  memo_.clear();
  std::vector<RecordedPiece> out;
  uint64_t pos = start;
  // The map reports the pieces of the range in order by length alone, so pos turns the lengths
  // into positions: for [4, 10), lengths 2 and 4 become [4, 6) and [6, 10). The check after the
  // call stops the program if they do not fill the range.
  style_map_mut().add_style(start, end, op, [&](const Styles& s, uint64_t n) {
    out.push_back(RecordedPiece{pos, pos + n, StyleMeta::from_styles(s)});
    pos += n;
  });
  if (pos != end) fatal("assertion `left == right` failed: recorded pieces do not end at the range end");
  return out;
}

// Walks the leaves from the front for the End anchor of op, or the lone anchor left of it, at
// entity from or later. It makes that anchor an End anchor that shares op and returns its entity
// and event index, or none if there is no match.
std::optional<std::pair<uint64_t, uint64_t>> RichtextState::pair_end_anchor(const StyleOpRef& op, uint64_t from) {
  uint64_t entity = 0;
  uint64_t event = 0;
  for (std::optional<LeafIndex> leaf = tree().first_leaf(); leaf;) {
    const RichtextElem& e = *tree_.get_elem(*leaf);
    const StyleAnchor* a = e.anchor();
    if (a && entity >= from &&
        ((a->anchor_type == AnchorType::End && a->style->id() == op->id()) || is_lone_end_anchor_of(*a, *op))) {
      if (a->style != op || a->anchor_type != AnchorType::End) {
        // One anchor takes the place of another, so no count changes and the default result is
        // enough.
        tree().update_leaf(*leaf, [&](RichtextElem& x) {
          x = RichtextElem(StyleAnchor{op, AnchorType::End});
          return LeafUpdateResult<RichtextElem>{};
        });
      }
      return std::make_pair(entity, event);
    }
    entity += e.entity_len();
    // Anchors move the entity index but have no event length.
    if (e.is_text()) event += e.entity_len();
    std::optional<BTreeCursor> next = tree().next_leaf_start(*leaf);
    leaf = next ? std::optional<LeafIndex>(next->leaf) : std::nullopt;
  }
  return std::nullopt;
}

bool RichtextState::style_key_in_range(uint64_t start, uint64_t end, std::string_view key) const {
  return style_map_ && style_map_->range_has_key(start, end, key);
}

DrainSummary RichtextState::drain_by_entity_index(uint64_t pos, uint64_t len, const DrainCallback& removed) {
  uint64_t total = len_entity();
  // The second test catches a sum that wrapped around, which the first alone could let through.
  if (pos + len > total || pos + len < pos) {
    fatal("pos: " + std::to_string(pos) + ", len: " + std::to_string(len) + ", self.len(): " + std::to_string(total));
  }
  // Tried first because it needs no tree search; it returns none before changing anything, and the
  // general path then does the whole removal.
  if (std::optional<DrainSummary> d = drain_at_memo_edge(pos, len, removed)) return *d;
  return drain_general(pos, len, removed);
}

std::optional<DrainSummary> RichtextState::drain_at_memo_edge(uint64_t pos, uint64_t len,
                                                              const DrainCallback& removed) {
  const std::optional<uint64_t>& entity_start = memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
  const std::optional<uint64_t>& event_start = memo_.starts[static_cast<size_t>(TextPosKind::Unicode)];
  if (len == 0 || !memo_.leaf || !entity_start || !event_start || pos < *entity_start) return std::nullopt;
  TextChunk* t = tree_.get_elem_mut(*memo_.leaf)->text_mut();
  uint64_t off = pos - *entity_start;
  // At least one character must remain, since only a leaf that survives can shrink in place.
  if (t == nullptr || len >= t->unicode_len() || off + len > t->unicode_len()) return std::nullopt;
  // The cut has to touch an end of the chunk; one in the middle would leave two pieces. In a chunk
  // of 6 starting at entity 10, removing 2 at 14 qualifies and removing 2 at 12 does not.
  if (off != 0 && off + len != t->unicode_len()) return std::nullopt;
  DrainSummary out;
  out.removed_event_start = *event_start + off;
  out.removed_event_end = out.removed_event_start + len;
  shrink_chunk_edge(*memo_.leaf, *t, off, pos, len, removed);
  return out;
}

// Finds and removes a run of characters in one step when it lies at an edge of the remembered
// chunk in a text without anchors. It returns the run's ids and range; none means nothing was
// removed.
std::optional<TextEntityRange> RichtextState::try_drain_typed_run(uint64_t pos, uint64_t len, TextPosKind kind) {
  if (kind != TextPosKind::Unicode && kind != TextPosKind::Event) return std::nullopt;
  // Without anchors a character position is its entity index: the entity
  // start serves when the memo has not counted the other yet.
  const std::optional<uint64_t>& entity = memo_.starts[static_cast<size_t>(TextPosKind::Entity)];
  if (len == 0 || !memo_.leaf || !entity || pos < *entity || len_entity() != len_unicode()) return std::nullopt;
  const std::optional<uint64_t>& start = memo_.starts[static_cast<size_t>(kind)];
  if (start && *start != *entity) return std::nullopt;
  TextChunk* t = tree_.get_elem_mut(*memo_.leaf)->text_mut();
  uint64_t off = pos - *entity;
  if (t == nullptr || len >= t->unicode_len() || off + len > t->unicode_len()) return std::nullopt;
  if (off != 0 && off + len != t->unicode_len()) return std::nullopt;
  // Taken before the cut, which may remove the chunk's first characters and with them its starting
  // id. A chunk that starts at counter 20 gives 23 for offset 3.
  TextEntityRange run{ID{t->id().peer, saturating_add(t->id().counter, static_cast<int64_t>(off))}, pos, pos + len,
                      len};
  shrink_chunk_edge(*memo_.leaf, *t, off, pos, len, nullptr);
  return run;
}

void RichtextState::shrink_chunk_edge(LeafIndex leaf, TextChunk& t, uint64_t off, uint64_t pos, uint64_t len,
                                      const DrainCallback& removed) {
  // Handed over before the cut, while the characters are still in the chunk.
  if (removed) removed(RichtextElem(t.slice(off, off + len)));
  if (t.bytes_len() == t.unicode_len()) {
    // ASCII, as typing mostly is: each length shrinks by len.
    t.cut_ascii_edge(off, len);
    auto n = -static_cast<int64_t>(len);
    defer_leaf_diff(leaf, PosCache{n, n, n, n});
    if (style_map_) style_map_->remove_entities(pos, pos + len);
    return;
  }
  auto cache = [](const TextChunk& c) {
    return PosCache{c.unicode_len(), c.bytes_len(), c.utf16_len(), c.unicode_len()};
  };
  // Outside ASCII the lengths shrink by different amounts, so they are measured before and after.
  // Cutting the last character off "aé" gives -2 bytes and -1 in the other three counts.
  PosCache before = cache(t);
  t.delete_range(off, len);
  defer_leaf_diff(leaf, cache(t) - before);
  if (style_map_) style_map_->remove_entities(pos, pos + len);
}

// Removes any range, in one of three ways: at an edge of a chunk the chunk shrinks in place,
// inside one element only its leaf is updated, and otherwise the tree drains everything between
// two cursors. In the last two, styles that lose an anchor are taken off the map, and the stretch
// that changed its look is reported as restyled.
DrainSummary RichtextState::drain_general(uint64_t pos, uint64_t len, const DrainCallback& removed) {
  DrainSummary out;
  if (len == 0 || tree_.is_empty()) {
    memo_.clear();
    out.removed_event_start = out.removed_event_end = event_index_of_entity(pos);
    return out;
  }
  auto [start, event_start] = entity_cursor_via_memo(pos);
  out.removed_event_start = event_start;
  if (TextChunk* t = tree_.get_elem_mut(start.leaf)->text_mut();
      t != nullptr && len < t->unicode_len() && (start.offset == 0 || start.offset + len == t->unicode_len())) {
    // Backspace or forward delete at an edge of a chunk (typing): the chunk
    // shrinks in place, so the leaf and every position before it stay, and
    // so does the memo.
    shrink_chunk_edge(start.leaf, *t, start.offset, pos, len, removed);
    // Where the chunk begins has not moved: the next deletion there (a
    // run of backspaces) finds it in the memo.
    if (memo_.leaf != start.leaf) remember_leaf(start, pos - start.offset, event_start - start.offset);
    out.removed_event_end = event_start + len;
    return out;
  }
  memo_.clear();
  // Runs over the removed elements in indexes from before the removal, which the style map still
  // uses while anchors are being taken off.
  uint64_t counter = pos;
  // A style covers text only while both its anchors are there: removing
  // one takes the style off the rest of its run, which is then restyled,
  // before the range (an End anchor's) or after it (a Start anchor's).
  std::optional<uint64_t> min_start;
  uint64_t max_run_end = 0;  // in indexes before the removal
  // Styles whose Start anchor goes and End anchor stays, with where the
  // run ends (before the removal): the End anchor is its last entity.
  std::vector<std::pair<StyleOpRef, uint64_t>> orphaned;
  auto anchor_removed = [&](const StyleAnchor& a) {
    if (!style_map_) return;
    if (a.anchor_type == AnchorType::End) {
      uint64_t s = style_map_->remove_style_backward(*a.style, counter);
      if (s <= counter) min_start = std::min(min_start.value_or(s), s);
    } else {
      uint64_t end = style_map_->remove_style_forward(*a.style, counter);
      max_run_end = std::max(max_run_end, end);
      // The run reaches beyond the removed range, so its End anchor survives without its Start and
      // is turned into a lone anchor below.
      if (end > pos + len) orphaned.emplace_back(a.style, end);
    }
  };
  const RichtextElem* at = tree_.get_elem(start.leaf);
  if (start.offset + len <= at->entity_len()) {
    // A cut inside a chunk keeps its left part in the leaf, where it began.
    const bool keeps_left = at->is_text() && start.offset > 0;
    uint64_t event_len = 0;
    tree().update_leaf(start.leaf, [&](RichtextElem& e) {
      LeafUpdateResult<RichtextElem> r;
      r.changed = true;
      if (TextChunk* t = e.text_mut()) {
        if (removed) removed(RichtextElem(t->slice(start.offset, start.offset + len)));
        std::optional<TextChunk> right = t->delete_range(start.offset, len);
        // A cut in the middle leaves text on both sides: the leaf keeps the left part, and the
        // right part is handed to the tree as a further element.
        if (right) r.first = RichtextElem(std::move(*right));
        event_len = len;
        counter += len;
      } else {
        // The style map and the callback both need the anchor, so they come before the line that
        // overwrites it. event_len stays 0, since an anchor has no event length.
        anchor_removed(*e.anchor());
        counter += 1;
        if (removed) removed(e);
        e = RichtextElem(TextChunk::empty_placeholder());
      }
      return r;
    });
    out.removed_event_end = out.removed_event_start + event_len;
    // The left part still begins where the chunk did, so its starts hold and the memo can be set
    // again.
    if (keeps_left) remember_leaf(start, pos - start.offset, event_start - start.offset);
  } else {
    // Both cursors are found before the drain starts, while the indexes still fit the rope.
    auto [end, event_end] = query_entity_with_unicode(pos + len);
    out.removed_event_end = event_end;
    Drain<RichtextElems> d = tree().drain(BTreeQueryResult{start, true}, BTreeQueryResult{end, true});
    while (std::optional<RichtextElem> e = d.next()) {
      // The counter moves on only afterwards, so the style map is given the anchor's own index.
      if (const StyleAnchor* a = e->anchor()) anchor_removed(*a);
      counter += e->entity_len();
      if (removed) removed(*e);
    }
  }
  // Done only after all anchors are handled, because they were looked up by their old indexes;
  // from here on the map and the rope agree again.
  if (style_map_) style_map_->remove_entities(pos, pos + len);
  for (const auto& [op, end] : orphaned) {
    // end is exclusive and from before the removal, so the anchor stood at end - 1 and has moved
    // down by len. A run that ended at 12 had it at 11; after removing 3 entities it is at 8.
    BTreeCursor c = *query_kind(end - 1 - len, TextPosKind::Entity);
    const StyleAnchor* a = tree_.get_elem(c.leaf)->anchor();
    if (a == nullptr || a->anchor_type != AnchorType::End || a->style->id() != op->id()) continue;
    tree().update_leaf(c.leaf, [&](RichtextElem& x) {
      x = RichtextElem(lone_end_anchor_of(*op));
      return LeafUpdateResult<RichtextElem>{};
    });
  }
  uint64_t s = std::min(pos, min_start.value_or(pos));
  // Given in indexes after the removal. If 2 entities at 5 go, one of them the Start anchor of a
  // run that ended at 12, then [5, 10) is restyled. Text in front of pos keeps its indexes, so
  // min_start needs no shift.
  uint64_t e = max_run_end > pos + len ? max_run_end - len : pos;
  if (s < e) out.restyled = DrainSummary::Restyled{s, e, event_index_of_entity(s), event_index_of_entity(e)};
  return out;
}

// ---- Positions. ----

std::pair<BTreeCursor, uint64_t> RichtextState::run_start(uint64_t pos, TextPosKind kind) const {
  // The memo serves only when a character follows the cursor in the same chunk. At the chunk's end
  // the run begins in a later element. Callers rule out an empty rope, since the query result
  // below is read untested.
  if (std::optional<BTreeCursor> c = cursor_from_memo(pos, kind);
      c && tree_.get_elem(c->leaf)->is_text() && c->offset < tree_.get_elem(c->leaf)->entity_len()) {
    return {*c, memo_start(TextPosKind::Entity) + c->offset};
  }
  std::optional<std::pair<BTreeCursor, uint64_t>> a = query_with_entity(pos, kind);
  bool unicode = kind == TextPosKind::Unicode || kind == TextPosKind::Event;
  // Only a character position less the offset gives the chunk's event start, so byte, UTF-16 and
  // entity positions do not set the memo.
  if (unicode && tree_.get_elem(a->first.leaf)->is_text() && a->first.offset <= pos) {
    // The deletion that follows finds its chunk here.
    remember_leaf(a->first, a->second - a->first.offset, pos - a->first.offset);
  }
  return *a;
}

// Reads a run of len units off one chunk, and gives none when it starts at an anchor, leaves the
// chunk or ends inside a character.
std::optional<TextEntityRange> RichtextState::run_in_elem(BTreeCursor at, uint64_t entity, uint64_t len,
                                                          TextPosKind kind) const {
  const RichtextElem& elem = *tree_.get_elem(at.leaf);
  const TextChunk* t = elem.text();
  if (t == nullptr) return std::nullopt;
  uint64_t o = at.offset;
  std::optional<uint64_t> e =
      elem.unicode_offset_of(kind == TextPosKind::Event ? TextPosKind::Unicode : kind, elem.prefix_len(kind, o) + len);
  if (!e || *e <= o) return std::nullopt;
  return TextEntityRange{ID{t->id().peer, saturating_add(t->id().counter, static_cast<int64_t>(o))}, entity,
                         entity + (*e - o), *e - o};
}

std::optional<TextEntityRange> RichtextState::single_text_run(uint64_t pos, uint64_t len, TextPosKind kind) const {
  // Comparing len with what remains after pos avoids a sum that could wrap.
  if (tree_.is_empty() || len == 0 || pos > this->len(kind) || len > this->len(kind) - pos) return std::nullopt;
  // Typing in a text without anchors: character and entity positions
  // agree, so a run inside the memo's chunk is read off it.
  if ((kind == TextPosKind::Unicode || kind == TextPosKind::Event) && memo_.leaf &&
      memo_.starts[static_cast<size_t>(kind)] && len_entity() == len_unicode()) {
    uint64_t start = *memo_.starts[static_cast<size_t>(kind)];
    const TextChunk* t = tree_.get_elem(*memo_.leaf)->text();
    if (t != nullptr && pos >= start && pos - start + len <= t->unicode_len()) {
      uint64_t o = pos - start;
      return TextEntityRange{ID{t->id().peer, saturating_add(t->id().counter, static_cast<int64_t>(o))}, pos, pos + len,
                             len};
    }
  }
  auto [at, entity] = run_start(pos, kind);
  return run_in_elem(at, entity, len, kind);
}

// Splits a range of text into runs of consecutive ids with their entity ranges. Anchors inside the
// range are counted but left out of the runs, so a deletion built from them leaves the anchors in
// place. An empty rope, a zero length or a range past the end gives an empty list.
std::vector<TextEntityRange> RichtextState::get_text_entity_ranges(uint64_t pos, uint64_t len, TextPosKind kind) const {
  std::vector<TextEntityRange> out;
  if (tree_.is_empty() || len == 0 || pos + len > this->len(kind)) return out;
  std::optional<std::pair<BTreeCursor, uint64_t>> a = run_start(pos, kind);
  uint64_t running = a->second;
  // Within one element (a deletion while typing): one run, no walk.
  if (std::optional<TextEntityRange> r = run_in_elem(a->first, running, len, kind)) {
    out.push_back(*r);
    return out;
  }
  auto b = query_with_entity(pos + len, kind);
  LeafSliceIter<RichtextElems> it = tree().iter_range(a->first, RangeEnd{b->first, false});
  while (std::optional<LeafSlice<RichtextElem>> s = it.next()) {
    const TextChunk* t = s->elem->text();
    if (t == nullptr) {
      // A slice that starts at offset 1 begins behind the anchor, which is then already counted in
      // running.
      if (s->start.value_or(0) == 0) running += 1;
      continue;
    }
    uint64_t o = s->start.value_or(0);
    uint64_t e = s->end.value_or(t->unicode_len());
    if (e <= o) continue;
    TextEntityRange r{ID{t->id().peer, saturating_add(t->id().counter, static_cast<int64_t>(o))}, running,
                      running + (e - o), e - o};
    running += e - o;
    if (!out.empty()) {
      TextEntityRange& last = out.back();
      // Neighbouring chunks join when both entities and ids continue: [3, 5) from counter 10 and
      // [5, 9) from counter 12 of the same peer become [3, 9) with 6 characters. An anchor in
      // between leaves a gap in the entities and keeps them apart.
      if (last.entity_end == r.entity_start && last.id_start.peer == r.id_start.peer &&
          static_cast<int64_t>(last.id_start.counter) + static_cast<int64_t>(last.event_len) ==
              static_cast<int64_t>(r.id_start.counter)) {
        last.entity_end = r.entity_end;
        last.event_len += r.event_len;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::optional<ID> RichtextState::char_id_at(uint64_t pos, TextPosKind kind) const {
  std::vector<TextEntityRange> r = get_text_entity_ranges(pos, 1, kind);
  if (r.empty()) return std::nullopt;
  return r.front().id_start;
}

uint64_t RichtextState::pos_to_event_index(uint64_t pos, TextPosKind kind) const {
  if (tree_.is_empty()) return 0;
  // Both units count scalars, so the position is already the event index.
  if (kind == TextPosKind::Event || kind == TextPosKind::Unicode) return pos;
  std::optional<BTreeCursor> c = query_kind(pos, kind);
  if (!c) fatal("called `Option::unwrap()` on a `None` value");
  return cursor_event_index(*c);
}

uint64_t RichtextState::char_prefix_len(uint64_t chars, TextPosKind kind) const {
  if (tree_.is_empty() || kind == TextPosKind::Event || kind == TextPosKind::Unicode) return chars;
  std::optional<BTreeCursor> c = query_kind(chars, TextPosKind::Unicode);
  if (!c) fatal("called `Option::unwrap()` on a `None` value");
  // The cursor found by characters is measured again in kind: 2 characters of "aéb" are 3 bytes.
  return cursor_index(*c, kind);
}

uint64_t RichtextState::event_index_of_entity(uint64_t entity) const {
  if (entity == 0 || tree_.is_empty()) return 0;
  return query_entity_with_unicode(entity).second;
}

uint64_t RichtextState::index_to_entity_index(uint64_t pos, TextPosKind kind) const {
  if (tree_.is_empty()) return 0;
  if (kind == TextPosKind::Entity) return pos;
  // Gives the index of the character at pos, behind any anchors in front of it. For "ab", an End
  // anchor and "c", position 2 is entity 3, whereas get_entity_index_for_text_insert may stop
  // before the anchor.
  return query_with_entity(pos, kind)->second;
}

// ---- Reading. ----

KelpValue RichtextState::get_richtext_value() const {
  std::vector<KelpValue> items;
  std::string text;
  std::optional<KelpValueMap> attrs;
  auto flush = [&] {
    // No attrs means no piece has been started; an empty map means a started piece of plain text,
    // which is written without an "attributes" entry.
    if (!attrs) return;
    KelpValueMap m;
    m.emplace("insert", KelpValue::from_string(std::move(text)));
    if (!attrs->empty()) m.emplace("attributes", KelpValue::from_map(std::move(*attrs)));
    items.push_back(KelpValue::from_map(std::move(m)));
    text.clear();
    attrs.reset();
  };
  ChunkStyleIter it = iter_chunks();
  for_each_elem([&](const RichtextElem& e) {
    std::optional<RichtextSpan> span = it.next_styled_span(e);
    if (!span) return;
    KelpValueMap a = span->attributes.to_attributes();
    // Neighbouring spans with equal attributes become one item, so the result does not show how
    // the text is divided into chunks.
    if (attrs && KelpValue::from_map(KelpValueMap(*attrs)) == KelpValue::from_map(KelpValueMap(a))) {
      text += span->text.as_str();
      return;
    }
    flush();
    text = std::string(span->text.as_str());
    attrs = std::move(a);
  });
  flush();
  return KelpValue::from_list(std::move(items));
}

std::string RichtextState::to_string() const {
  std::string out;
  out.reserve(len_utf8());
  for_each_elem([&](const RichtextElem& e) {
    if (const TextChunk* t = e.text()) out += t->as_str();
  });
  return out;
}

Result<std::vector<TextSliceItem>> RichtextState::slice_delta(uint64_t start, uint64_t end, TextPosKind kind) const {
  if (end < start) return KelpError::EndIndexLessThanStartIndex(start, end);
  std::vector<TextSliceItem> out;
  if (start == end) return out;
  if (tree_.is_empty()) return KelpError::OutOfBound(start, 0, "");
  uint64_t n = len(kind);
  if (kind != TextPosKind::Bytes && kind != TextPosKind::Utf16 && end > n) {
    return KelpError::OutOfBound(end, n, "Slice delta out of bound");
  }
  auto a = query_with_entity(start, kind);
  auto b = query_with_entity(end, kind);
  uint64_t es = a->second;
  uint64_t ee = b->second;
  std::vector<StyledRange> spans;
  if (style_map_ && style_map_->ever_styled() && ee > es) spans = style_map_->elements_in_range(es, ee);
  size_t si = 0;
  // Each span's attributes are built when first needed and kept, as one span may cover several
  // chunks.
  std::vector<StyleMeta> metas(spans.size());
  std::vector<bool> made(spans.size(), false);
  uint64_t running = es;
  LeafSliceIter<RichtextElems> it = tree().iter_range(a->first, RangeEnd{b->first, false});
  while (std::optional<LeafSlice<RichtextElem>> s = it.next()) {
    const TextChunk* t = s->elem->text();
    if (t == nullptr) {
      if (s->start.value_or(0) == 0) running += 1;
      continue;
    }
    uint64_t o = s->start.value_or(0);
    uint64_t e = s->end.value_or(t->unicode_len());
    while (o < e) {
      // The piece up to the end of the style span holding `running`.
      while (si < spans.size() && spans[si].end <= running) ++si;
      uint64_t piece_end = e;
      const StyleMeta* meta = nullptr;
      static const StyleMeta kNone;
      if (si < spans.size() && spans[si].start <= running) {
        // Turns the span's end from an entity index into an offset in the chunk. With a chunk at
        // entity 20 and a span [23, 26), the pieces are 0 to 3 plain, 3 to 6 styled, and the rest
        // from 6.
        piece_end = std::min(e, o + (spans[si].end - running));
        if (!made[si]) {
          metas[si] = StyleMeta::from_styles(*spans[si].styles);
          made[si] = true;
        }
        meta = &metas[si];
      } else if (si < spans.size()) {
        // Plain text runs up to the next styled span, or to the end of the slice once no span is
        // left.
        piece_end = std::min(e, o + (spans[si].start - running));
      }
      std::optional<std::string_view> text = slice_chars(t->as_str(), o, piece_end);
      if (!text) return KelpError::OutOfBound(piece_end, t->unicode_len(), "Slice delta out of bound");
      const StyleMeta& m = meta ? *meta : kNone;
      // Pieces with equal attributes are joined, even across chunks and anchors.
      if (!out.empty() && out.back().attributes == m) {
        out.back().insert += *text;
      } else {
        out.push_back(TextSliceItem{std::string(*text), m});
      }
      running += piece_end - o;
      o = piece_end;
    }
  }
  return out;
}

Result<std::string> RichtextState::slice_by_unicode(uint64_t pos, uint64_t len) const {
  if (tree_.is_empty() || len == 0) return std::string();
  uint64_t n = len_unicode();
  if (pos + len > n) return KelpError::OutOfBound(pos + len, n, "Position: RichtextState::slice_by_unicode");
  BTreeCursor a = *query_kind(pos, TextPosKind::Unicode);
  BTreeCursor b = *query_kind(pos + len, TextPosKind::Unicode);
  std::string out;
  LeafSliceIter<RichtextElems> it = tree().iter_range(a, RangeEnd{b, false});
  while (std::optional<LeafSlice<RichtextElem>> s = it.next()) {
    const TextChunk* t = s->elem->text();
    // Anchors have no characters, so text on both sides of one is joined directly.
    if (t == nullptr) continue;
    uint64_t o = s->start.value_or(0);
    uint64_t e = s->end.value_or(t->unicode_len());
    if (e > o) out += *slice_chars(t->as_str(), o, e);
  }
  return out;
}

std::optional<std::string> RichtextState::char_at(uint64_t event_index) const {
  std::optional<BTreeCursor> c = query_kind(event_index, TextPosKind::Unicode);
  if (!c) fatal("called `Option::unwrap()` on a `None` value");
  const TextChunk* t = tree_.get_elem(c->leaf)->text();
  // The index must name a character: an anchor under the cursor stops the program, while a cursor
  // at the end of a chunk gives none.
  if (t == nullptr) fatal("internal error: entered unreachable code");
  std::optional<std::string_view> s = slice_chars(t->as_str(), c->offset, c->offset + 1);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Cuts an entity range into pieces that each have one set of styles. Unlike slice_delta it keeps
// anchors, each as a piece of its own, and does not join equal neighbours. The range must be
// non-empty and within the rope.
std::vector<StyledPiece> RichtextState::pieces_with_styles(uint64_t start, uint64_t end) const {
  if (!(end > start)) fatal("assertion failed: end > start");
  if (!(end <= len_entity())) fatal("assertion failed: end <= self.len_entity()");
  std::vector<StyledPiece> out;
  BTreeCursor a = *query_kind(start, TextPosKind::Entity);
  BTreeCursor b = *query_kind(end, TextPosKind::Entity);
  std::vector<StyledRange> spans;
  if (style_map_ && style_map_->ever_styled()) spans = style_map_->elements_in_range(start, end);
  size_t si = 0;
  uint64_t running = start;
  // Must be asked with rising positions, because si only moves forward. span_end receives the
  // index up to which the answer holds: the end of the styled span, the start of the next one, or
  // the end of the whole range.
  auto meta_at = [&](uint64_t pos, uint64_t& span_end) -> StyleMeta {
    while (si < spans.size() && spans[si].end <= pos) ++si;
    if (si < spans.size() && spans[si].start <= pos) {
      span_end = spans[si].end;
      return StyleMeta::from_styles(*spans[si].styles);
    }
    span_end = si < spans.size() ? spans[si].start : end;
    return StyleMeta();
  };
  LeafSliceIter<RichtextElems> it = tree().iter_range(a, RangeEnd{b, false});
  while (std::optional<LeafSlice<RichtextElem>> s = it.next()) {
    const TextChunk* t = s->elem->text();
    if (t == nullptr) {
      uint64_t o = s->start.value_or(0);
      uint64_t e = s->end.value_or(1);
      if (e <= o) continue;
      s->elem->check_anchor_range(o, e);
      uint64_t span_end = 0;
      StyleMeta m = meta_at(running, span_end);
      out.push_back(StyledPiece{*s->elem, running, running + 1, std::move(m)});
      running += 1;
      continue;
    }
    uint64_t o = s->start.value_or(0);
    uint64_t e = s->end.value_or(t->unicode_len());
    while (o < e) {
      uint64_t span_end = 0;
      StyleMeta m = meta_at(running, span_end);
      // span_end is an entity index, so its distance from running is added to the offset in the
      // chunk; the piece stops at whichever comes first, the change of style or the end of the
      // slice.
      uint64_t piece_end = std::min(e, o + (span_end - running));
      out.push_back(
          StyledPiece{RichtextElem(t->slice(o, piece_end)), running, running + (piece_end - o), std::move(m)});
      running += piece_end - o;
      o = piece_end;
    }
  }
  return out;
}

StyleMeta RichtextState::inherited_styles_at(uint64_t entity) const {
  // Without recorded styles there is nothing to inherit, and the map is not searched.
  if (!style_map_ || !style_map_->ever_styled()) return StyleMeta();
  return style_map_->styles_for_new_text(entity);
}

std::string RichtextState::fmt_stats() const {
  // Counts leaves and inner nodes together; text_len below is in UTF-8 bytes, not characters.
  size_t rope_nodes = tree().leaf_count() + tree().internal_node_count();
  size_t style_nodes = style_map_ ? style_map_->node_count() : 0;
  return "rope_nodes: " + std::to_string(rope_nodes) + ", style_nodes: " + std::to_string(style_nodes) +
         ", text_len: " + std::to_string(len_utf8()) + "\n";
}

}  // namespace kelp
