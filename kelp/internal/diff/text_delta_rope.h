// The text delta kind of the delta rope: items whose inserted value is a
// StringSlice (a view of the text arena or owned text) and whose attribute
// is a TextMeta. Text events carry a TextDeltaRope; lengths count Unicode
// scalar values, never bytes.
//
// Values join in place only without copying text elsewhere: two views that
// are adjacent in one buffer, or two owned texts where the left one's
// capacity already holds both. A stored deletion's empty value is owned
// text with room for 32 bytes, so a short typed insert can join it.
#ifndef KELP_INTERNAL_DIFF_TEXT_DELTA_ROPE_H_
#define KELP_INTERNAL_DIFF_TEXT_DELTA_ROPE_H_

#include <cstddef>
#include <string>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/delta/delta_item.h"
#include "kelp/delta/delta_rope.h"
#include "kelp/internal/arena/string_slice.h"
#include "kelp/internal/diff/text_meta.h"

namespace kelp {

struct TextDeltaKind {
  using Value = StringSlice;
  using Attr = TextMeta;

  static constexpr size_t kEmptyCapacity = 32;

  static size_t value_len(const Value& v) { return v.unicode_len(); }
  static Value empty_value() { return StringSlice(std::string(), kEmptyCapacity); }
  static bool can_join(const Value& l, const Value& r) { return l.can_merge(r); }
  static void join_right(Value& v, Value&& r) {
    if (!v.can_merge(r)) fatal("called `Result::unwrap()` on an `Err` value");
    v.merge(r);
  }
  static void join_left(Value& v, Value&& l) {
    if (!l.can_merge(v)) fatal("called `Result::unwrap()` on an `Err` value");
    v.merge_left(l);
  }
  static Value split_value(Value& v, size_t at) { return v.split_off(at); }
  static bool try_insert_value(Value& v, size_t at, const Value& o) {
    if (at > v.unicode_len()) fatal("called `Option::unwrap()` on a `None` value");
    return v.try_insert(at, o);
  }
  static bool attr_eq(const Attr& a, const Attr& b) { return a == b; }
  static bool attr_is_empty(const Attr& a) { return a.empty(); }
  static void compose_attr(Attr& a, const Attr& b) { a.compose(b); }
  static std::string value_debug(const Value& v) { return v.debug_string(); }
  static std::string attr_debug(const Attr& a) { return a.debug_string(); }
};

using TextDeltaItem = DeltaItem<TextDeltaKind>;
using TextDeltaRope = DeltaRope<TextDeltaKind>;

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_TEXT_DELTA_ROPE_H_
