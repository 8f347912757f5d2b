#include "kelp/internal/handler/text_handler.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "kelp/base/utf8.h"
#include "kelp/common/debug.h"
#include "kelp/internal/arena/str_arena.h"
#include "kelp/internal/container/richtext/richtext_state.h"
#include "kelp/internal/container/richtext/style_config.h"
#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

// What detached text carries for an id.
constexpr IdFull kPlaceholderCharId{std::numeric_limits<PeerID>::max(), 0, 0};

// The container's text state, for reading too (see ContainerState::as_richtext):
// made empty when the container has none; nullptr when its stored record
// does not decode, which reads as an empty text.
RichtextContainerState* text_state_of(DocState& s, ContainerIdx idx) {
  Result<const ContainerState*> st = s.store().get_container(idx);
  if (st.ok() && *st == nullptr) {
    Result<ContainerState*> made = s.store().get_or_create_mut(idx);
    if (!made.ok()) return nullptr;
    st = static_cast<const ContainerState*>(*made);
  }
  if (!st.ok()) return nullptr;
  Result<RichtextContainerState*, std::string> t = (*st)->richtext_for_read();
  if (!t) fatal("called `Option::unwrap()` on a `None` value");
  return *t;
}

// The container's text state for an edit, under the state lock. The op is
// recorded into it next: made now when the container has none, it is
// looked up once; a stored record that does not decode gives its error.
Result<RichtextContainerState*> text_container_for_edit(DocState& s, ContainerIdx idx) {
  // (Every edit after the text's first finds its state decoded already.)
  KELP_ASSIGN_OR_RETURN(ContainerState * st, s.store().get_or_create_mut(idx));
  if (RichtextContainerState* t = st->richtext_or_null()) return t;
  fatal("called `Option::unwrap()` on a `None` value");
}

Result<RichtextState*> text_state_for_edit(DocState& s, ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(RichtextContainerState * t, text_container_for_edit(s, idx));
  return &t->loaded();
}

// The id the transaction gives its next op.
IdFull next_op_id(const Transaction& txn) { return IdFull{txn.peer(), txn.next_lamport(), txn.next_counter()}; }

// Runs f(RichtextContainerState*) under the state lock.
template <typename F>
auto read_text_state(const BasicHandler& b, F&& f) {
  return b.with_state([&](DocState& s) { return std::forward<F>(f)(text_state_of(s, b.container_idx)); });
}

uint64_t to_event(const RichtextState& s, uint64_t pos, TextUnit unit) {
  if (unit == TextUnit::Entity) return s.event_index_of_entity(pos);
  return s.pos_to_event_index(pos, unit);
}

// A position in `unit` inside a character cannot be edited or read at.
Result<void> refuse_split_char(const RichtextState& s, uint64_t pos, TextUnit unit) {
  if (!s.splits_char(pos, unit)) return {};
  if (unit == TextUnit::Bytes) return KelpError::UTF8InUnicodeCodePoint(pos);
  return KelpError::UTF16InUnicodeCodePoint(pos);
}

// An insert position: at most the length in its unit, entity positions
// included, and on a character boundary.
Result<void> check_insert_pos(const RichtextState& s, uint64_t pos, TextUnit unit) {
  uint64_t n = s.len(unit);
  if (pos > n) return KelpError::OutOfBound(pos, n, KELP_POSITION);
  return refuse_split_char(s, pos, unit);
}

// pos + len, saturating: a caller's len can wrap.
uint64_t range_end(uint64_t pos, uint64_t len) {
  return pos > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max() : pos + len;
}

Result<void> check_style_args(std::string_view key, const KelpValue& value) {
  // Nothing a change could not carry: a style value names no container.
  if (!is_valid_utf8(key) || !value.has_valid_text()) return KelpError::ArgErr(std::string(kTextNotUtf8));
  if (value.is_container()) return KelpError::ArgErr("A style value cannot be a container");
  return {};
}

std::optional<TextAttributes> attributes_of(const StyleMeta& m) {
  KelpValueMap a = m.to_attributes();
  if (a.empty()) return std::nullopt;
  return TextAttributes(a.begin(), a.end());
}

bool same_attributes(const std::optional<TextAttributes>& a, const std::optional<TextAttributes>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || text_attributes_eq(*a, *b);
}

// The text as inserts, neighbours with equal attributes joined.
std::vector<TextDelta> delta_of(const RichtextState& s) {
  std::vector<TextDelta> out;
  ChunkStyleIter it = s.iter_chunks();
  s.for_each_elem([&](const RichtextElem& e) {
    std::optional<RichtextSpan> span = it.next_styled_span(e);
    if (!span) return;
    std::optional<TextAttributes> attrs = attributes_of(span->attributes);
    if (!out.empty()) {
      auto* last = std::get_if<TextDelta::Insert>(&out.back().v);
      if (last != nullptr && same_attributes(last->attributes, attrs)) {
        last->insert += span->text.as_str();
        return;
      }
    }
    out.push_back(TextDelta::insert(std::string(span->text.as_str()), std::move(attrs)));
  });
  return out;
}

}  // namespace

// A stretch [start, end) in event positions and the styles to set over it;
// a style without a flag takes the configuration's.
struct TextHandler::MarkEntry {
  std::vector<std::tuple<InternalString, KelpValue, std::optional<TextStyleInfoFlag>>> styles;
  uint64_t start = 0;
  uint64_t end = 0;
};

void DetachedText::clear() {
  std::vector<TextEntityRange> ranges = state.get_text_entity_ranges(0, state.len_unicode(), TextPosKind::Unicode);
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    state.drain_by_entity_index(r->entity_start, r->entity_end - r->entity_start);
  }
}

template <typename F>
auto TextHandler::with_text(F&& f) const {
  if (const BasicHandler* b = basic()) {
    return read_text_state(*b, [&](RichtextContainerState* t) {
      if (t == nullptr) {
        RichtextState empty;
        return f(empty);
      }
      return f(t->loaded());
    });
  }
  DetachedTextState& rec = **detached_state();
  std::lock_guard<std::mutex> lock(rec.mu);
  return f(rec.value.state);
}

template <typename F>
auto TextHandler::with_text_for_edit(const HeldLocks& held, F&& f) const {
  using R = std::invoke_result_t<F, RichtextState&>;
  const BasicHandler* b = basic();
  if (b == nullptr) return with_text(std::forward<F>(f));
  return b->with_state(held, [&](DocState& s) -> R {
    Result<RichtextState*> t = text_state_for_edit(s, b->container_idx);
    if (!t.ok()) return R(std::move(t).error());
    return f(**t);
  });
}

// ---- Reads ----

uint64_t TextHandler::len_in_unit(TextUnit unit) const {
  return with_text([&](RichtextState& s) { return s.len(unit); });
}

bool TextHandler::is_empty() const {
  if (const BasicHandler* b = basic()) {
    return read_text_state(*b, [](RichtextContainerState* t) { return t == nullptr || t->is_state_empty(); });
  }
  return with_text([](RichtextState& s) { return s.is_empty(); });
}

std::string TextHandler::to_string() const {
  if (const BasicHandler* b = basic()) {
    KelpValue v = b->get_value();
    if (!v.is_string()) fatal("called `Result::unwrap()` on an `Err` value");
    return v.as_string();
  }
  return with_text([](RichtextState& s) { return s.to_string(); });
}

KelpValue TextHandler::local_value() const { return KelpValue::from_string(to_string()); }

KelpValue TextHandler::get_richtext_value() const {
  return with_text([](RichtextState& s) { return s.get_richtext_value(); });
}

Result<char32_t> TextHandler::char_at(uint64_t pos, TextUnit unit) const {
  return with_text([&](RichtextState& s) -> Result<char32_t> {
    uint64_t n = s.len(unit);
    if (pos >= n) return KelpError::OutOfBound(pos, n, KELP_POSITION);
    KELP_TRY(refuse_split_char(s, pos, unit));
    std::optional<std::string> c = s.char_at(to_event(s, pos, unit));
    if (!c) return KelpError::OutOfBound(pos, n, KELP_POSITION);
    return static_cast<char32_t>(utf8_scalars(*c).front());
  });
}

Result<std::string> TextHandler::slice(uint64_t start, uint64_t end, TextUnit unit) const {
  if (end < start) return KelpError::EndIndexLessThanStartIndex(start, end);
  if (start == end) return std::string();
  return with_text([&](RichtextState& s) -> Result<std::string> {
    uint64_t n = s.len(unit);
    if (end > n) return KelpError::OutOfBound(end, n, KELP_POSITION);
    KELP_TRY(refuse_split_char(s, start, unit));
    KELP_TRY(refuse_split_char(s, end, unit));
    uint64_t a = to_event(s, start, unit);
    return s.slice_by_unicode(a, to_event(s, end, unit) - a);
  });
}

std::optional<uint64_t> TextHandler::convert_pos(uint64_t index, TextUnit from, TextUnit to) const {
  if (from == to) return index;
  if (from == TextUnit::Entity || to == TextUnit::Entity) return std::nullopt;
  return with_text([&](RichtextState& s) -> std::optional<uint64_t> {
    if (index > s.len(from) || s.splits_char(index, from)) return std::nullopt;
    uint64_t e = to_event(s, index, from);
    if (to == TextUnit::Unicode || to == TextUnit::Event) return e;
    return s.char_prefix_len(e, to);
  });
}

std::optional<uint64_t> TextHandler::version_id() const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  return read_text_state(*b, [](RichtextContainerState* t) -> uint64_t { return t ? t->edit_count() : 0; });
}

uint64_t TextHandler::entity_to_event_index(uint64_t entity) const {
  if (entity == 0) return 0;
  return with_text([&](RichtextState& s) { return s.event_index_of_entity(entity); });
}

std::optional<Cursor> TextHandler::get_cursor_with_unit(uint64_t pos, Side side, TextUnit unit) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  auto [n, id] = with_text([&](RichtextState& s) -> std::pair<uint64_t, std::optional<ID>> {
    uint64_t len = s.len(unit);
    if (pos >= len || s.splits_char(pos, unit)) return {len, std::nullopt};
    // The character there: one unit of bytes or UTF-16 may be part of it.
    if (unit == TextUnit::Bytes || unit == TextUnit::Utf16)
      return {len, s.char_id_at(to_event(s, pos, unit), TextUnit::Event)};
    return {len, s.char_id_at(pos, unit)};
  });
  if (n == 0) return Cursor{std::nullopt, b->id, side == Side::Middle ? Side::Left : side, 0};
  if (pos >= n) return Cursor{std::nullopt, b->id, Side::Right, n};
  if (!id) return std::nullopt;
  return Cursor{id, b->id, side, pos};
}

void TextHandler::diagnose() const {
  std::string line;
  if (const BasicHandler* b = basic()) {
    line = read_text_state(*b, [](RichtextContainerState* t) { return t ? t->fmt_stats() : std::string(); });
  } else {
    line = with_text([](RichtextState& s) { return s.fmt_stats(); });
  }
  std::fputs(line.c_str(), stdout);
}

void TextHandler::check_state() const {
  with_text([](RichtextState&) { return 0; });
}

std::string TextHandler::debug_string() const {
  if (const BasicHandler* b = basic()) return "TextHandler(" + b->id.debug_string() + ")";
  return "TextHandler(Unattached)";
}

// ---- Edits ----

Result<void> TextHandler::insert(uint64_t pos, std::string_view text, TextUnit unit) const {
  if (const BasicHandler* b = basic()) {
    auto edit = [&](Transaction& txn) { return insert_in_txn(txn, pos, text, unit); };
    if (text.empty() || (!is_ascii(text) && !is_valid_utf8(text))) return b->with_txn(edit);
    // The insert decodes the container itself once it reads it, under the
    // slot, the op log and the state taken in one acquisition.
    return b->with_txn_held([&](Transaction& txn, OpLog& oplog, DocState& state) {
      return record_insert(txn, pos, text, nullptr, unit, nullptr, HeldLocks{&oplog, &state});
    });
  }
  if (!is_valid_utf8(text)) return KelpError::ArgErr(std::string(kTextNotUtf8));
  DetachedTextState& rec = **detached_state();
  std::lock_guard<std::mutex> lock(rec.mu);
  RichtextState& s = rec.value.state;
  KELP_TRY(check_insert_pos(s, pos, unit));
  if (text.empty()) return {};
  uint64_t entity = s.get_entity_index_for_text_insert(pos, unit).first;
  // Each insert gets a buffer of its own.
  s.insert_text_at_entity(entity, BytesSlice::from_copy(text), kPlaceholderCharId);
  return {};
}

Result<StyleOverrides> TextHandler::insert_with_txn(Transaction& txn, uint64_t pos, std::string_view text,
                                                    const TextAttributes* attrs, TextUnit unit) const {
  StyleOverrides overrides;
  KELP_TRY(record_insert(txn, pos, text, attrs, unit, &overrides));
  return overrides;
}

Result<void> TextHandler::insert_in_txn(Transaction& txn, uint64_t pos, std::string_view text, TextUnit unit) const {
  return record_insert(txn, pos, text, nullptr, unit, nullptr);
}

Result<void> TextHandler::record_insert(Transaction& txn, uint64_t pos, std::string_view text,
                                        const TextAttributes* attrs, TextUnit unit, StyleOverrides* overrides,
                                        const HeldLocks& held) const {
  if (text.empty()) return {};
  bool ascii = is_ascii(text);
  if (!ascii && !is_valid_utf8(text)) return KelpError::ArgErr(std::string(kTextNotUtf8));
  const BasicHandler* b = basic();
  if (b == nullptr) {
    KELP_TRY(with_text([&](RichtextState& s) { return check_insert_pos(s, pos, unit); }));
    return KelpError::MisuseDetachedContainer("inner_state");
  }
  uint64_t n = ascii ? text.size() : unicode_len_of(text);
  auto n32 = static_cast<uint32_t>(n);
  // The op and its hint are completed with the place once the state is
  // read, under the hold of the locks that records them; the text goes into
  // the arena and the state there, at the place found, and the op takes its
  // stored form (the state's own apply of it then only notes the change).
  RawOpContent content(std::in_place_type<ListOp>, ListOp::InsertText{BytesSlice(), 0, n32, 0});
  ListOp::InsertText& ins = *std::get<ListOp>(content).get_mut<ListOp::InsertText>();
  EventHint hint{EventHint::InsertText{0, n32, n32, StyleMeta()}};
  auto& hinted = std::get<EventHint::InsertText>(hint.v);
  const bool chars = unit == TextUnit::Unicode || unit == TextUnit::Event;
  // Typed text: short ASCII at a character position, no styles asked for.
  const bool typed = ascii && chars && attrs == nullptr && text.size() <= StrArena::kMaxAsciiChunk;
  auto place = [&](DocState& ds) -> Result<bool> {
    KELP_ASSIGN_OR_RETURN(RichtextContainerState * t, text_container_for_edit(ds, b->container_idx));
    RichtextState* s = &t->loaded();
    // A character position splits nothing: its bound is all to check.
    if (!chars || pos > s->len(unit)) KELP_TRY(check_insert_pos(*s, pos, unit));
    const SharedArena& arena = b->doc.arena();
    auto record = [&](uint64_t entity, StrAllocResult&& r, IdFull id) {
      ins.slice = std::move(r.slice);
      ins.unicode_start = static_cast<uint32_t>(r.unicode_start);
      ins.pos = static_cast<uint32_t>(entity);
      ds.note_applied_ahead(b->container_idx, id);
    };
    std::optional<StrAllocResult> typed_text;
    if (typed && s->style_map() == nullptr) {
      // A deleted text is refused by the caller with nothing changed (a
      // root never is).
      if (!b->id.is_root() && ds.is_deleted(b->container_idx)) return true;
      // Typing on at the end of the chunk typed last goes into it in place,
      // without finding its place.
      typed_text = arena.alloc_ascii_str(text);
      IdFull id = next_op_id(txn);
      if (t->try_append_typed_local(pos, typed_text->slice, id)) {
        hinted.pos = static_cast<uint32_t>(pos);
        record(pos, std::move(*typed_text), id);
        return true;
      }
    }
    auto [entity, cursor] = s->get_entity_index_for_text_insert(pos, unit);
    uint64_t event = pos;
    if (unit != TextUnit::Unicode && unit != TextUnit::Event) event = cursor ? s->cursor_event_index(*cursor) : 0;
    hinted.pos = static_cast<uint32_t>(event);
    if (s->style_map() != nullptr) hinted.styles = s->inherited_styles_at(entity);
    if (attrs != nullptr && overrides != nullptr) {
      for (const StyleMeta::Entry& e : hinted.styles.map) {
        auto it = attrs->find(e.first.as_str());
        const KelpValue want = it == attrs->end() ? KelpValue::null() : it->second;
        if (!(want == e.second.value)) overrides->emplace_back(e.first, want);
      }
      for (const auto& [key, value] : *attrs) {
        if (hinted.styles.find(key) == nullptr) overrides->emplace_back(InternalString(key), value);
      }
    }
    if (typed_text) {
      IdFull id = next_op_id(txn);
      t->apply_local_insert(entity, typed_text->slice, id);
      record(entity, std::move(*typed_text), id);
      return true;
    }
    if (!b->id.is_root() && ds.is_deleted(b->container_idx)) return true;
    StrAllocResult r =
        ascii && text.size() <= StrArena::kMaxAsciiChunk ? arena.alloc_ascii_str(text) : arena.alloc_str(text);
    IdFull id = next_op_id(txn);
    t->apply_local_insert(entity, r.slice, id);
    record(entity, std::move(r), id);
    return true;
  };
  return b->apply_local_op(txn, held, std::move(content), std::move(hint), LocalOpCheck(place));
}

Result<void> TextHandler::delete_(uint64_t pos, uint64_t len, TextUnit unit) const {
  if (const BasicHandler* b = basic()) {
    if (len == 0) return b->with_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len, unit); });
    // delete_with_txn decodes the container itself once it reads it, under
    // the slot, the op log and the state taken in one acquisition.
    return b->with_txn_held([&](Transaction& txn, OpLog& oplog, DocState& state) {
      return delete_with_txn(txn, pos, len, unit, HeldLocks{&oplog, &state});
    });
  }
  if (len == 0) return {};
  DetachedTextState& rec = **detached_state();
  std::lock_guard<std::mutex> lock(rec.mu);
  RichtextState& s = rec.value.state;
  uint64_t n = s.len(unit);
  // A span past the end removes nothing.
  if (pos > n || len > n - pos) return {};
  KELP_TRY(refuse_split_char(s, pos, unit));
  KELP_TRY(refuse_split_char(s, pos + len, unit));
  std::vector<TextEntityRange> ranges = s.get_text_entity_ranges(pos, len, unit);
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    s.drain_by_entity_index(r->entity_start, r->entity_end - r->entity_start);
  }
  return {};
}

Result<void> TextHandler::delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len, TextUnit unit,
                                          const HeldLocks& held) const {
  if (len == 0) return {};
  const BasicHandler* b = basic();
  if (b != nullptr && (unit == TextUnit::Unicode || unit == TextUnit::Event)) {
    // A span of characters with no anchor inside is one run of that many
    // entities: its op is read and recorded under one hold of the locks.
    // Anything else (out of bounds included) takes the general road below.
    auto n = static_cast<int64_t>(len);
    RawOpContent content(ListOp(DeleteSpanWithId{ID{}, DeleteSpan{0, n}}));
    DeleteSpanWithId& span = *std::get<ListOp>(content).get_mut<DeleteSpanWithId>();
    EventHint hint{EventHint::DeleteText{DeleteSpan{static_cast<int64_t>(pos), n}, static_cast<size_t>(len)}};
    bool one_run = false;
    auto run = [&](DocState& ds) -> Result<bool> {
      KELP_ASSIGN_OR_RETURN(RichtextContainerState * t, text_container_for_edit(ds, b->container_idx));
      RichtextState* s = &t->loaded();
      uint64_t total = s->len(unit);
      if (pos > total || len > total - pos) return false;
      // As an insert does: applied here, unless the caller refuses it (so
      // does the general road).
      if (!b->id.is_root() && ds.is_deleted(b->container_idx)) return true;
      // Backspace or forward delete while typing: the run is read and
      // removed in one step.
      std::optional<TextEntityRange> r = t->try_drain_typed_local(pos, len, unit);
      const bool drained = r.has_value();
      if (!drained) r = s->single_text_run(pos, len, unit);
      if (!r || r->entity_end - r->entity_start != len) return false;
      span.id_start = r->id_start;
      span.span.pos = static_cast<int64_t>(r->entity_start);
      one_run = true;
      if (!drained) t->apply_local_delete(span.span);
      ds.note_applied_ahead(b->container_idx, next_op_id(txn));
      return true;
    };
    KELP_TRY(b->apply_local_op(txn, held, std::move(content), std::move(hint), LocalOpCheck(run)));
    if (one_run) return {};
  }
  struct Runs {
    std::vector<TextEntityRange> ranges;
    uint64_t event_end = 0;
  };
  KELP_ASSIGN_OR_RETURN(Runs runs, with_text_for_edit(held, [&](RichtextState& s) -> Result<Runs> {
                          uint64_t n = s.len(unit);
                          // Compared without forming pos + len, which a caller's len can wrap.
                          if (pos > n || len > n - pos) {
                            return KelpError::OutOfBound(range_end(pos, len), s.len_unicode(), KELP_POSITION);
                          }
                          if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
                          KELP_TRY(refuse_split_char(s, pos, unit));
                          KELP_TRY(refuse_split_char(s, pos + len, unit));
                          return Runs{s.get_text_entity_ranges(pos, len, unit), to_event(s, pos + len, unit)};
                        }));
  // Last run first: the entity positions of the runs still to record stay
  // valid.
  uint64_t event = runs.event_end;
  for (auto r = runs.ranges.rbegin(); r != runs.ranges.rend(); ++r) {
    event -= r->event_len;
    auto entity_len = static_cast<int64_t>(r->entity_end - r->entity_start);
    DeleteSpanWithId span{r->id_start, DeleteSpan{static_cast<int64_t>(r->entity_start), entity_len}};
    EventHint hint{EventHint::DeleteText{DeleteSpan{static_cast<int64_t>(event), static_cast<int64_t>(r->event_len)},
                                         static_cast<size_t>(entity_len)}};
    auto record = [](DocState&) -> Result<bool> { return true; };
    KELP_TRY(b->apply_local_op(txn, held, RawOpContent(ListOp(span)), std::move(hint), LocalOpCheck(record)));
  }
  return {};
}

Result<std::string> TextHandler::splice(uint64_t pos, uint64_t len, std::string_view text, TextUnit unit) const {
  KELP_ASSIGN_OR_RETURN(std::string removed, slice(pos, range_end(pos, len), unit));
  KELP_TRY(delete_(pos, len, unit));
  KELP_TRY(insert(pos, text, unit));
  return removed;
}

Result<void> TextHandler::splice_utf8(uint64_t pos, uint64_t len, std::string_view text) const {
  KELP_TRY(delete_(pos, len, TextUnit::Bytes));
  return insert(pos, text, TextUnit::Bytes);
}

Result<void> TextHandler::splice_utf16(uint64_t pos, uint64_t len, std::string_view text) const {
  KELP_TRY(delete_(pos, len, TextUnit::Utf16));
  return insert(pos, text, TextUnit::Utf16);
}

Result<void> TextHandler::clear_with_txn(Transaction& txn) const {
  return delete_with_txn(txn, 0, len_unicode(), TextUnit::Unicode);
}

// ---- Styles ----

Result<void> TextHandler::mark(uint64_t start, uint64_t end, std::string_view key, KelpValue value,
                               TextUnit unit) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return mark_with_txn(txn, start, end, key, std::move(value), unit); });
  }
  return mark_detached(start, end, key, std::move(value), unit);
}

Result<void> TextHandler::unmark(uint64_t start, uint64_t end, std::string_view key, TextUnit unit) const {
  return mark(start, end, key, KelpValue::null(), unit);
}

Result<void> TextHandler::mark_with_txn(Transaction& txn, uint64_t start, uint64_t end, std::string_view key,
                                        KelpValue value, TextUnit unit) const {
  return mark_flagged(txn, start, end, key, std::move(value), unit, std::nullopt);
}

namespace {

// Where a style over [start, end) in `unit` goes; none when it changes
// nothing (the range has the value already, or a removal of a key the range
// lacks).
struct MarkPlace {
  uint64_t entity_start = 0;
  uint64_t entity_end = 0;
  uint64_t event_start = 0;
  uint64_t event_end = 0;
};

Result<std::optional<MarkPlace>> place_mark(RichtextState& s, uint64_t start, uint64_t end, const InternalString& key,
                                            const KelpValue& value, TextUnit unit) {
  uint64_t n = s.len(unit);
  if (end > n) return KelpError::OutOfBound(end, n, KELP_POSITION);
  KELP_TRY(refuse_split_char(s, start, unit));
  KELP_TRY(refuse_split_char(s, end, unit));
  MarkPlace p{0, 0, to_event(s, start, unit), to_event(s, end, unit)};
  const Styles* styles = nullptr;
  std::tie(p.entity_start, p.entity_end, styles) = s.mark_range_to_entity_range(start, end, unit);
  bool already = styles != nullptr && styles->winning_value_equals(key.as_str(), value);
  if (already || (value.is_null() && !s.style_key_in_range(p.entity_start, p.entity_end, key.as_str()))) {
    return std::optional<MarkPlace>();
  }
  return std::optional<MarkPlace>(p);
}

}  // namespace

Result<void> TextHandler::mark_flagged(Transaction& txn, uint64_t start, uint64_t end, std::string_view key,
                                       KelpValue value, TextUnit unit, std::optional<TextStyleInfoFlag> info) const {
  if (start >= end) return KelpError::ArgErr("Start must be less than end");
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  KELP_TRY(check_style_args(key, value));
  InternalString k(key);
  KELP_ASSIGN_OR_RETURN(std::optional<MarkPlace> place,
                        with_text([&](RichtextState& s) -> Result<std::optional<MarkPlace>> {
                          KELP_ASSIGN_OR_RETURN(std::optional<MarkPlace> p, place_mark(s, start, end, k, value, unit));
                          if (p && !info) {
                            info = b->doc.config().text_style_config()->get_expand_for_key(k, value.is_null());
                            if (!info) return KelpError::StyleConfigMissing(k);
                          }
                          return p;
                        }));
  if (!place) return {};
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  EventHint hint{EventHint::Mark{u32(place->event_start), u32(place->event_end), k, value}};
  KELP_TRY(txn.apply_local_op(
      b->container_idx,
      RawOpContent(ListOp(ListOp::StyleStart{u32(place->entity_start), u32(place->entity_end), k, value, info->data})),
      std::move(hint), b->doc));
  return txn.apply_local_op(b->container_idx, RawOpContent(ListOp(ListOp::StyleEnd{})), EventHint{EventHint::MarkEnd{}},
                            b->doc);
}

Result<void> TextHandler::mark_detached(uint64_t start, uint64_t end, std::string_view key, KelpValue value,
                                        TextUnit unit) const {
  KELP_TRY(check_style_args(key, value));
  InternalString k(key);
  if (start >= end) return KelpError::ArgErr("Start must be less than end");
  DetachedTextState& rec = **detached_state();
  std::lock_guard<std::mutex> lock(rec.mu);
  RichtextState& s = rec.value.state;
  KELP_ASSIGN_OR_RETURN(std::optional<MarkPlace> place, place_mark(s, start, end, k, value, unit));
  if (!place) return {};
  // No document, so no configuration of its own: a value takes a new
  // document's, a removal always expands after.
  TextStyleInfoFlag info{0x84};
  if (!value.is_null()) {
    std::optional<TextStyleInfoFlag> f = StyleConfigMap::with_default_styles().flag_for_mark(k);
    if (!f) return KelpError::StyleConfigMissing(k);
    info = *f;
  }
  Lamport lamport = rec.value.next_style_lamport++;
  auto op =
      std::make_shared<const StyleOp>(StyleOp{lamport, 0, static_cast<Counter>(lamport), k, std::move(value), info});
  s.mark_with_entity_index(place->entity_start, place->entity_end, op);
  return {};
}

// ---- Deltas ----

Result<void> TextHandler::apply_delta(const std::vector<TextDelta>& delta) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::NotImplemented("`apply_delta` on a detached text container");
  return b->with_txn([&](Transaction& txn) { return apply_delta_with_txn(txn, delta); });
}

Result<void> TextHandler::apply_delta_with_txn(Transaction& txn, const std::vector<TextDelta>& delta) const {
  static const TextAttributes kNoAttributes;
  std::vector<MarkEntry> entries;
  uint64_t p = 0;
  for (const TextDelta& item : delta) {
    if (const auto* ins = std::get_if<TextDelta::Insert>(&item.v)) {
      uint64_t n = unicode_len_of(ins->insert);
      if (n == 0) continue;
      // Absent attributes ask for none: whatever the place gives is removed.
      const TextAttributes* attrs = ins->attributes ? &*ins->attributes : &kNoAttributes;
      KELP_ASSIGN_OR_RETURN(StyleOverrides overrides, insert_with_txn(txn, p, ins->insert, attrs, TextUnit::Event));
      MarkEntry e{{}, p, p + n};
      for (auto& [key, value] : overrides) e.styles.emplace_back(std::move(key), std::move(value), std::nullopt);
      entries.push_back(std::move(e));
      p += n;
    } else if (const auto* del = std::get_if<TextDelta::Delete>(&item.v)) {
      KELP_TRY(delete_with_txn(txn, p, del->del, TextUnit::Event));
    } else {
      const auto& ret = std::get<TextDelta::Retain>(item.v);
      // A retain of nothing styles nothing.
      if (ret.attributes && !ret.attributes->empty() && ret.retain > 0) {
        MarkEntry e{{}, p, range_end(p, ret.retain)};
        for (const auto& [key, value] : *ret.attributes)
          e.styles.emplace_back(InternalString(key), value, std::nullopt);
        entries.push_back(std::move(e));
      }
      p = range_end(p, ret.retain);
    }
  }
  return apply_marks(txn, entries);
}

Result<void> TextHandler::apply_marks(Transaction& txn, const std::vector<MarkEntry>& entries) const {
  uint64_t len = len_unicode();
  for (const MarkEntry& e : entries) {
    if (e.styles.empty()) continue;
    // A styled retain past the end pads the text to its end first.
    if (e.end > len) {
      KELP_TRY(insert_with_txn(txn, len, std::string(e.end - len, '\n'), nullptr, TextUnit::Event));
      len = e.end;
    }
    for (const auto& [key, value, info] : e.styles) {
      KELP_TRY(mark_flagged(txn, e.start, e.end, key.as_str(), value, TextUnit::Event, info));
    }
  }
  return {};
}

std::vector<TextDelta> TextHandler::get_delta() const {
  return with_text([](RichtextState& s) { return delta_of(s); });
}

Result<std::vector<TextDelta>> TextHandler::slice_delta(uint64_t start, uint64_t end, TextUnit unit) const {
  return with_text([&](RichtextState& s) -> Result<std::vector<TextDelta>> {
    if (end >= start && end > s.len(unit)) return KelpError::OutOfBound(end, s.len(unit), "Slice delta out of bound");
    if (end >= start) {
      KELP_TRY(refuse_split_char(s, start, unit));
      KELP_TRY(refuse_split_char(s, end, unit));
    }
    KELP_ASSIGN_OR_RETURN(std::vector<TextSliceItem> items, s.slice_delta(start, end, unit));
    // Pieces the state tells apart by the operations holding them join
    // when their attributes read the same, as in get_delta.
    std::vector<TextDelta> out;
    for (TextSliceItem& i : items) {
      std::optional<TextAttributes> attrs = attributes_of(i.attributes);
      auto* last = out.empty() ? nullptr : std::get_if<TextDelta::Insert>(&out.back().v);
      if (last != nullptr && same_attributes(last->attributes, attrs)) {
        last->insert += i.insert;
      } else {
        out.push_back(TextDelta::insert(std::move(i.insert), std::move(attrs)));
      }
    }
    return out;
  });
}

std::vector<TextDelta> richtext_collect_chunks(const TextDeltaRope& rope) {
  std::vector<TextDelta> out;
  auto attrs = [](const TextMeta& m) -> std::optional<TextAttributes> {
    if (m.empty()) return std::nullopt;
    return m.map;
  };
  for (const TextDeltaItem& item : rope.items()) {
    if (const auto* r = item.as_retain()) {
      out.push_back(TextDelta::retain(r->len, attrs(r->attr)));
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.value.unicode_len() > 0) out.push_back(TextDelta::insert(std::string(rep.value.bytes()), attrs(rep.attr)));
    if (rep.delete_ > 0) out.push_back(TextDelta::del(rep.delete_));
  }
  return out;
}

// ---- Attachment ----

Result<TextHandler> TextHandler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  TextHandler target = attach_target(parent, new_id);
  struct Span {
    std::string text;
    StyleMeta styles;
    std::vector<std::pair<InternalString, TextStyleInfoFlag>> flags;  // each key's winning operation's
  };
  // A detached text goes span by span; an attached one joins neighbours
  // held by the same styles, as its delta does.
  bool join = is_attached();
  std::vector<Span> spans = with_text([&](RichtextState& s) {
    std::vector<Span> out;
    ChunkStyleIter it = s.iter_chunks();
    s.for_each_elem([&](const RichtextElem& e) {
      std::optional<RichtextSpan> span = it.next_styled_span(e);
      if (!span) return;
      if (join && !out.empty() && out.back().styles == span->attributes) {
        out.back().text += span->text.as_str();
        return;
      }
      Span next{std::string(span->text.as_str()), std::move(span->attributes), {}};
      if (span->styles != nullptr) {
        for (const Styles::Entry& e : span->styles->entries())
          next.flags.emplace_back(e.first, e.second.winner()->info);
      }
      out.push_back(std::move(next));
    });
    return out;
  });
  // The text first, then each span's styles with their own flags: a
  // style of a peer keeps how it expands, whatever this document's
  // configuration says of its key.
  std::vector<MarkEntry> entries;
  uint64_t p = 0;
  for (Span& span : spans) {
    uint64_t n = unicode_len_of(span.text);
    KELP_TRY(target.insert_with_txn(txn, p, span.text, nullptr, TextUnit::Event));
    MarkEntry e{{}, p, p + n};
    for (StyleMeta::Entry& s : span.styles.map) {
      // The copy holds no style but those set here, so a removal has
      // nothing to remove.
      if (s.second.value.is_null()) continue;
      std::optional<TextStyleInfoFlag> flag;
      for (const auto& [key, f] : span.flags) {
        if (key == s.first) flag = f;
      }
      e.styles.emplace_back(std::move(s.first), std::move(s.second.value), flag);
    }
    entries.push_back(std::move(e));
    p += n;
  }
  KELP_TRY(target.apply_marks(txn, entries));
  if (is_detached()) {
    DetachedTextState& rec = **detached_state();
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.attached = *target.basic();
  }
  return target;
}

}  // namespace kelp
