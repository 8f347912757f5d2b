// BTreeElementType: what an element type supplies to BTree.
//
// An element type is a traits struct B with three types and static
// operations that touch only the values given to them, never the tree:
//
//   Elem       the element a leaf holds; it may stand for a run of units
//   Cache      the summary every Child holds (default: the summary of
//              nothing); compared for equality by BTree::check
//   CacheDiff  a change to a cache (default: no change)
//   uses_cache_diff   whether cache upkeep may carry differences upward;
//                     false for caches (first/last keys) that cannot be
//                     obtained by adding differences
//
//   rle_len(e)                 length in the sequence's unit; cursor offsets
//                              inside the leaf run from 0 to this
//   try_insert(e, off, other)  take `other` into `e` at `off` in place and
//                              return true, or return false leaving `other`
//                              unchanged
//   can_merge(left, right)     `right` placed after `left` can join it
//   merge_right(e, other)      append `other`; only after can_merge(e, other)
//   merge_left(e, other)       put `other` in front; only after can_merge(other, e)
//   split(e, off)              0 < off < rle_len: `e` keeps the units before
//                              `off`, the rest is returned
//   leaf_cache(e)              the cache of a leaf holding `e`
//   calc_cache_internal(c, children)  overwrite `c` with the summary of the
//                              children's caches; returns new minus old
//   cache_to_diff(c)           the difference adding a part with cache `c` makes
//   apply_cache_diff(c, d)     change `c` by `d`
//   merge_cache_diff(d, other) fold `other` into `d`
//   elem_debug(e), cache_debug(c)  diagnostic forms
//
// Queries that count lengths (LenFinder) also need cache_len(c): the length
// a cache sums up, in the unit of rle_len.
//
// List items, one per leaf, with a count cache:
//
//   struct ListItems : CountCacheOps<int64_t> {   // the cache operations
//     using Elem = ListItem;
//     using Cache = int64_t;
//     using CacheDiff = int64_t;
//     static size_t rle_len(const ListItem&) { return 1; }
//     static bool try_insert(ListItem&, size_t, ListItem&) { return false; }
//     static bool can_merge(const ListItem&, const ListItem&) { return false; }
//     static void merge_right(ListItem&, ListItem&&) {}  // never called
//     static void merge_left(ListItem&, ListItem&&) {}   // never called
//     static ListItem split(ListItem& e, size_t) { return e; }  // never called
//     static int64_t leaf_cache(const ListItem&) { return 1; }
//     static std::string elem_debug(const ListItem& e);
//   };
//   BTree<ListItems> t;
//   t.insert<LenFinder<ListItems>>(index, item);
#ifndef KELP_BTREE_ELEMENT_H_
#define KELP_BTREE_ELEMENT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "kelp/btree/nodes.h"

namespace kelp {

template <typename B>
concept BTreeElementType =
    requires {
      typename B::Elem;
      typename B::Cache;
      typename B::CacheDiff;
      { B::uses_cache_diff } -> std::convertible_to<bool>;
    } && std::movable<typename B::Elem> && std::default_initializable<typename B::Cache> &&
    std::copyable<typename B::Cache> && std::equality_comparable<typename B::Cache> &&
    std::default_initializable<typename B::CacheDiff> && std::copyable<typename B::CacheDiff> &&
    requires(typename B::Elem& e, const typename B::Elem& ce, typename B::Elem&& re, size_t off, typename B::Cache& c,
             const typename B::Cache& cc, typename B::CacheDiff& d, const typename B::CacheDiff& cd,
             std::span<const Child<B>> children) {
      { B::rle_len(ce) } -> std::convertible_to<size_t>;
      { B::try_insert(e, off, e) } -> std::same_as<bool>;
      { B::can_merge(ce, ce) } -> std::same_as<bool>;
      B::merge_right(e, std::move(re));
      B::merge_left(e, std::move(re));
      { B::split(e, off) } -> std::same_as<typename B::Elem>;
      { B::leaf_cache(ce) } -> std::same_as<typename B::Cache>;
      { B::calc_cache_internal(c, children) } -> std::same_as<typename B::CacheDiff>;
      { B::cache_to_diff(cc) } -> std::same_as<typename B::CacheDiff>;
      B::apply_cache_diff(c, cd);
      B::merge_cache_diff(d, cd);
      { B::elem_debug(ce) } -> std::convertible_to<std::string>;
      { B::cache_debug(cc) } -> std::convertible_to<std::string>;
    };

// Whether an element's cache after it took another in (try_insert or a
// merge) is the sum of the two caches: element types that say so with
// `static constexpr bool merge_sums_caches = true` have the insertion's
// cache added up the tree instead of their leaf's recomputed. (A cache
// that counts leaves of a kind does not sum.)
template <typename B>
inline constexpr bool merge_sums_caches_v = requires { requires B::merge_sums_caches; };

// An element type whose caches sum to a length (the unit of rle_len).
template <typename B>
concept LenCachedElementType = BTreeElementType<B> && requires(const typename B::Cache& c) {
  { B::cache_len(c) } -> std::convertible_to<uint64_t>;
};

// The cache operations of a cache that is one plain number summed over the
// children (lists, ropes, id fragments): inherit them into an element type.
// The difference is the same number type.
template <typename T>
struct CountCacheOps {
  static constexpr bool uses_cache_diff = true;

  template <typename C>
  static T calc_cache_internal(T& cache, std::span<const C> children) {
    T sum{};
    for (const C& c : children) sum += c.cache;
    T diff = sum - cache;
    cache = sum;
    return diff;
  }
  static T cache_to_diff(const T& cache) { return cache; }
  static void apply_cache_diff(T& cache, const T& diff) { cache += diff; }
  static void merge_cache_diff(T& diff, const T& other) { diff += other; }
  static uint64_t cache_len(const T& cache) { return static_cast<uint64_t>(cache); }
  static std::string cache_debug(const T& cache) { return std::to_string(cache); }
};

}  // namespace kelp

#endif  // KELP_BTREE_ELEMENT_H_
