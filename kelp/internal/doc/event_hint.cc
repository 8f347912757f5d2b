/*
 * Measures, merges and prints the hints of local edits, and keeps them per container for a
 * transaction. try_merge grows an earlier hint by the one recorded right after it, and hint_len
 * grows by the same amount, so merging leaves a container's total unchanged. The map's operator[]
 * handles the parked entry and the single-container case itself and falls back to enter, which
 * uses find. Both scan a short list and switch to the index once it exists; clear_all drops the
 * two together.
 */
#include "kelp/internal/doc/event_hint.h"

#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

// Two delete runs continue each other: a single deletion continues at the
// same position (forward) or one before (backward); a forward run only at
// its position, a backward run only where it ended.
bool spans_continue(const DeleteSpan& a, const DeleteSpan& b) {
  // A single deletion has no direction yet, so either sign counts as single and the neighbour
  // decides: after one at 5, a single at 5 or at 4 continues it.
  bool a_single = a.signed_len == 1 || a.signed_len == -1;
  bool b_single = b.signed_len == 1 || b.signed_len == -1;
  bool b_forward = b.signed_len > 0 && !b_single;
  bool b_backward = b.signed_len < 0 && !b_single;
  if (a_single) {
    if (b_single) return b.pos == a.pos || b.pos == a.pos - 1;
    if (b_forward) return b.pos == a.pos;
    return b.pos == a.pos - 1;
  }
  // What follows a forward run slides into its place, so the next deletion starts at the same
  // position.
  if (a.signed_len >= 2) return (b_single || b_forward) && b.pos == a.pos;
  // signed_len is negative here: a run at 5 of length -2 took 5 and 4, and continues at 5 - 2 = 3.
  return (b_single || b_backward) && b.pos == a.pos + a.signed_len;
}

std::string value_debug(const std::optional<KelpValue>& v) { return v ? "Some(" + v->debug_string() + ")" : "None"; }

}  // namespace

uint64_t EventHint::hint_len() const {
  // Text counts by unicode_len, not event_len: an insert with event_len 2 and unicode_len 1 stands
  // for one atom.
  if (auto* t = std::get_if<InsertText>(&v)) return t->unicode_len;
  if (auto* t = std::get_if<DeleteText>(&v)) return t->unicode_len;
  if (auto* l = std::get_if<InsertList>(&v)) return l->len;
  if (auto* l = std::get_if<DeleteList>(&v)) return l->span.atom_len();
  return 1;
}

// `next` must be the hint recorded directly after this one, since the checks depend on direction.
// When it returns false, neither hint has changed and the caller has to keep `next` as its own
// entry.
bool EventHint::try_merge(const EventHint& next) {
  if (auto* a = std::get_if<InsertText>(&v)) {
    auto* b = std::get_if<InsertText>(&next.v);
    // Positions are in the event's unit, so the end is found with event_len: an insert at 3 with
    // event_len 2 continues at 5. Styles must be equal because the merged hint carries one set for
    // its whole text.
    if (!b || a->pos + a->event_len != b->pos || a->styles != b->styles) return false;
    a->event_len += b->event_len;
    a->unicode_len += b->unicode_len;
    return true;
  }
  if (auto* a = std::get_if<DeleteText>(&v)) {
    auto* b = std::get_if<DeleteText>(&next.v);
    if (!b || !spans_continue(a->span, b->span)) return false;
    a->span.merge(b->span);
    a->unicode_len += b->unicode_len;
    return true;
  }
  if (auto* a = std::get_if<InsertList>(&v)) {
    auto* b = std::get_if<InsertList>(&next.v);
    if (!b || a->pos + a->len != b->pos) return false;
    a->len += b->len;
    return true;
  }
  if (auto* a = std::get_if<DeleteList>(&v)) {
    auto* b = std::get_if<DeleteList>(&next.v);
    if (!b || !spans_continue(a->span.span, b->span.span)) return false;
    // Only the inner span grows; whatever else a->span carries stays that of the earlier deletion.
    a->span.span.merge(b->span.span);
    return true;
  }
  // The remaining kinds never merge, so each keeps its own hint of length 1.
  return false;
}

std::string EventHint::debug_string() const {
  // One overload per alternative of the variant: a new kind of hint does not compile until it gets
  // one here.
  struct Visit {
    std::string operator()(const Mark& m) const {
      return "Mark { start: " + std::to_string(m.start) + ", end: " + std::to_string(m.end) + ", style: (\"" +
             m.style_key.to_string() + "\", " + m.style_value.debug_string() + ") }";
    }
    std::string operator()(const InsertText& t) const {
      return "InsertText { pos: " + std::to_string(t.pos) + ", event_len: " + std::to_string(t.event_len) +
             ", unicode_len: " + std::to_string(t.unicode_len) + ", styles: " + std::to_string(t.styles.map.size()) +
             " }";
    }
    std::string operator()(const DeleteText& t) const {
      return "DeleteText { span: " + t.span.debug_string() + ", unicode_len: " + std::to_string(t.unicode_len) + " }";
    }
    std::string operator()(const InsertList& l) const {
      return "InsertList { len: " + std::to_string(l.len) + ", pos: " + std::to_string(l.pos) + " }";
    }
    std::string operator()(const SetList& l) const {
      return "SetList { index: " + std::to_string(l.index) + ", value: " + l.value.debug_string() + " }";
    }
    std::string operator()(const Move& m) const {
      return "Move { value: " + m.value.debug_string() + ", from: " + std::to_string(m.from) +
             ", to: " + std::to_string(m.to) + " }";
    }
    std::string operator()(const DeleteList& l) const { return "DeleteList(" + l.span.debug_string() + ")"; }
    std::string operator()(const Map& m) const {
      return "Map { key: \"" + m.key.to_string() + "\", value: " + value_debug(m.value) + " }";
    }
    std::string operator()(const Tree& t) const {
      std::string out = "Tree([";
      for (size_t i = 0; i < t.items.size(); ++i) out += (i ? ", " : "") + t.items[i].debug_string();
      return out + "])";
    }
    std::string operator()(const MarkEnd&) const { return "MarkEnd"; }
  };
  return std::visit(Visit{}, v);
}

EventHintMap::iterator EventHintMap::find(ContainerIdx c) {
  // While parked, end() is the first position, so a caller comparing with end() sees a miss and
  // not the emptied entry.
  if (parked_) return end();
  if (!index_.empty()) {
    // An index that exists covers every entry, so a miss here is final and needs no scan.
    auto it = index_.find(c);
    return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  // The container edited last is the likeliest.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].first == c) return entries_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  return entries_.end();
}

// Expects an unparked map, as operator[] ensures. The returned reference holds only until another
// container is entered, since the list may then move its entries.
std::vector<EventHint>& EventHintMap::enter(ContainerIdx c) {
  if (auto it = find(c); it != entries_.end()) return it->second;
  entries_.emplace_back(c, std::vector<EventHint>());
  if (!index_.empty()) {
    index_.emplace(c, entries_.size() - 1);
  } else if (entries_.size() == kIndexedFrom) {
    // The 16th entry builds the index over all 16; the 17th is then added above with position 16.
    // Positions stay right because entries are only appended until the map is cleared.
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  return entries_.back().second;
}

void EventHintMap::clear_all() {
  // A long list is let go: it would hold its memory for good.
  entries_.clear();
  // A leftover index would send find to positions the emptied list no longer has. Empty, it also
  // puts the map back to scanning until the list is long again.
  if (!index_.empty()) index_.clear();
}

}  // namespace kelp
