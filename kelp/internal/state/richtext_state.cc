/*
 * Keeps one rich text container in two forms: a flat buffer of elements, filled when a snapshot is
 * decoded, and a rope with its style ranges, built from that buffer by load() when the content
 * must be edited or read in full. Diffs and local ops change the rope, and the converting walk
 * also produces the event that describes the change. Two kinds of position run side by side:
 * entity positions count characters and style anchors, event positions count characters alone.
 * Reading a snapshot takes two steps, read_text_value for the leading text and then
 * decode_snapshot on the bytes it leaves.
 */
#include "kelp/internal/state/richtext_state.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_set>

#include "kelp/base/utf8.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/encoding/value_register.h"

namespace kelp {

namespace {

// The styles an event carries: each key's winning value (nulls kept).
TextMeta text_meta_of(const StyleMeta& m) {
  TextMeta out;
  for (const StyleMeta::Entry& e : m.map) out.map.insert_or_assign(e.first.to_string(), e.second.value);
  return out;
}

KelpError text_value_failed() { return KelpError::DecodeError("Decode list value failed"); }
KelpError text_body_failed(const std::string& why) {
  return KelpError::DecodeError("Decode text state failed: " + why);
}

// One row of the span columns.
struct SpanRow {
  // Index into the peer table that stands ahead of the columns; decode_snapshot checks it against
  // the table size when it uses the row.
  uint64_t peer_index = 0;
  int32_t counter = 0;
  // Lamport minus counter in wrapping 32-bit arithmetic, so it may be negative: lamport 3 with
  // counter 10 is stored as -7.
  int32_t lamport_offset = 0;
  // Also tells the kind of row: a positive value is a text run of that many characters, 0 a Start
  // anchor, -1 an End anchor. Other negative values are refused by decode_snapshot.
  int32_t run_len = 0;
};

// One entry for each Start anchor, matched to the Start rows by order alone, so rows and marks
// must be walked together.
struct Mark {
  uint64_t key_index = 0;
  KelpValue value;
  uint8_t info = 0;
};

// Reads the four span columns in step, at most `limit` rows: every column
// must hold as many rows as the others.
Result<std::vector<SpanRow>> read_span_rows(CompactReader& r, size_t limit) {
  // All four length-prefixed slices are taken before decoding starts, which leaves the reader just
  // after the last column, where the key table begins.
  std::span<const uint8_t> cols[4];
  for (auto& c : cols) {
    auto bytes = r.read_len_bytes();
    if (!bytes) return text_body_failed("span column cut short");
    c = *bytes;
  }
  DeltaRleDecoder<uint64_t> peers(cols[0]);
  DeltaRleDecoder<int32_t> counters(cols[1]);
  DeltaRleDecoder<int32_t> lamports(cols[2]);
  DeltaRleDecoder<int32_t> lens(cols[3]);
  std::vector<SpanRow> rows;
  for (;;) {
    // One value is taken from each column before anything is judged, so the four decoders stay on
    // the same row.
    auto p = peers.next();
    auto c = counters.next();
    auto l = lamports.next();
    auto n = lens.next();
    for (const ColumnarError* e : {p.ok() ? nullptr : &p.error(), c.ok() ? nullptr : &c.error(),
                                   l.ok() ? nullptr : &l.error(), n.ok() ? nullptr : &n.error()}) {
      // Errors are ruled out first because the code below dereferences all four results.
      if (e != nullptr) {
        report_column_error(*e);
        return text_body_failed("span column does not decode");
      }
    }
    // The peer column sets the pace: the others must have a value exactly when it has one, so a
    // column that ends early or late fails here.
    bool more = p->has_value();
    if (c->has_value() != more || l->has_value() != more || n->has_value() != more) {
      return text_body_failed("span columns of different lengths");
    }
    if (!more) break;
    // A few bytes of run-length data can stand for a huge number of rows, so growth is stopped
    // here. Exactly `limit` rows are accepted; the next one fails.
    if (rows.size() == limit) return text_body_failed("more rows than the body can describe");
    rows.push_back(SpanRow{**p, **c, **l, **n});
  }
  return rows;
}

}  // namespace

// ---- The load buffer. ----

bool RichtextLoadBuffer::push(RichtextElem elem) {
  // Returns false just for an End anchor whose Start is not open, and then leaves the buffer as it
  // was. Text and Start anchors are accepted whatever came before.
  if (const StyleAnchor* a = elem.anchor()) {
    if (a->anchor_type == AnchorType::Start) {
      // Taken before entity_len_ grows, so this is the index of the Start anchor itself.
      open_starts_.insert_or_assign(a->style->id(), entity_len_);
    } else {
      auto it = open_starts_.find(a->style->id());
      if (it == open_starts_.end()) return false;
      // The range is half open and includes both anchors. With Start at 0, two characters at 1 and
      // 2 and End at 3, it is [0, 4).
      closed_styles_.emplace_back(a->style, it->second, entity_len_ + 1);
      open_starts_.erase(it);
    }
  }
  entity_len_ += elem.entity_len();
  elems_.push_back(std::move(elem));
  return true;
}

// ---- The container state. ----

RichtextContainerState::RichtextContainerState(ContainerIdx idx, StyleConfigRef config)
    : idx_(idx), config_(std::move(config)), content_(RichtextLoadBuffer()) {}

RichtextState& RichtextContainerState::load() {
  if (RichtextLoadBuffer* b = std::get_if<RichtextLoadBuffer>(&content_)) {
    // The buffer is moved out first, since assigning to content_ destroys the alternative that `b`
    // points into.
    RichtextLoadBuffer buffer = std::move(*b);
    // Start anchors never closed stay in the rope and style nothing.
    content_ = RichtextState::from_elements(std::move(buffer.elems_), buffer.closed_styles_);
  }
  // A second call finds the rope in place and just returns it, so the conversion happens once.
  RichtextState* s = std::get_if<RichtextState>(&content_);
  if (s == nullptr) fatal("internal error: entered unreachable code");
  return *s;
}

namespace {

// The Start anchors a diff brought whose End anchor it did not bring, in
// text order. Their End anchor may be in the content already: a peer's op
// deleted the Start alone, and a checkout brings it back.
template <typename V>
std::vector<std::pair<StyleOpRef, V>> unpaired_starts(
    const std::unordered_map<StyleOpRef, V, StyleOpRefHash, StyleOpRefEq>& starts) {
  // Hash map order is arbitrary; sorting by position makes the styles get recorded in the same
  // order on every run.
  std::vector<std::pair<StyleOpRef, V>> out(starts.begin(), starts.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

}  // namespace

// Walks the diff with `e` as the entity index in the content as edited so far. A deletion leaves
// `e` in place and an insertion moves it past what was put in: retain 3, then delete 2 and insert
// "ab", drains [3, 5), inserts at 3 and ends with e = 5.
void RichtextContainerState::apply_diff(const RichtextRaw& diff) {
  ++edit_count_;
  RichtextState& s = loaded();
  uint64_t e = 0;
  std::unordered_map<StyleOpRef, uint64_t, StyleOpRefHash, StyleOpRefEq> starts;
  for (const RichtextRaw::Item& item : diff.items()) {
    if (const auto* r = item.as_retain()) {
      e += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    // Past the end lies only what a peer's op put beyond the text it saw:
    // it is left out (positions only grow, so is everything after it).
    if (e > s.len_entity()) break;
    // The deletion is clipped to what is left. The check above guarantees e <= len_entity(), so
    // the subtraction cannot wrap.
    if (rep.delete_ > 0) s.drain_by_entity_index(e, std::min(rep.delete_, s.len_entity() - e));
    const RichtextElem& v = rep.value;
    if (const TextChunk* t = v.text()) {
      // An empty text value means a pure deletion, which has already been done.
      if (t->empty()) continue;
      s.put_elem_at_entity(e, v);
      e += t->unicode_len();
      continue;
    }
    const StyleAnchor& a = *v.anchor();
    may_have_held_anchors_ = true;
    if (a.anchor_type == AnchorType::Start) {
      s.put_elem_at_entity(e, v);
      // The index stays right for the rest of the walk, because later edits happen after this
      // anchor.
      starts[a.style] = e;
    } else if (std::optional<uint64_t> start = pair_start(starts, a.style, e)) {
      // The End anchor goes in before the range is recorded, so that e + 1 is a valid end and the
      // range covers the anchor.
      s.put_elem_at_entity(e, v);
      s.record_style(*start, e + 1, a.style);
    } else {
      // No Start lies before this position, so the anchor is replaced by its lone form and no
      // style range is recorded.
      s.put_elem_at_entity(e, RichtextElem(lone_end_anchor_of(*a.style)));
    }
    e += 1;
  }
  // Done after the walk, when entity positions are final and an End anchor already in the content
  // can be located.
  for (const auto& [op, start] : unpaired_starts(starts)) {
    if (auto end = s.pair_end_anchor(op, start)) s.record_style(start, end->first + 1, op);
  }
}

// Gives the position of the Start that belongs to an End anchor about to go in at `e`, or nothing.
// V is the entity index alone for apply_diff, and the pair of entity and event index for the
// converting walk.
template <typename V>
std::optional<V> RichtextContainerState::pair_start(
    std::unordered_map<StyleOpRef, V, StyleOpRefHash, StyleOpRefEq>& starts, const StyleOpRef& op, uint64_t e) {
  if (auto it = starts.find(op); it != starts.end()) {
    V v = it->second;
    // Taking the entry out is what makes the entries left at the end of the diff the unpaired
    // ones.
    starts.erase(it);
    return v;
  }
  std::optional<std::pair<uint64_t, uint64_t>> found = find_style_start(op);
  // The content is searched only when the diff did not bring the Start. A Start at or after `e`
  // cannot open a range that ends here, so it counts as not found.
  if (!found || found->first >= e) return std::nullopt;
  if constexpr (std::is_same_v<V, uint64_t>) {
    return found->first;
  } else {
    return *found;
  }
}

// Scans from the front and gives the entity and event index of the first matching Start anchor.
// The cost grows with the number of elements.
std::optional<std::pair<uint64_t, uint64_t>> RichtextContainerState::find_style_start(const StyleOpRef& op) {
  std::optional<std::pair<uint64_t, uint64_t>> found;
  uint64_t entity = 0;
  uint64_t event = 0;
  loaded().for_each_elem([&](const RichtextElem& x) {
    // for_each_elem runs on to the end, so later elements are skipped by hand and the two counters
    // stop mattering.
    if (found) return;
    const StyleAnchor* a = x.anchor();
    if (a && a->anchor_type == AnchorType::Start && StyleOpRefEq()(a->style, op)) found = std::make_pair(entity, event);
    entity += x.entity_len();
    if (x.is_text()) event += x.entity_len();
  });
  return found;
}

namespace {

// A retain of n carrying `attrs`; nothing for n = 0.
void push_styled_retain(TextDeltaRope& d, uint64_t n, TextMeta attrs) {
  if (n > 0) d.push_retain(n, std::move(attrs));
}

// Records `op` over the entities [start.first, end) (start.second the
// event index of start.first) and gives the event of it: the stretches
// covered, with their full new styles.
TextDeltaRope style_gained(RichtextState& s, std::pair<uint64_t, uint64_t> start, uint64_t end, const StyleOpRef& op) {
  TextDeltaRope delta;
  push_styled_retain(delta, start.second, TextMeta{});
  std::vector<RecordedPiece> pieces = s.record_style_pieces(start.first, end, op);
  EntityToEventConverter events(s);
  for (const RecordedPiece& piece : pieces) {
    // Each piece is measured in event positions. An entity range [0, 4) made of Start, two
    // characters and End becomes a retain of 2, and a piece holding nothing but anchors has length
    // 0 and is dropped.
    uint64_t from = events.event_index(piece.entity_start);
    push_styled_retain(delta, events.event_index(piece.entity_end) - from, text_meta_of(piece.styles));
  }
  delta.chop();
  return delta;
}

// The event of the entities [start, end) losing the styles of `lost` keys:
// each text stretch with its current styles, and null for the lost keys it
// no longer has.
TextDeltaRope style_lost(const RichtextState& s, uint64_t start, uint64_t end,
                         const std::vector<InternalString>& lost) {
  TextDeltaRope delta;
  push_styled_retain(delta, s.event_index_of_entity(start), TextMeta{});
  for (const StyledPiece& piece : s.pieces_with_styles(start, end)) {
    if (!piece.elem.is_text()) continue;
    TextMeta attrs = text_meta_of(piece.styles);
    // try_emplace leaves a key alone if another style still gives it a value. When two styles with
    // the same key overlap and one goes, the text keeps the other's value and gets no null.
    for (const InternalString& k : lost) attrs.map.try_emplace(k.to_string(), KelpValue::null());
    push_styled_retain(delta, piece.entity_end - piece.entity_start, std::move(attrs));
  }
  delta.chop();
  return delta;
}

// A stretch [start, end) that lost the styles of `lost` keys, followed
// through the rest of a diff's edits (all at or after start).
struct Restyle {
  // Stays fixed, as edits reach this stretch at or after its start; the end is what moves.
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<InternalString> lost;

  void removed(uint64_t at, uint64_t n) {
    // Only the part inside the stretch shortens it. For [5, 12), removing 4 at 10 takes off 2 and
    // gives [5, 10).
    if (at < end) end -= std::min(n, end - at);
  }
  void inserted(uint64_t at, uint64_t n) {
    // An insertion exactly at `end` lies outside the stretch, hence the strict comparison.
    if (at < end) end += n;
  }
};

}  // namespace

// Applies the diff as apply_diff does and builds its event on the way. Text changes go to `r`,
// while style changes are kept apart because they are expressed in positions of the edited text
// and must be composed on top of it.
TextDeltaRope RichtextContainerState::apply_diff_and_convert(const RichtextRaw& diff) {
  ++edit_count_;
  RichtextState& s = loaded();
  uint64_t e = 0;  // entity index in the new content
  uint64_t v = 0;  // event position up to which `r` describes the text
  TextDeltaRope r;
  TextDeltaRope styled;              // style changes of deletions, composed at once
  std::vector<TextDeltaRope> marks;  // style changes of new End anchors
  std::unordered_map<StyleOpRef, std::pair<uint64_t, uint64_t>, StyleOpRefHash, StyleOpRefEq> starts;
  std::vector<Restyle> after;  // stretches after a deleted Start anchor
  // Brings `r` up to event position p with a plain retain. It does nothing if `r` is already
  // there, as when only anchors lie between two edits.
  auto close_gap = [&](uint64_t p) {
    if (p > v) {
      r.push_retain(p - v, TextMeta{});
      v = p;
    }
  };
  for (const RichtextRaw::Item& item : diff.items()) {
    if (const auto* ret = item.as_retain()) {
      e += ret->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (e > s.len_entity()) break;  // left out, as in apply_diff
    if (uint64_t del = std::min(rep.delete_, s.len_entity() - e); del > 0) {
      std::vector<InternalString> lost;
      // Collects the keys of the deleted anchors, Start and End alike, while the elements are
      // still at hand; style_lost later needs them to know which keys may have to become null.
      DrainSummary d = s.drain_by_entity_index(e, del, [&](const RichtextElem& x) {
        if (const StyleAnchor* a = x.anchor()) lost.push_back(a->style->key);
      });
      // Must run before this deletion's own stretch is added below, since that one is already
      // given in positions after the deletion.
      for (Restyle& later : after) later.removed(e, del);
      close_gap(d.removed_event_start);
      if (d.restyled) {
        // What lost its style before the range is final; what lost it after
        // the range may still change in this diff and is described at the
        // end.
        if (d.restyled->entity_start < e) {
          // Can be composed now: the text before `e` is not edited again, so its positions already
          // match the finished text.
          styled.compose(style_lost(s, d.restyled->entity_start, std::min(e, d.restyled->entity_end), lost));
        }
        if (d.restyled->entity_end > e) after.push_back(Restyle{e, d.restyled->entity_end, std::move(lost)});
      }
      // Removing anchors alone deletes no text and adds nothing here. `v` stays put, because
      // deleted text takes up no room in the new text.
      if (d.removed_event_end > d.removed_event_start) r.push_delete(d.removed_event_end - d.removed_event_start);
    }
    const RichtextElem& value = rep.value;
    // Stretches still being followed grow with the insertion; an empty text has length 0 and
    // changes nothing.
    for (Restyle& later : after) later.inserted(e, value.entity_len());
    if (const TextChunk* t = value.text()) {
      if (t->empty()) continue;
      auto [p, styles] = s.put_elem_at_entity(e, value);
      close_gap(p);
      r.push_insert(StringSlice(t->bytes()), text_meta_of(StyleMeta::from_styles(*styles)));
      // The inserted text is already described in `r`, so the next gap starts behind it: inserting
      // "ab" at event position 3 leaves v = 5.
      v = p + t->unicode_len();
      e += t->unicode_len();
      continue;
    }
    const StyleAnchor& a = *value.anchor();
    may_have_held_anchors_ = true;
    if (a.anchor_type == AnchorType::Start) {
      uint64_t p = s.put_elem_at_entity(e, value).first;
      close_gap(p);
      // Both indexes are kept: the entity index to record the range, the event index to place the
      // retain in the style event.
      starts[a.style] = {e, p};
    } else if (std::optional<std::pair<uint64_t, uint64_t>> start = pair_start(starts, a.style, e)) {
      uint64_t p = s.put_elem_at_entity(e, value).first;
      close_gap(p);
      ++edit_count_;
      marks.push_back(style_gained(s, *start, e + 1, a.style));
    } else {
      close_gap(s.put_elem_at_entity(e, RichtextElem(lone_end_anchor_of(*a.style))).first);
    }
    e += 1;
  }
  for (const auto& [op, start] : unpaired_starts(starts)) {
    if (auto end = s.pair_end_anchor(op, start.first)) {
      ++edit_count_;
      marks.push_back(style_gained(s, start, end->first + 1, op));
    }
  }
  // The diff is fully applied here, so the styles read for these stretches are the final ones. A
  // stretch whose text was all deleted has start == end and is skipped.
  for (const Restyle& later : after) {
    if (later.start < later.end) styled.compose(style_lost(s, later.start, later.end, later.lost));
  }
  // Gained styles come after the losses, so where both touch a stretch the newly recorded styles
  // win over a null.
  for (const TextDeltaRope& d : marks) styled.compose(d);
  r.compose(styled);
  return r;
}

// Builds the event without applying the diff or reading any member. It is right only for content
// free of anchors, where an entity index equals an event index.
std::optional<TextDeltaRope> RichtextContainerState::convert_anchorless(const RichtextRaw& diff) {
  // apply_diff_and_convert's walk with entity and event positions one.
  uint64_t e = 0;
  uint64_t v = 0;
  TextDeltaRope r;
  for (const RichtextRaw::Item& item : diff.items()) {
    if (const auto* ret = item.as_retain()) {
      e += ret->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0) {
      if (e > v) r.push_retain(e - v, TextMeta{});
      // Makes the insertion that may follow in the same item land at the deletion point without a
      // second retain. Retain 2, delete 1 and insert "xy" gives just those three steps, with e and
      // v both 4.
      v = e;
      r.push_delete(rep.delete_);
    }
    const TextChunk* t = rep.value.text();
    // An anchor breaks the one-to-one positions, so the partial result is dropped and the caller
    // has to take the full walk.
    if (t == nullptr) return std::nullopt;
    if (t->empty()) continue;
    if (e > v) r.push_retain(e - v, TextMeta{});
    r.push_insert(StringSlice(t->bytes()), TextMeta{});
    e += t->unicode_len();
    v = e;
  }
  return r;
}

TextDeltaRope RichtextContainerState::to_diff() {
  RichtextState& s = loaded();
  TextDeltaRope out;
  ChunkStyleIter it = s.iter_chunks();
  // Every element is handed to the iterator, anchors included, so that it keeps step with the
  // walk; elements that yield no span add nothing to the output.
  s.for_each_elem([&](const RichtextElem& x) {
    std::optional<RichtextSpan> span = it.next_styled_span(x);
    if (span) out.push_insert(StringSlice(span->text), text_meta_of(span->attributes));
  });
  return out;
}

// The span is in entity positions, so anchors inside it count towards the length and are removed
// too.
void RichtextContainerState::apply_local_delete(const DeleteSpan& span) {
  ++edit_count_;
  loaded().drain_by_entity_index(static_cast<uint64_t>(span.start()), span.atom_len());
}

// Text inserts and deletes return early to their own methods. apply_local_delete counts its own
// edit, so the count below is raised after these returns.
void RichtextContainerState::apply_local_op(const StoredListOp& op, IdFull id) {
  if (const auto* ins = op.get<StoredListOp::InsertText>()) return apply_local_insert(ins->pos, ins->slice, id);
  if (const auto* del = op.get<StoredListOp::Delete>()) return apply_local_delete(del->span);
  ++edit_count_;
  RichtextState& s = loaded();
  if (const auto* st = op.get<StoredListOp::StyleStart>()) {
    may_have_held_anchors_ = true;
    // The style takes its identity from the op's id; index_of_id and the snapshot rely on the End
    // anchor answering to the counter after it.
    auto style = std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, st->key, st->value, TextStyleInfoFlag{st->info}});
    s.mark_with_entity_index(st->start, st->end, style);
  } else if (op.get<StoredListOp::StyleEnd>() || op.get<StoredListOp::Set>()) {
    // The end anchor went in with the style's start.
  } else {
    fatal("internal error: entered unreachable code");
  }
}

// Answers from whichever form is held, without building the rope. A buffer with nothing but
// anchors is not empty.
bool RichtextContainerState::is_state_empty() const {
  if (const RichtextLoadBuffer* b = load_buffer()) return b->elems().empty();
  return std::get<RichtextState>(content_).is_empty();
}

KelpValue RichtextContainerState::get_value() { return KelpValue::from_string(loaded().to_string()); }

KelpValue RichtextContainerState::get_richtext_value() { return loaded().get_richtext_value(); }

RichtextContainerState RichtextContainerState::fork(StyleConfigRef config) const {
  RichtextContainerState s(idx_, std::move(config));
  // Set whatever the source held, so the fork is not treated as a text known to have had no
  // anchors.
  s.may_have_held_anchors_ = true;
  if (const RichtextLoadBuffer* b = load_buffer()) {
    // Copying the buffer keeps an unloaded state unloaded in the fork too.
    s.content_ = *b;
  } else {
    s.content_ = std::get<RichtextState>(content_).clone();
  }
  return s;
}

// Finds the position of an op id by a scan from the front. `count_anchors` chooses between entity
// and text positions; an anchor's own id is found in both cases.
std::optional<uint64_t> RichtextContainerState::index_of_id(ID id, bool count_anchors) const {
  std::optional<uint64_t> out;
  uint64_t pos = 0;
  for_each_elem([&](const RichtextElem& e) {
    if (out) return;
    if (const TextChunk* t = e.text()) {
      const IdFull& c = t->id();
      // Widened to 64 bits so that the subtraction cannot overflow. For a chunk at position 5 with
      // counter 10 and length 3, id counter 12 gives offset 2 and position 7.
      int64_t off = static_cast<int64_t>(id.counter) - c.counter;
      if (c.peer == id.peer && off >= 0 && off < static_cast<int64_t>(t->unicode_len())) {
        out = pos + static_cast<uint64_t>(off);
        return;
      }
      pos += t->unicode_len();
      return;
    }
    const StyleOp& op = *e.anchor()->style;
    bool end = e.anchor()->anchor_type == AnchorType::End;
    // An End anchor carries the id one past its style's.
    if (op.peer == id.peer && static_cast<int64_t>(op.cnt) + (end ? 1 : 0) == id.counter) {
      out = pos;
      return;
    }
    if (count_anchors) pos += 1;
  });
  return out;
}

std::optional<uint64_t> RichtextContainerState::get_entity_index_of_id(ID id) const { return index_of_id(id, true); }

std::optional<uint64_t> RichtextContainerState::get_text_index_of_id(ID id) const { return index_of_id(id, false); }

std::string RichtextContainerState::fmt_stats() const {
  if (!is_loaded()) return "";
  return std::get<RichtextState>(content_).fmt_stats();
}

// ---- Snapshot. ----

void RichtextContainerState::encode_snapshot(std::vector<uint8_t>& out) {
  // Writes the text, the peer table, the four row columns, the key table and the marks, in the
  // order decode_snapshot reads them. The tables fill up during the walk, so everything after the
  // text is written once the walk is over.
  RichtextState& s = loaded();
  std::string text = s.to_string();
  write_uleb128(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  ValueRegister<PeerID> peers;
  ValueRegister<std::string> keys;
  DeltaRleEncoder<uint64_t> peer_col;
  DeltaRleEncoder<int32_t> counter_col;
  DeltaRleEncoder<int32_t> lamport_col;
  DeltaRleEncoder<int32_t> len_col;
  // Kept apart because the mark count and the key table must come before them in the output.
  std::vector<uint8_t> marks;
  uint64_t mark_count = 0;
  std::unordered_set<ID, IdHash> open;  // styles whose Start was written
  s.for_each_elem([&](const RichtextElem& e) {
    if (const TextChunk* t = e.text()) {
      // A text row of length 0 would be read back as a Start anchor.
      if (!(t->unicode_len() > 0)) fatal("assertion failed: t.unicode_len() > 0");
      const IdFull& id = t->id();
      peer_col.append(peers.register_value(id.peer));
      counter_col.append(id.counter);
      // Within text where lamport and counter advance together this difference is constant, which
      // makes long runs in the column. The reader adds it back with the same wrapping arithmetic.
      lamport_col.append(static_cast<int32_t>(id.lamport - static_cast<uint32_t>(id.counter)));
      len_col.append(static_cast<int32_t>(t->unicode_len()));
      return;
    }
    // An End anchor is written against its Start; one without (never in a
    // state, see lone_end_anchor) goes as its lone anchor.
    StyleAnchor a = *e.anchor();
    if (a.anchor_type == AnchorType::Start) {
      // An End removes its entry again, so a second End for the same style finds none and goes out
      // in its lone form.
      open.insert(a.style->id());
    } else if (open.erase(a.style->id()) == 0) {
      a = lone_end_anchor_of(*a.style);
    }
    const StyleOp& op = *a.style;
    bool start = a.anchor_type == AnchorType::Start;
    peer_col.append(peers.register_value(op.peer));
    // For a style with counter 7 and lamport 9, the Start row is counter 7, offset 2, length 0 and
    // the End row is counter 8, offset 2, length -1. The reader subtracts the 1 to find the Start.
    counter_col.append(start ? op.cnt : op.cnt + 1);
    lamport_col.append(static_cast<int32_t>(op.lamport - static_cast<uint32_t>(op.cnt)));
    len_col.append(start ? 0 : -1);
    if (start) {
      // Marks are appended in the order of the Start rows, the sole link between the two when
      // reading.
      ++mark_count;
      marks.push_back(0x03);
      write_uleb128(marks, keys.register_value(op.key.to_string()));
      op.value.serialize(marks);
      marks.push_back(op.info.data);
    }
  });
  write_uleb128(out, peers.size());
  for (PeerID p : peers.values()) write_u64_le(out, p);
  // decode_snapshot refuses the body unless these two bytes are 3 and 4.
  out.push_back(0x03);
  out.push_back(0x04);
  ColumnWriter a = peer_col.finish();
  ColumnWriter b = counter_col.finish();
  ColumnWriter c = lamport_col.finish();
  ColumnWriter d = len_col.finish();
  for (const ColumnWriter* col : {&a, &b, &c, &d}) {
    write_uleb128(out, col->size());
    out.insert(out.end(), col->begin(), col->end());
  }
  write_uleb128(out, keys.size());
  for (const std::string& k : keys.values()) {
    write_uleb128(out, k.size());
    out.insert(out.end(), k.begin(), k.end());
  }
  write_uleb128(out, mark_count);
  out.insert(out.end(), marks.begin(), marks.end());
}

Result<std::pair<KelpValue, std::span<const uint8_t>>> RichtextContainerState::read_text_value(
    std::span<const uint8_t> body) {
  CompactReader r(body);
  auto n = r.read_leb128_u64();
  // Checked against the bytes left before the length is narrowed to size_t and used to form the
  // view.
  if (!n || *n > r.remaining()) return text_value_failed();
  std::span<const uint8_t> rest = r.rest();
  std::string_view text(reinterpret_cast<const char*>(rest.data()), static_cast<size_t>(*n));
  if (!is_valid_utf8(text)) return text_value_failed();
  // The second half is what decode_snapshot expects as `rest`, starting at the peer count.
  return std::make_pair(KelpValue::from_text(text), rest.subspan(static_cast<size_t>(*n)));
}

Result<RichtextContainerState> RichtextContainerState::decode_snapshot(ContainerIdx idx, const KelpValue& value,
                                                                       std::span<const uint8_t> rest,
                                                                       StyleConfigRef config) {
  if (!value.is_string()) return text_body_failed("the text value is not a string");
  CompactReader r(rest);
  auto p = r.read_leb128_u64();
  if (!p) return text_body_failed("peer count cut short");
  // Dividing avoids the overflow that multiplying the count by 8 could cause, and it guarantees
  // that each read in the loop below succeeds.
  if (*p > r.remaining() / 8) return text_body_failed("peer table cut short");
  std::vector<PeerID> peers;
  for (uint64_t i = 0; i < *p; ++i) peers.push_back(*r.read_u64_le());
  auto fields = r.read_u8();
  auto columns = r.read_u8();
  if (!fields || !columns || *fields != 3 || *columns != 4) return text_body_failed("no row block");
  // A text row holds at least one character, a Start anchor needs a mark
  // (three bytes at least) and an End anchor a Start: more rows than that
  // cannot be consistent.
  const std::string& text = value.as_string();
  // With 4 characters and 9 bytes left the limit is 4 + 2 * 3 + 1 = 11. The bytes left still
  // include the columns and keys, so the bound is generous.
  size_t limit = static_cast<size_t>(unicode_len_of(text)) + 2 * (r.remaining() / 3) + 1;
  KELP_ASSIGN_OR_RETURN(std::vector<SpanRow> rows, read_span_rows(r, limit));
  auto key_count = r.read_leb128_u64();
  // Each key takes at least its length byte, so a count above the bytes left cannot be true.
  if (!key_count || *key_count > r.remaining()) return text_body_failed("key table cut short");
  std::vector<InternalString> keys;
  for (uint64_t i = 0; i < *key_count; ++i) {
    auto k = r.read_len_bytes();
    if (!k) return text_body_failed("key cut short");
    std::string_view ks(reinterpret_cast<const char*>(k->data()), k->size());
    if (!is_valid_utf8(ks)) return text_body_failed("key is not UTF-8");
    keys.emplace_back(ks);
  }
  auto mark_count = r.read_leb128_u64();
  if (!mark_count || *mark_count > r.remaining() / 3) return text_body_failed("mark table cut short");
  std::vector<Mark> marks;
  for (uint64_t i = 0; i < *mark_count; ++i) {
    auto f = r.read_u8();
    if (!f || *f != 3) return text_body_failed("mark without its three fields");
    auto k = r.read_leb128_u64();
    // Checked once here, so the lookup by key_index in the row loop needs no check.
    if (!k || *k >= keys.size()) return text_body_failed("key index out of range");
    auto v = KelpValue::deserialize_compact(r);
    if (!v) return text_body_failed("mark value does not decode");
    auto info = r.read_u8();
    if (!info) return text_body_failed("mark cut short");
    marks.push_back(Mark{*k, std::move(*v), *info});
  }
  if (!r.empty()) return text_body_failed("bytes after the marks");

  // The whole text goes into one buffer and the chunks are slices split off its front; left_chars
  // tracks how many characters are still unclaimed.
  AppendOnlyBytes buffer = AppendOnlyBytes::with_capacity(text.size());
  BytesSlice left = buffer.push_slice(text);
  uint64_t left_chars = unicode_len_of(text);
  RichtextContainerState s(idx, std::move(config));
  // Every anchor row needs a mark (an End one its Start): with none, the
  // text holds no anchor at its version, from which its history here goes on.
  s.may_have_held_anchors_ = !marks.empty();
  // Refers into s.content_, so nothing may turn the buffer into a rope before the rows are done.
  RichtextLoadBuffer& load = std::get<RichtextLoadBuffer>(s.content_);
  std::unordered_map<ID, StyleOpRef, IdHash> styles;
  size_t next_mark = 0;
  for (const SpanRow& row : rows) {
    if (row.peer_index >= peers.size()) return text_body_failed("peer index out of range");
    PeerID peer = peers[row.peer_index];
    Counter counter = row.counter;
    auto lamport = static_cast<Lamport>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(row.lamport_offset));
    if (row.run_len > 0) {
      auto n = static_cast<uint64_t>(row.run_len);
      // The last id of the run must still fit, computed in 64 bits: counter 2147483646 with length
      // 2 passes and with length 3 fails.
      if (counter < 0 || static_cast<int64_t>(counter) + row.run_len - 1 > std::numeric_limits<Counter>::max() ||
          uint64_t{lamport} + n - 1 > std::numeric_limits<Lamport>::max()) {
        return text_body_failed("ids of a text run out of range");
      }
      // Must precede the split, which relies on that many characters being there.
      if (left_chars < n) return text_body_failed("text rows longer than the text");
      left_chars -= n;
      auto [chunk, after] = left.split_at_chars(static_cast<size_t>(n));
      left = std::move(after);
      // The result can be ignored, as push refuses nothing but End anchors.
      load.push(RichtextElem(TextChunk::new_chunk(std::move(chunk), IdFull{peer, lamport, counter})));
    } else if (row.run_len == 0) {
      if (next_mark >= marks.size()) return text_body_failed("start anchor without its mark");
      // The End anchor's row carries counter + 1.
      if (counter < 0 || counter == std::numeric_limits<Counter>::max()) {
        return text_body_failed("style counter out of range");
      }
      // Each mark is used once, so its value can be moved out below.
      Mark& m = marks[next_mark++];
      auto op = std::make_shared<const StyleOp>(
          StyleOp{lamport, peer, counter, keys[m.key_index], std::move(m.value), TextStyleInfoFlag{m.info}});
      styles.insert_or_assign(op->id(), op);
      load.push(RichtextElem(StyleAnchor{op, AnchorType::Start}));
    } else if (row.run_len == -1) {
      // Saturating, because the counter of an End row has not been range checked and may be the
      // smallest value.
      auto it = styles.find(ID{peer, saturating_add(counter, -1)});
      if (it == styles.end()) return text_body_failed("style start not found");
      StyleOpRef op = std::move(it->second);
      // Each Start pairs with one End; a second End row for the same id fails the lookup above.
      styles.erase(it);
      if (!load.push(RichtextElem(StyleAnchor{op, AnchorType::End}))) return text_body_failed("style start not found");
    } else {
      return text_body_failed("negative run length");
    }
  }
  // Together with the next check this makes rows, marks and text account for each other
  // completely.
  if (next_mark != marks.size()) return text_body_failed("marks without start anchors");
  if (!left.empty()) return text_body_failed("text rows shorter than the text");
  s.edit_count_ = 1;
  return s;
}

}  // namespace kelp
