// TextMeta: the styles that text delta items carry or apply (TextAttributes,
// kelp/common/text_attributes.h). The attribute of every text delta kind:
// the event rope, the flat sequence delta and the public items.
//
// Composing b onto a puts every entry of b into a, replacing a's value for
// the same key.
#ifndef KELP_INTERNAL_DIFF_TEXT_META_H_
#define KELP_INTERNAL_DIFF_TEXT_META_H_

#include <string>

#include "kelp/common/text_attributes.h"

namespace kelp {

struct TextMeta {
  TextAttributes map;

  bool empty() const { return map.empty(); }
  friend bool operator==(const TextMeta& a, const TextMeta& b) { return text_attributes_eq(a.map, b.map); }
  // Applies `b` on top of this (merge_attributes).
  void compose(const TextMeta& b) { merge_attributes(map, b.map); }
  // "TextMeta({\"bold\": Bool(true)})", keys in byte order.
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_TEXT_META_H_
