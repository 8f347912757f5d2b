// The text delta of events: a delta rope of text items, each a StringSlice
// (a view of the document's text or owned text) with TextMeta attributes
// (style key to value; a null value removes the style). Lengths are in
// Unicode scalars. Retains carry the styles that change on what they keep.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_DELTA_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_DELTA_H_

#include <cstddef>
#include <string>

#include "kelp/common/value.h"
#include "kelp/delta/delta_item.h"
#include "kelp/delta/delta_rope.h"
#include "kelp/internal/arena/string_slice.h"
#include "kelp/internal/container/richtext/styles.h"

namespace kelp {

struct TextMeta {
  KelpValueMap map;

  // Each key mapped to the value of its winning operation (nulls kept).
  static TextMeta from_style_meta(const StyleMeta& m);
  // The same number of entries, each found with an equal value.
  bool operator==(const TextMeta& o) const;
};

struct TextDeltaKind {
  using Value = StringSlice;
  using Attr = TextMeta;
  using Element = StringSlice;  // unused: the delta rope names it for list kinds

  static size_t value_len(const StringSlice& v) { return v.unicode_len(); }
  // An owned empty text with room for 32 bytes.
  static StringSlice empty_value() { return StringSlice(std::string(), 32); }
  static bool can_join(const StringSlice& l, const StringSlice& r);
  static void join_right(StringSlice& v, StringSlice&& r);
  static void join_left(StringSlice& v, StringSlice&& l);
  static StringSlice split_value(StringSlice& v, size_t at) { return v.split_off(at); }
  static bool try_insert_value(StringSlice& v, size_t at, const StringSlice& o) { return v.try_insert(at, o); }
  static bool attr_eq(const TextMeta& a, const TextMeta& b) { return a == b; }
  static bool attr_is_empty(const TextMeta& a) { return a.map.empty(); }
  // b's entries over a's.
  static void compose_attr(TextMeta& a, const TextMeta& b);
  static std::string value_debug(const StringSlice& v) { return v.debug_string(); }
  static std::string attr_debug(const TextMeta& a);
};

using TextDeltaRope = DeltaRope<TextDeltaKind>;

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_TEXT_DELTA_H_
