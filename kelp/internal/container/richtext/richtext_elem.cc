/*
 * Measures rich-text elements in each position unit, converts offsets between units, and gives the
 * rope its split and merge steps. An anchor is one entity and nothing else, so the methods settle
 * that case first and leave the rest to the text chunk.
 */
#include "kelp/internal/container/richtext/richtext_elem.h"

#include "kelp/base/fatal.h"

namespace kelp {

std::string PosCache::debug_string() const {
  return "PosCache { unicode_len: " + std::to_string(unicode_len) + ", bytes: " + std::to_string(bytes) +
         ", utf16_len: " + std::to_string(utf16_len) + ", entity_len: " + std::to_string(entity_len) + " }";
}

StyleAnchor lone_end_anchor(PeerID peer, Counter end_counter, Lamport end_lamport) {
  return StyleAnchor{
      std::make_shared<const StyleOp>(StyleOp{end_lamport, peer, end_counter, InternalString(), KelpValue::null(), {}}),
      AnchorType::Start};
}

StyleAnchor lone_end_anchor_of(const StyleOp& style) {
  // The End anchor's op directly follows the style's: a style at counter 7, Lamport time 20 leaves
  // a lone anchor at counter 8, Lamport time 21.
  return lone_end_anchor(style.peer, saturating_add(style.cnt, 1), style.lamport + 1);
}

bool is_lone_end_anchor_of(const StyleAnchor& a, const StyleOp& style) {
  // Only peer and counter are compared, not the Lamport time; the sum is taken in 64 bits.
  return a.anchor_type == AnchorType::Start && a.style->peer == style.peer &&
         int64_t{a.style->cnt} == int64_t{style.cnt} + 1;
}

uint64_t RichtextElem::len_in(TextPosKind kind) const {
  const TextChunk* t = text();
  if (t == nullptr) return kind == TextPosKind::Entity ? 1 : 0;
  switch (kind) {
    case TextPosKind::Bytes: return t->bytes_len();
    case TextPosKind::Utf16: return t->utf16_len();
    default: return t->unicode_len();
  }
}

PosCache RichtextElem::cache() const {
  const TextChunk* t = text();
  if (t == nullptr) return PosCache{0, 0, 0, 1};
  return PosCache{t->unicode_len(), t->bytes_len(), t->utf16_len(), t->unicode_len()};
}

uint64_t RichtextElem::prefix_len(TextPosKind kind, uint64_t n) const {
  const TextChunk* t = text();
  if (t == nullptr) return kind == TextPosKind::Entity ? n : 0;
  switch (kind) {
    // One entity of a chunk is one scalar, so only bytes and UTF-16 need converting: the first 2
    // entities of "aé" are 3 bytes.
    case TextPosKind::Bytes: return t->byte_offset_of(n);
    case TextPosKind::Utf16: return t->utf16_prefix(n);
    default: return n;
  }
}

std::optional<uint64_t> RichtextElem::unicode_offset_of(TextPosKind kind, uint64_t off) const {
  const TextChunk* t = text();
  if (t == nullptr) {
    if (kind == TextPosKind::Entity) return off <= 1 ? std::optional<uint64_t>(off) : std::nullopt;
    return off == 0 ? std::optional<uint64_t>(0) : std::nullopt;
  }
  switch (kind) {
    case TextPosKind::Unicode: return off <= t->unicode_len() ? std::optional<uint64_t>(off) : std::nullopt;
    // An Event offset must have a character after it: in a chunk of 5, offset 4 is accepted and 5
    // is not, while Unicode accepts both. RichtextState::run_in_elem asks in Unicode for this
    // reason.
    case TextPosKind::Event: return off < t->unicode_len() ? std::optional<uint64_t>(off) : std::nullopt;
    case TextPosKind::Entity: return off <= t->unicode_len() ? std::optional<uint64_t>(off) : std::nullopt;
    case TextPosKind::Bytes: {
      if (t->bytes_len() == t->unicode_len()) {
        return off <= t->unicode_len() ? std::optional<uint64_t>(off) : std::nullopt;
      }
      CharIndex c = utf8_pos_to_unicode_index(t->as_str(), off);
      // An inexact index means the offset falls inside a character, and rounding it would move the
      // position unnoticed.
      return c.exact ? std::optional<uint64_t>(c.index) : std::nullopt;
    }
    case TextPosKind::Utf16: {
      if (t->utf16_len() == t->unicode_len()) {
        return off <= t->unicode_len() ? std::optional<uint64_t>(off) : std::nullopt;
      }
      CharIndex c = utf16_pos_to_unicode_index(t->as_str(), off);
      return c.exact ? std::optional<uint64_t>(c.index) : std::nullopt;
    }
  }
  return std::nullopt;
}

void RichtextElem::check_anchor_range(uint64_t start, uint64_t end) const {
  if (start != 0) fatal("assertion `left == right` failed: an anchor is taken whole (start)");
  if (end != 1) fatal("assertion `left == right` failed: an anchor is taken whole (end)");
}

std::string RichtextElem::debug_string() const {
  if (const TextChunk* t = text()) return "Text(" + t->debug_string() + ")";
  const StyleAnchor& a = *anchor();
  return std::string("Style { style: ") + a.style->debug_string() +
         ", anchor_type: " + (a.anchor_type == AnchorType::Start ? "Start" : "End") + " }";
}

void RichtextElems::merge_right(RichtextElem& e, RichtextElem&& other) {
  // can_merge admits only two text chunks, so an anchor here means the caller skipped that test.
  if (e.text_mut() == nullptr || other.text() == nullptr) fatal("internal error: entered unreachable code");
  e.text_mut()->merge(*other.text());
}

void RichtextElems::merge_left(RichtextElem& e, RichtextElem&& other) {
  if (e.text_mut() == nullptr || other.text() == nullptr) fatal("internal error: entered unreachable code");
  e.text_mut()->merge_left(*other.text());
}

RichtextElem RichtextElems::split(RichtextElem& e, size_t off) {
  if (e.text_mut() == nullptr) fatal("internal error: entered unreachable code");
  // e keeps what lies before off; the returned element holds the rest.
  return RichtextElem(e.text_mut()->split(off));
}

}  // namespace kelp
