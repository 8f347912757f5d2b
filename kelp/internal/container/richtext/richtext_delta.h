// RichtextRaw: the calculated difference of a text in entity indexes, a
// delta rope of Retain {len} and Replace {value: a RichtextElem, delete}
// items without attributes. Values are measured in entities; only text is
// cut inside; only pure deletions (empty text values) join.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_DELTA_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_DELTA_H_

#include <cstddef>
#include <string>

#include "kelp/base/fatal.h"
#include "kelp/delta/delta_item.h"
#include "kelp/delta/delta_rope.h"
#include "kelp/internal/container/richtext/richtext_elem.h"

namespace kelp {

struct NoTextAttr {
  bool operator==(const NoTextAttr&) const = default;
};

struct RichtextDeltaKind {
  using Value = RichtextElem;
  using Attr = NoTextAttr;
  using Element = RichtextElem;  // unused: the delta rope names it for list kinds

  static size_t value_len(const RichtextElem& v) { return v.entity_len(); }
  static RichtextElem empty_value() { return RichtextElem(TextChunk::empty_placeholder()); }
  static bool can_join(const RichtextElem& a, const RichtextElem& b) {
    return a.text() != nullptr && b.text() != nullptr && a.text()->empty() && b.text()->empty();
  }
  static void join_right(RichtextElem&, RichtextElem&&) {}
  static void join_left(RichtextElem&, RichtextElem&&) {}
  static RichtextElem split_value(RichtextElem& v, size_t at) {
    size_t n = v.entity_len();
    if (at >= n) return empty_value();
    if (at == 0) {
      RichtextElem all = std::move(v);
      v = empty_value();
      return all;
    }
    if (v.text_mut() == nullptr) fatal("internal error: entered unreachable code");
    return RichtextElem(v.text_mut()->split(at));
  }
  static bool try_insert_value(RichtextElem&, size_t, const RichtextElem&) { return false; }
  static bool attr_eq(const NoTextAttr&, const NoTextAttr&) { return true; }
  static bool attr_is_empty(const NoTextAttr&) { return true; }
  static void compose_attr(NoTextAttr&, const NoTextAttr&) {}
  static std::string value_debug(const RichtextElem& v) { return v.debug_string(); }
  static std::string attr_debug(const NoTextAttr&) { return "()"; }
};

using RichtextRaw = DeltaRope<RichtextDeltaKind>;

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_DELTA_H_
