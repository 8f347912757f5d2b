// StyleRangeMap: which styles cover which entities of a text. A run-length
// sequence (a B-tree summing lengths) of elements, each a length in
// entities and the Styles covering all of them. A new map is one unstyled
// element longer than any text (2^62 - 1), so every entity index resolves
// and text can be appended without special cases. Until the first style
// is added (ever_styled) nothing but add_style touches the tree.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_RANGE_MAP_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_RANGE_MAP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/btree/btree.h"
#include "kelp/internal/container/richtext/styles.h"

namespace kelp {

struct StyleElem {
  Styles styles;
  int64_t len = 0;
};

struct StyleElems : CountCacheOps<int64_t> {
  using Elem = StyleElem;
  using Cache = int64_t;
  using CacheDiff = int64_t;
  static size_t rle_len(const StyleElem& e) { return static_cast<size_t>(e.len); }
  static bool try_insert(StyleElem&, size_t, StyleElem&) { return false; }
  static bool can_merge(const StyleElem& a, const StyleElem& b) { return a.styles == b.styles; }
  static void merge_right(StyleElem& e, StyleElem&& o) { e.len += o.len; }
  static void merge_left(StyleElem& e, StyleElem&& o) { e.len += o.len; }
  static StyleElem split(StyleElem& e, size_t off) {
    StyleElem right{e.styles, e.len - static_cast<int64_t>(off)};
    e.len = static_cast<int64_t>(off);
    return right;
  }
  static int64_t leaf_cache(const StyleElem& e) { return e.len; }
  static std::string elem_debug(const StyleElem& e);
};

// A stretch of entities with the styles covering it; the pointer is valid
// until the map changes.
struct StyledRange {
  uint64_t start = 0;
  uint64_t end = 0;
  const Styles* styles = nullptr;
};

class StyleRangeMap {
 public:
  static constexpr int64_t kInitialLen = (int64_t{1} << 62) - 1;

  StyleRangeMap();
  StyleRangeMap(StyleRangeMap&&) noexcept = default;
  StyleRangeMap& operator=(StyleRangeMap&&) noexcept = default;
  StyleRangeMap clone() const;

  bool ever_styled() const { return ever_styled_; }
  size_t node_count() const { return tree_.leaf_count() + tree_.internal_node_count(); }

  // Adds `op` to every entity of [start, end); `each` sees each updated
  // element's styles (with op) and length.
  void add_style(uint64_t start, uint64_t end, const StyleOpRef& op,
                 const std::function<void(const Styles&, uint64_t)>& each = nullptr);
  // Makes room for len entities at pos and returns the styles they carry:
  // inside an element its styles; on a boundary the operations both
  // neighbours share; at 0 and at the end none. Valid until the next change.
  const Styles& insert_entities(uint64_t pos, uint64_t len);
  void remove_entities(uint64_t start, uint64_t end);
  // The styles text inserted at pos inherits: per key the operations both
  // neighbours share, the winner of each.
  StyleMeta styles_for_new_text(uint64_t pos) const;
  // The styles of [start, end) when one element holds all of it (end > start).
  const Styles* styles_of_range(uint64_t start, uint64_t end) const;
  bool range_has_key(uint64_t start, uint64_t end, std::string_view key) const;
  // Removes `op` from the elements of its run ending at `pos` (its End
  // anchor's index), walking back while they hold it; returns where the run
  // starts, or pos + 1 when the element at pos does not hold it.
  uint64_t remove_style_backward(const StyleOp& op, uint64_t pos);
  // Removes `op` from the elements of its run starting at `pos` (its Start
  // anchor's index), walking on while they hold it; returns where the run
  // ends, or pos when the element at pos does not hold it.
  uint64_t remove_style_forward(const StyleOp& op, uint64_t pos);
  // The elements holding at least one style, in order.
  std::vector<StyledRange> styled_runs() const;
  // The elements intersecting [start, end), clipped to it, in order.
  std::vector<StyledRange> elements_in_range(uint64_t start, uint64_t end) const;

 private:
  BTreeQueryResult find(uint64_t pos) const;

  BTree<StyleElems> tree_;
  bool ever_styled_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_STYLE_RANGE_MAP_H_
