// LenFinder: the generic length query. Finds the place of a length offset by
// the lengths the caches sum up.
//
// M is the measure: M::cache_len(cache) is the length below a child and
// M::rle_len(elem) the length of an element; by default the element type's
// own. A delta rope queries by its data length with a measure of its own.
//
// At each node the first child whose length exceeds what is left of the
// target is chosen (the lengths of the children passed are subtracted), so
// zero-length children are skipped and a target on a child boundary lands
// at offset 0 of the next child. When no child qualifies the last child is
// chosen with found false and `left` relative to its start: a target at or
// past the end resolves to the last leaf, offset measured from its start.
#ifndef KELP_BTREE_LEN_FINDER_H_
#define KELP_BTREE_LEN_FINDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelp/btree/element.h"
#include "kelp/btree/nodes.h"
#include "kelp/btree/query.h"
#include "kelp/common/debug.h"
#include "kelp/slot_arena/arena.h"

namespace kelp {

template <typename B, typename M = B>
struct LenFinder {
  using Target = uint64_t;

  uint64_t left = 0;                 // what is left of the target, from the start of the node examined
  std::optional<ArenaIndex> parent;  // the found leaf's parent; none when that is the root
  uint8_t slot = 0;                  // the found leaf's position among its parent's children

  static LenFinder init(const uint64_t& target) { return LenFinder{target, std::nullopt, 0}; }

  QueryStep choose_child(const uint64_t&, std::span<const Child<B>> children) {
    if (children.empty()) fatal("called `Option::unwrap()` on a `None` value");
    size_t chosen = children.size() - 1;
    bool found = false;
    for (size_t i = 0; i < children.size(); ++i) {
      uint64_t len = M::cache_len(children[i].cache);
      if (left < len) {
        chosen = i;
        found = true;
        break;
      }
      if (i + 1 == children.size()) break;  // the last child's length stays in `left`
      left -= len;
    }
    if (children[0].index.is_internal()) {
      parent = children[chosen].index.arena_index();
    } else {
      slot = static_cast<uint8_t>(chosen);
    }
    return QueryStep{chosen, found};
  }

  QueryStep locate_in_leaf(const uint64_t&, const typename B::Elem& elem) {
    return QueryStep{static_cast<size_t>(left), left < static_cast<uint64_t>(M::rle_len(elem))};
  }
};

}  // namespace kelp

#endif  // KELP_BTREE_LEN_FINDER_H_
