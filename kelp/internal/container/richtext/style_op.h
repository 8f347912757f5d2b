// StyleOp: one style operation of a text (a mark such as bold or a link set
// over a range between two anchors), its flag byte, and the small records
// that carry styles: Style (a key with its value) and StyleMetaItem (the
// winning operation of one key, reduced to what readers need).
//
// A style operation is made once and then shared (StyleOpRef) by the rope's
// anchors, the style range map and the load buffer; it never changes.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_OP_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_OP_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kelp/common/hash.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"

namespace kelp {

// The flag byte of a style operation: bit 1 expand_before, bit 2
// expand_after; bit 7 is set on every flag the style configuration makes.
struct TextStyleInfoFlag {
  uint8_t data = 0;

  bool expand_before() const { return (data & 0x02) != 0; }
  bool expand_after() const { return (data & 0x04) != 0; }
  bool operator==(const TextStyleInfoFlag&) const = default;
  // "TextStyleInfo { data: 134, expand_before: true, expand_after: true }"
  std::string debug_string() const;
};

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  KelpValue value;  // null: the style is removed
  TextStyleInfoFlag info;

  ID id() const { return ID{peer, cnt}; }
  // Every field equal (values by KelpValue equality).
  bool operator==(const StyleOp& o) const;
  // The order in which concurrent styles of one key win: Lamport, then
  // peer; nothing else takes part.
  static std::strong_ordering cmp(const StyleOp& a, const StyleOp& b) {
    if (auto c = a.lamport <=> b.lamport; c != 0) return c;
    return a.peer <=> b.peer;
  }
  std::string debug_string() const;
};

using StyleOpRef = std::shared_ptr<const StyleOp>;

// Feeds lamport, peer, cnt, the key's text, the value and the flag.
void hash_style_op(const StyleOp& op, Hasher& h);

// Hash and equality of shared operations by their contents.
struct StyleOpRefHash {
  size_t operator()(const StyleOpRef& op) const {
    Hasher h;
    hash_style_op(*op, h);
    return h.finish();
  }
};
struct StyleOpRefEq {
  bool operator()(const StyleOpRef& a, const StyleOpRef& b) const { return a == b || *a == *b; }
};

// A style key with its value.
struct Style {
  InternalString key;
  KelpValue data;
};

// The operation in force for one key.
struct StyleMetaItem {
  Lamport lamport = 0;
  PeerID peer = 0;
  KelpValue value;
  bool operator==(const StyleMetaItem& o) const { return lamport == o.lamport && peer == o.peer && value == o.value; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_OP_H_
