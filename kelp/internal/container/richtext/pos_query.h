// Position queries of the rich-text rope: find the leaf and the entity
// offset inside it of a position given in one TextPosKind, walking the
// PosCache counts of that kind, and optionally summing a second count
// (entities or Unicode scalars) of everything before the position.
//
// At a node the first child whose count exceeds what is left is chosen; a
// target at or past the end goes to the last child, not found, measured
// from that child's start. Inside the element:
//
//   walked kind     text chunk                        style anchor
//   Unicode/Event   offset r                          offset 1, not found
//   Bytes, Utf16    the character holding r           offset 1, not found
//   Entity          offset r                          offset r, found at 0
//
// An offset past the element is clamped to its end and reported not found,
// so a query never yields a cursor outside its element.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_POS_QUERY_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_POS_QUERY_H_

#include <algorithm>
#include <cstdint>
#include <span>

#include "kelp/btree/nodes.h"
#include "kelp/btree/query.h"
#include "kelp/internal/container/richtext/richtext_elem.h"

namespace kelp {

// The second count a query sums besides walking its own kind.
enum class PosSum : uint8_t { None, Entity, Unicode };

// One step inside an element: the entity offset and whether the target
// lies there.
QueryStep locate_in_richtext_elem(TextPosKind kind, uint64_t r, const RichtextElem& elem);

template <TextPosKind K, PosSum S = PosSum::None>
struct PosQuery {
  using Target = uint64_t;

  uint64_t remaining = 0;  // what is left of the target, from the start of the node examined
  uint64_t sum = 0;        // the second count of everything passed

  static PosQuery init(const uint64_t& target) { return PosQuery{target, 0}; }

  QueryStep choose_child(const uint64_t&, std::span<const Child<RichtextElems>> children) {
    size_t last = children.size() - 1;
    for (size_t i = 0; i < children.size(); ++i) {
      auto len = static_cast<uint64_t>(children[i].cache.get(K));
      if (remaining < len) return QueryStep{i, true};
      if (i == last) break;
      remaining -= len;
      if constexpr (S == PosSum::Entity) sum += static_cast<uint64_t>(children[i].cache.entity_len);
      if constexpr (S == PosSum::Unicode) sum += static_cast<uint64_t>(children[i].cache.unicode_len);
    }
    return QueryStep{last, false};
  }

  QueryStep locate_in_leaf(const uint64_t&, const RichtextElem& elem) {
    QueryStep s = locate_in_richtext_elem(K, remaining, elem);
    if constexpr (S == PosSum::Entity) sum += s.pos;
    if constexpr (S == PosSum::Unicode) sum += elem.is_text() ? s.pos : 0;
    return s;
  }
};

using QueryByUnicode = PosQuery<TextPosKind::Unicode>;
using QueryByBytes = PosQuery<TextPosKind::Bytes>;
using QueryByUtf16 = PosQuery<TextPosKind::Utf16>;
using QueryByEntity = PosQuery<TextPosKind::Entity>;
using QueryByUnicodeWithEntity = PosQuery<TextPosKind::Unicode, PosSum::Entity>;
using QueryByBytesWithEntity = PosQuery<TextPosKind::Bytes, PosSum::Entity>;
using QueryByUtf16WithEntity = PosQuery<TextPosKind::Utf16, PosSum::Entity>;
using QueryByEntityWithEntity = PosQuery<TextPosKind::Entity, PosSum::Entity>;
using QueryByEntityWithUnicode = PosQuery<TextPosKind::Entity, PosSum::Unicode>;

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_POS_QUERY_H_
