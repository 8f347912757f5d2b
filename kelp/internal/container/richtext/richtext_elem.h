// RichtextElem: an element of the rich-text rope, a text chunk or a style
// anchor (one end of a styled range, holding the shared style operation);
// PosCache, the rope's summary: the lengths below a node in Unicode
// scalars, UTF-8 bytes, UTF-16 units and entities (characters plus
// anchors); and TextPosKind, the unit a position is given in.
//
//   element   unicode_len   bytes         utf16_len   entity_len
//   Text      unicode_len   byte length   utf16_len   unicode_len
//   Style     0             0             0           1
//
// The counts are 64-bit: anchors and text from peers can add up past 2^31.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_ELEM_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_ELEM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kelp/btree/element.h"
#include "kelp/btree/nodes.h"
#include "kelp/common/text_unit.h"
#include "kelp/internal/container/richtext/style_op.h"
#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/container/tracker/richtext_chunk.h"

namespace kelp {

using TextPosKind = TextUnit;

struct PosCache {
  int64_t unicode_len = 0;
  int64_t bytes = 0;
  int64_t utf16_len = 0;
  int64_t entity_len = 0;

  bool operator==(const PosCache&) const = default;
  PosCache& operator+=(const PosCache& o) {
    unicode_len += o.unicode_len;
    bytes += o.bytes;
    utf16_len += o.utf16_len;
    entity_len += o.entity_len;
    return *this;
  }
  PosCache operator-(const PosCache& o) const {
    return PosCache{unicode_len - o.unicode_len, bytes - o.bytes, utf16_len - o.utf16_len, entity_len - o.entity_len};
  }
  // The count of `kind` (Event counts Unicode scalars).
  int64_t get(TextPosKind kind) const {
    switch (kind) {
      case TextPosKind::Bytes: return bytes;
      case TextPosKind::Utf16: return utf16_len;
      case TextPosKind::Entity: return entity_len;
      default: return unicode_len;
    }
  }
  std::string debug_string() const;
};

struct StyleAnchor {
  StyleOpRef style;
  AnchorType anchor_type = AnchorType::Start;
};

// A style covers text only while both its anchors are in the text. When a
// peer's op deletes a Start anchor, its End anchor keeps its place as a
// lone anchor: a Start anchor of a style that styles nothing (no key, a
// null value) with the End anchor's own id and Lamport time, the StyleEnd
// op's, one past the style's. Its Start brought back (a checkout) turns it
// into the End anchor again. So no End anchor is ever without its Start,
// and a snapshot writes every anchor (an End row names its style by the
// Start's mark).
StyleAnchor lone_end_anchor(PeerID peer, Counter end_counter, Lamport end_lamport);
StyleAnchor lone_end_anchor_of(const StyleOp& style);
// Whether `a` is the lone anchor left of the End anchor of `style`.
bool is_lone_end_anchor_of(const StyleAnchor& a, const StyleOp& style);

class RichtextElem {
 public:
  RichtextElem() = default;
  RichtextElem(TextChunk t) : v_(std::move(t)) {}    // NOLINT: a variant case
  RichtextElem(StyleAnchor a) : v_(std::move(a)) {}  // NOLINT: a variant case

  bool is_text() const { return v_.index() == 0; }
  const TextChunk* text() const { return std::get_if<TextChunk>(&v_); }
  TextChunk* text_mut() { return std::get_if<TextChunk>(&v_); }
  const StyleAnchor* anchor() const { return std::get_if<StyleAnchor>(&v_); }

  uint64_t entity_len() const { return is_text() ? std::get<TextChunk>(v_).unicode_len() : 1; }
  // Length of the element in `kind`.
  uint64_t len_in(TextPosKind kind) const;
  PosCache cache() const;
  // The length in `kind` of the first n entities (n <= entity_len).
  uint64_t prefix_len(TextPosKind kind, uint64_t n) const;
  // The entity offset of an offset given in `kind`, or none inside a
  // character or past the end.
  std::optional<uint64_t> unicode_offset_of(TextPosKind kind, uint64_t off) const;
  // An anchor is taken whole: [0, 1) only (a fatal stop otherwise).
  void check_anchor_range(uint64_t start, uint64_t end) const;

  std::string debug_string() const;

 private:
  std::variant<TextChunk, StyleAnchor> v_;
};

// The rope's element type: run length in entities; only text splits and
// merges (TextChunk::can_merge).
struct RichtextElems {
  using Elem = RichtextElem;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool uses_cache_diff = true;
  static constexpr bool merge_sums_caches = true;  // only text merges; its lengths add

  static size_t rle_len(const RichtextElem& e) { return e.entity_len(); }
  static bool try_insert(RichtextElem&, size_t, RichtextElem&) { return false; }
  static bool can_merge(const RichtextElem& a, const RichtextElem& b) {
    return a.text() != nullptr && b.text() != nullptr && a.text()->can_merge(*b.text());
  }
  static void merge_right(RichtextElem& e, RichtextElem&& other);
  static void merge_left(RichtextElem& e, RichtextElem&& other);
  static RichtextElem split(RichtextElem& e, size_t off);
  static PosCache leaf_cache(const RichtextElem& e) { return e.cache(); }
  static PosCache calc_cache_internal(PosCache& c, std::span<const Child<RichtextElems>> children) {
    PosCache sum;
    for (const Child<RichtextElems>& ch : children) sum += ch.cache;
    PosCache diff = sum - c;
    c = sum;
    return diff;
  }
  static PosCache cache_to_diff(const PosCache& c) { return c; }
  static void apply_cache_diff(PosCache& c, const PosCache& d) { c += d; }
  static void merge_cache_diff(PosCache& d, const PosCache& o) { d += o; }
  static std::string elem_debug(const RichtextElem& e) { return e.debug_string(); }
  static std::string cache_debug(const PosCache& c) { return c.debug_string(); }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_ELEM_H_
