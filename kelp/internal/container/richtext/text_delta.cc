/*
 * Supplies the text-specific steps of a delta rope: how neighbouring strings join and how style
 * attributes combine. can_join is the test to make before join_right or join_left, since both stop
 * fatally when the merge is refused.
 */
#include "kelp/internal/container/richtext/text_delta.h"

#include "kelp/base/fatal.h"

namespace kelp {

TextMeta TextMeta::from_style_meta(const StyleMeta& m) {
  TextMeta out;
  for (const StyleMeta::Entry& e : m.map) out.map.insert_or_assign(e.first.to_string(), e.second.value);
  return out;
}

bool TextMeta::operator==(const TextMeta& o) const {
  if (map.size() != o.map.size()) return false;
  for (const auto& [k, v] : map) {
    auto it = o.map.find(k);
    if (it == o.map.end() || !(it->second == v)) return false;
  }
  return true;
}

bool TextDeltaKind::can_join(const StringSlice& l, const StringSlice& r) {
  // An owned left side is accepted without a trial; only a view has to be tried against `r`, on a
  // copy so that `l` stays as it is.
  if (l.is_owned()) return true;
  StringSlice probe = l;  // a view: copying it copies no bytes
  return probe.try_merge(r);
}

void TextDeltaKind::join_right(StringSlice& v, StringSlice&& r) {
  if (!v.try_merge(r)) fatal("internal error: entered unreachable code");
}

void TextDeltaKind::join_left(StringSlice& v, StringSlice&& l) {
  // Merging extends the left operand, so the result is built in `l` and then moved into `v`.
  StringSlice joined = std::move(l);
  if (!joined.try_merge(v)) fatal("internal error: entered unreachable code");
  v = std::move(joined);
}

void TextDeltaKind::compose_attr(TextMeta& a, const TextMeta& b) {
  // A null in `b` overwrites the value in `a` and stays in the map, so the removal of a style
  // survives composition.
  for (const auto& [k, v] : b.map) a.map.insert_or_assign(k, v);
}

std::string TextDeltaKind::attr_debug(const TextMeta& a) {
  std::string out = "TextMeta({";
  bool first = true;
  for (const auto& [k, v] : a.map) {
    out += (first ? "" : ", ") + k + ": " + v.debug_string();
    first = false;
  }
  return out + "})";
}

}  // namespace kelp
