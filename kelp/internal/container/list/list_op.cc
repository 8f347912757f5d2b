/*
 * Measures, joins and cuts list and text operations. Two neighbouring ops are joined by asking
 * is_mergeable on the left one and then calling merge, which extends the left op in place; slice
 * goes the other way and builds a new op for a range of atoms. Deletions pass through
 * DeleteSpanWithId, which handles the ids, down to DeleteSpan, which handles the positions. Text
 * is counted in characters but stored as UTF-8 bytes, so cutting it relies on the offset helpers
 * at the top.
 */
#include "kelp/internal/container/list/list_op.h"

#include <algorithm>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

constexpr const char* kUnreachable = "internal error: entered unreachable code";

Counter add(Counter c, int64_t n) { return saturating_add(c, n); }

// Judges by the lead byte alone, so it must be called at the start of a character: 0xE2 gives 3,
// but a continuation byte would be taken for a lead byte too.
size_t utf8_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

[[noreturn]] void whole_only() { fatal("assertion failed: from == 0 && to == 1"); }

}  // namespace

size_t utf8_char_offset(std::string_view text, uint64_t n) {
  size_t off = 0;
  for (uint64_t i = 0; i < n && off < text.size(); ++i) off += utf8_len(static_cast<uint8_t>(text[off]));
  // A last character whose bytes are cut off can push off past the end, so it is clamped to the
  // text length.
  return std::min(off, text.size());
}

// count must be the true number of characters in text, because both the one-byte shortcut and the
// walk from the end are derived from it.
size_t utf8_char_offset(std::string_view text, uint64_t count, uint64_t n) {
  if (n >= count) return text.size();
  // As many bytes as characters: every character is one byte.
  if (text.size() == count) return static_cast<size_t>(n);
  if (n <= count / 2) return utf8_char_offset(text, n);
  // Nearer the end: step back over the last count - n characters.
  size_t off = text.size();
  // Continuation bytes (10xxxxxx) are stepped over without counting, so the loop stops on the
  // first byte of character n. For "aébc" (5 bytes, 4 characters) and n = 3, back is 1 and one
  // step gives offset 4, the "c".
  for (uint64_t back = count - n; back > 0 && off > 0;) {
    --off;
    if ((static_cast<uint8_t>(text[off]) & 0xC0) != 0x80) --back;
  }
  return off;
}

uint32_t utf8_char_count(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---- DeleteSpan ----

bool DeleteSpan::positions_continue(const DeleteSpan& next) const {
  // A run of one has no fixed direction, so its own sign is ignored. Two deletions at 5 and 5 form
  // a forward run, and 5 then 4 a backward one. When only one side is single, the longer side sets
  // the direction: after {5, -2} the next deletion must be at 3.
  uint64_t a = atom_len(), b = next.atom_len();
  if (a == 1 && b == 1) return pos == next.pos || pos == next.pos + 1;
  if (a == 1) return pos == next.prev_pos();
  if (b == 1) return next_pos() == next.pos;
  return next_pos() == next.pos && direction() == next.direction();
}

void DeleteSpan::merge(const DeleteSpan& next) {
  uint64_t a = atom_len(), b = next.atom_len();
  if (a == 1 && b == 1) {
    if (pos == next.pos) {
      signed_len = 2;
    } else if (pos == next.pos + 1) {
      signed_len = -2;
    } else {
      fatal(kUnreachable);
    }
  } else if (a == 1) {
    if (pos != next.prev_pos()) fatal("assertion failed: self.pos == other.prev_pos()");
    // The single deletion takes on the direction of the run that follows: {5, 1} joined with {4,
    // -2} becomes {5, -3}.
    signed_len = next.signed_len + next.direction();
  } else if (b == 1) {
    if (next_pos() != next.pos) fatal("assertion failed: self.next_pos() == other.pos");
    signed_len += direction();
  } else {
    if (next_pos() != next.pos || direction() != next.direction()) {
      fatal("assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()");
    }
    signed_len += next.signed_len;
  }
}

std::string DeleteSpan::debug_string() const {
  return "DeleteSpan { pos: " + std::to_string(pos) + ", signed_len: " + std::to_string(signed_len) + " }";
}

// ---- DeleteSpanWithId ----

bool DeleteSpanWithId::is_mergeable(const DeleteSpanWithId& next) const {
  if (id_start.peer != next.id_start.peer) return false;
  const DeleteSpan& a = span;
  const DeleteSpan& b = next.span;
  // Positions are tested as in positions_continue, and the ids must then meet on the matching
  // side. In a forward run the next ids follow this run's, so ca + la must equal cb. In a backward
  // run the next deletions hit lower positions with lower ids, so cb + lb must equal ca: {5, -2}
  // from counter 10 is continued by a deletion at 3 with counter 9.
  int64_t la = static_cast<int64_t>(a.atom_len()), lb = static_cast<int64_t>(b.atom_len());
  Counter ca = id_start.counter, cb = next.id_start.counter;
  if (la == 1 && lb == 1) {
    if (a.pos == b.pos) return add(ca, 1) == cb;
    if (a.pos == b.pos + 1) return add(cb, 1) == ca;
    return false;
  }
  if (la == 1) {
    if (a.pos != b.prev_pos()) return false;
    return b.signed_len > 0 ? add(ca, 1) == cb : add(cb, lb) == ca;
  }
  if (lb == 1) {
    if (a.next_pos() != b.pos) return false;
    return a.signed_len > 0 ? add(ca, la) == cb : add(cb, 1) == ca;
  }
  if (a.next_pos() != b.pos || a.direction() != b.direction()) return false;
  return a.signed_len > 0 ? add(ca, la) == cb : add(cb, lb) == ca;
}

void DeleteSpanWithId::merge(const DeleteSpanWithId& next) {
  // A forward merge keeps its own counter and a backward one takes that of next, which covers the
  // lower positions. Peer and counter continuity are not checked here, so is_mergeable must have
  // returned true.
  id_start.counter = std::min(id_start.counter, next.id_start.counter);
  span.merge(next.span);
}

DeleteSpanWithId DeleteSpanWithId::slice(uint64_t from, uint64_t to) const {
  int64_t f = static_cast<int64_t>(from), t = static_cast<int64_t>(to);
  if (span.signed_len > 0) {
    // The position stays the same because the list closes up after each deletion; only the id
    // moves on by from.
    return DeleteSpanWithId{ID{id_start.peer, add(id_start.counter, f)}, DeleteSpan{span.pos, t - f}};
  }
  int64_t len = static_cast<int64_t>(span.atom_len());
  // A backward run deletes its highest id first, so the id is counted from the far end. For {5,
  // -4} from counter 10, atoms [1, 3) delete positions 4 and 3, which gives counter 10 + 4 - 3 =
  // 11 and span {4, -2}.
  return DeleteSpanWithId{ID{id_start.peer, add(id_start.counter, len - t)}, DeleteSpan{span.pos - f, f - t}};
}

std::string DeleteSpanWithId::debug_string() const {
  return "DeleteSpanWithId { id_start: " + id_start.to_string() + ", span: " + span.debug_string() + " }";
}

// ---- StoredListOp ----

StoredListOp StoredListOp::new_del(ID id_start, int64_t pos, int64_t len) {
  if (len == 0) fatal("assertion failed: len != 0");
  return StoredListOp(DeleteSpanWithId{id_start, DeleteSpan{pos, len}});
}

uint64_t StoredListOp::atom_len() const {
  if (auto* i = get<Insert>()) return i->slice.len();
  if (auto* t = get<InsertText>()) return t->unicode_len;
  if (auto* d = get<Delete>()) return d->atom_len();
  return 1;
}

bool StoredListOp::is_mergeable(const StoredListOp& next) const {
  if (auto* a = get<Insert>()) {
    auto* b = next.get<Insert>();
    if (!b || a->pos + a->slice.len() != b->pos) return false;
    // Two placeholders need not meet end to start, since merge only adds up their lengths.
    return a->slice.end == b->slice.start || (a->slice.is_placeholder() && b->slice.is_placeholder());
  }
  if (auto* a = get<InsertText>()) {
    auto* b = next.get<InsertText>();
    // Position, character offset and bytes must all be adjacent. The sums are widened to 64 bits
    // so that they cannot wrap around and match a small value by accident.
    return b && static_cast<uint64_t>(a->pos) + a->unicode_len == b->pos &&
           static_cast<uint64_t>(a->unicode_start) + a->unicode_len == b->unicode_start && a->slice.can_merge(b->slice);
  }
  if (auto* a = get<Delete>()) {
    auto* b = next.get<Delete>();
    return b && a->is_mergeable(*b);
  }
  return false;
}

void StoredListOp::merge(const StoredListOp& next) {
  // For both insert forms only the variant is checked, not adjacency, so the caller must have
  // asked is_mergeable first. The position stays that of the left op.
  if (auto* a = get<Insert>()) {
    auto* b = next.get<Insert>();
    if (!b) fatal(kUnreachable);
    if (a->slice.is_placeholder()) {
      a->slice.end += b->slice.len();
    } else {
      a->slice.end = b->slice.end;
    }
    return;
  }
  if (auto* a = get<InsertText>()) {
    auto* b = next.get<InsertText>();
    if (!b) fatal(kUnreachable);
    a->slice.merge(b->slice);
    a->unicode_len += b->unicode_len;
    return;
  }
  if (auto* a = get<Delete>()) {
    auto* b = next.get<Delete>();
    if (!b) fatal(kUnreachable);
    a->merge(*b);
    return;
  }
  fatal(kUnreachable);
}

StoredListOp StoredListOp::slice(uint64_t from, uint64_t to) const {
  if (auto* i = get<Insert>()) {
    SliceRange r = i->slice;
    uint32_t f = static_cast<uint32_t>(from), t = static_cast<uint32_t>(to);
    // A stored range moves both ends: start 20 cut to [2, 5) becomes [22, 25). A placeholder keeps
    // its start and only takes the new length, 3.
    SliceRange out = r.is_placeholder() ? SliceRange{r.start, r.start + (t - f)} : SliceRange{r.start + f, r.start + t};
    return StoredListOp(Insert{out, i->pos + from});
  }
  if (auto* t = get<InsertText>()) {
    std::string_view text = t->slice.as_bytes();
    // A merged run of typing holds the whole text: the offsets are found
    // without reading it from its start.
    size_t bf = utf8_char_offset(text, t->unicode_len, from);
    size_t bt = utf8_char_offset(text, t->unicode_len, to);
    // The byte slice is cut by byte offsets while the other fields move by characters: atoms [1,
    // 2) of "aéb" are bytes [1, 3) with unicode_len 1.
    InsertText out{t->slice.slice(static_cast<uint32_t>(bf), static_cast<uint32_t>(bt)),
                   static_cast<uint32_t>(t->unicode_start + from), static_cast<uint32_t>(to - from),
                   static_cast<uint32_t>(t->pos + from)};
    return StoredListOp(std::move(out));
  }
  if (auto* d = get<Delete>()) return StoredListOp(d->slice(from, to));
  if (from != 0 || to != 1) whole_only();
  return *this;
}

std::string StoredListOp::debug_string() const {
  struct Visitor {
    std::string operator()(const Insert& i) const {
      return "Insert { slice: " + i.slice.debug_string() + ", pos: " + std::to_string(i.pos) + " }";
    }
    std::string operator()(const InsertText& t) const {
      std::string s = "InsertText { slice: ";
      append_debug_quoted(s, t.slice.as_bytes());
      return s + ", unicode_start: " + std::to_string(t.unicode_start) +
             ", unicode_len: " + std::to_string(t.unicode_len) + ", pos: " + std::to_string(t.pos) + " }";
    }
    std::string operator()(const Delete& d) const { return "Delete(" + d.debug_string() + ")"; }
    std::string operator()(const Move& m) const {
      return "Move { from: " + std::to_string(m.from) + ", elem_id: " + m.elem_id.to_string() +
             ", to: " + std::to_string(m.to) + " }";
    }
    std::string operator()(const Set& s) const {
      return "Set { elem_id: " + s.elem_id.to_string() + ", value: " + s.value.debug_string() + " }";
    }
    std::string operator()(const StyleStart& s) const {
      std::string out =
          "StyleStart { start: " + std::to_string(s.start) + ", end: " + std::to_string(s.end) + ", key: ";
      append_debug_quoted(out, s.key.as_str());
      return out + ", value: " + s.value.debug_string() + ", info: " + std::to_string(s.info) + " }";
    }
    std::string operator()(const StyleEnd&) const { return "StyleEnd"; }
  };
  // std::visit needs an overload for each alternative, so a new variant case does not compile
  // until Visitor handles it.
  return std::visit(Visitor{}, v_);
}

// ---- ListSlice ----

ListSlice ListSlice::borrowed(std::span<const KelpValue> values) {
  ListSlice s;
  s.kind_ = Kind::kBorrowed;
  s.borrowed_ = values;
  return s;
}

ListSlice ListSlice::owned(std::vector<KelpValue> values) {
  ListSlice s;
  s.kind_ = Kind::kOwned;
  s.owned_ = std::move(values);
  return s;
}

ListSlice ListSlice::raw_str(std::string text) {
  uint32_t n = utf8_char_count(text);
  return raw_str(std::move(text), n);
}

// unicode_len is stored as given and later returned by atom_len, so it must match the characters
// in text.
ListSlice ListSlice::raw_str(std::string text, uint32_t unicode_len) {
  ListSlice s;
  s.kind_ = Kind::kText;
  s.text_ = std::move(text);
  s.text_len_ = unicode_len;
  return s;
}

ListSlice ListSlice::borrowed_str(std::string_view text, uint32_t unicode_len) {
  ListSlice s;
  s.kind_ = Kind::kBorrowedText;
  s.borrowed_text_ = text;
  s.text_len_ = unicode_len;
  return s;
}

std::span<const KelpValue> ListSlice::values() const {
  if (kind_ == Kind::kBorrowed) return borrowed_;
  // Text slices leave owned_ empty, so they also end up here and yield an empty span.
  return owned_;
}

uint64_t ListSlice::atom_len() const {
  if (is_text()) return text_len_;
  return values().size();
}

ListSlice ListSlice::slice(uint64_t from, uint64_t to) const {
  // The result owns a copy of its characters even when this text is borrowed. This branch has no
  // range check and records to - from as the length, so the caller must keep from <= to <=
  // atom_len().
  if (std::optional<RawStr> t = text()) {
    size_t bf = utf8_char_offset(t->text, from);
    size_t bt = utf8_char_offset(t->text, to);
    return raw_str(std::string(t->text.substr(bf, bt - bf)), static_cast<uint32_t>(to - from));
  }
  std::span<const KelpValue> v = values();
  if (from > to || to > v.size()) fatal("range end index out of range for slice");
  // The sub-range still points at the caller's values and is bound to their lifetime.
  if (kind_ == Kind::kBorrowed) return borrowed(v.subspan(from, to - from));
  return owned(
      std::vector<KelpValue>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to)));
}

// ---- ListOp ----

ListOp ListOp::new_del(ID id_start, int64_t pos, int64_t len) {
  if (len == 0) fatal("assertion failed: len != 0");
  return ListOp(DeleteSpanWithId{id_start, DeleteSpan{pos, len}});
}

uint64_t ListOp::atom_len() const {
  if (auto* i = get<Insert>()) return i->slice.atom_len();
  if (auto* t = get<InsertText>()) return t->unicode_len;
  if (auto* d = get<Delete>()) return d->atom_len();
  return 1;
}

bool ListOp::is_mergeable(const ListOp& next) const {
  auto* a = get<Delete>();
  auto* b = next.get<Delete>();
  return a && b && a->is_mergeable(*b);
}

void ListOp::merge(const ListOp& next) {
  auto* a = std::get_if<Delete>(&v_);
  auto* b = next.get<Delete>();
  // Both sides must be deletions. DeleteSpan::merge checks the positions again, but peer and ids
  // rest on an earlier is_mergeable.
  if (!a || !b) fatal(kUnreachable);
  a->merge(*b);
}

}  // namespace kelp
