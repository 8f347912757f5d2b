// Element types for the B-tree tests, one per way an element type can plug
// into the tree:
//   CountElem  a run of unique unit ids; never merges; count cache
//   RunElem    a run of one tag; neighbours with equal tags merge and are
//              taken in place; two-field cache with differences
//   KeyElem    a run of unit keys; cache of first and last key and a count,
//              recomputed level by level (no cache differences)
// Each element stands for the units it covers, so a test can compare a tree
// with a plain vector of units.
#ifndef TESTS_KELP_BTREE_TEST_ELEMENTS_H_
#define TESTS_KELP_BTREE_TEST_ELEMENTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelp/btree/btree.h"

namespace kelp {

// A run [first, first + len) of unit ids.
struct IdRun {
  uint32_t first = 0;
  uint32_t len = 0;
  bool operator==(const IdRun&) const = default;
};

inline std::string run_debug(const char* name, const IdRun& r) {
  return std::string(name) + " { first: " + std::to_string(r.first) + ", len: " + std::to_string(r.len) + " }";
}

struct CountElem : CountCacheOps<int64_t> {
  using Elem = IdRun;
  using Cache = int64_t;
  using CacheDiff = int64_t;
  static size_t rle_len(const IdRun& r) { return r.len; }
  static bool try_insert(IdRun&, size_t, IdRun&) { return false; }
  static bool can_merge(const IdRun&, const IdRun&) { return false; }
  static void merge_right(IdRun&, IdRun&&) { fatal("CountElem never merges"); }
  static void merge_left(IdRun&, IdRun&&) { fatal("CountElem never merges"); }
  static IdRun split(IdRun& r, size_t at) {
    IdRun right{static_cast<uint32_t>(r.first + at), static_cast<uint32_t>(r.len - at)};
    r.len = static_cast<uint32_t>(at);
    return right;
  }
  static int64_t leaf_cache(const IdRun& r) { return r.len; }
  static std::string elem_debug(const IdRun& r) { return run_debug("Count", r); }
};

// Like CountElem, but a run joins the run that continues its ids
// ([10, 12) and [12, 15) make [10, 15)); never taken in place.
struct SpanElem : CountElem {
  static bool can_merge(const IdRun& l, const IdRun& r) { return l.first + l.len == r.first; }
  static void merge_right(IdRun& r, IdRun&& o) { r.len += o.len; }
  static void merge_left(IdRun& r, IdRun&& o) {
    r.first = o.first;
    r.len += o.len;
  }
  static std::string elem_debug(const IdRun& r) { return run_debug("Span", r); }
};

// A run of `len` units that all carry `tag`.
struct Tagged {
  uint32_t tag = 0;
  uint32_t len = 0;
  bool operator==(const Tagged&) const = default;
};

struct RunCache {
  int64_t len = 0;
  int64_t weight = 0;  // the sum of the units' tags
  bool operator==(const RunCache&) const = default;
  RunCache& operator+=(const RunCache& o) {
    len += o.len;
    weight += o.weight;
    return *this;
  }
  RunCache operator-(const RunCache& o) const { return RunCache{len - o.len, weight - o.weight}; }
};

struct RunElem {
  using Elem = Tagged;
  using Cache = RunCache;
  using CacheDiff = RunCache;
  static constexpr bool uses_cache_diff = true;
  static size_t rle_len(const Tagged& t) { return t.len; }
  static bool try_insert(Tagged& t, size_t, Tagged& other) {
    if (t.tag != other.tag) return false;
    t.len += other.len;
    return true;
  }
  static bool can_merge(const Tagged& l, const Tagged& r) { return l.tag == r.tag; }
  static void merge_right(Tagged& t, Tagged&& o) { t.len += o.len; }
  static void merge_left(Tagged& t, Tagged&& o) { t.len += o.len; }
  static Tagged split(Tagged& t, size_t at) {
    Tagged right{t.tag, static_cast<uint32_t>(t.len - at)};
    t.len = static_cast<uint32_t>(at);
    return right;
  }
  static RunCache leaf_cache(const Tagged& t) { return RunCache{t.len, int64_t{t.tag} * t.len}; }
  static RunCache calc_cache_internal(RunCache& c, std::span<const Child<RunElem>> children) {
    RunCache sum;
    for (const auto& ch : children) sum += ch.cache;
    RunCache diff = sum - c;
    c = sum;
    return diff;
  }
  static RunCache cache_to_diff(const RunCache& c) { return c; }
  static void apply_cache_diff(RunCache& c, const RunCache& d) { c += d; }
  static void merge_cache_diff(RunCache& d, const RunCache& o) { d += o; }
  static uint64_t cache_len(const RunCache& c) { return static_cast<uint64_t>(c.len); }
  static std::string elem_debug(const Tagged& t) {
    return "Tagged { tag: " + std::to_string(t.tag) + ", len: " + std::to_string(t.len) + " }";
  }
  static std::string cache_debug(const RunCache& c) {
    return "Len { data_len: " + std::to_string(c.len) + ", delta_len: " + std::to_string(c.weight) + " }";
  }
};

struct KeyCache {
  std::optional<std::pair<uint32_t, uint32_t>> range;  // first and last key below
  uint64_t len = 0;
  bool operator==(const KeyCache&) const = default;
};
struct NoDiff {};

struct KeyElem {
  using Elem = IdRun;
  using Cache = KeyCache;
  using CacheDiff = NoDiff;
  static constexpr bool uses_cache_diff = false;
  static size_t rle_len(const IdRun& r) { return r.len; }
  static bool try_insert(IdRun&, size_t, IdRun&) { return false; }
  static bool can_merge(const IdRun&, const IdRun&) { return false; }
  static void merge_right(IdRun&, IdRun&&) { fatal("KeyElem never merges"); }
  static void merge_left(IdRun&, IdRun&&) { fatal("KeyElem never merges"); }
  static IdRun split(IdRun& r, size_t at) { return CountElem::split(r, at); }
  static KeyCache leaf_cache(const IdRun& r) {
    KeyCache c;
    if (r.len > 0) c.range = std::make_pair(r.first, r.first + r.len - 1);
    c.len = r.len;
    return c;
  }
  static NoDiff calc_cache_internal(KeyCache& c, std::span<const Child<KeyElem>> children) {
    KeyCache out;
    for (const auto& ch : children) {
      if (ch.cache.range.has_value()) {
        if (!out.range.has_value()) out.range = ch.cache.range;
        out.range->second = ch.cache.range->second;
      }
      out.len += ch.cache.len;
    }
    c = out;
    return NoDiff{};
  }
  static NoDiff cache_to_diff(const KeyCache&) { return NoDiff{}; }
  static void apply_cache_diff(KeyCache&, const NoDiff&) { fatal("KeyElem has no cache differences"); }
  static void merge_cache_diff(NoDiff&, const NoDiff&) {}
  static uint64_t cache_len(const KeyCache& c) { return c.len; }
  static std::string elem_debug(const IdRun& r) { return run_debug("Key", r); }
  static std::string cache_debug(const KeyCache& c) {
    std::string range = c.range.has_value()
                            ? "Some((" + std::to_string(c.range->first) + ", " + std::to_string(c.range->second) + "))"
                            : "None";
    return "Cache { range: " + range + ", len: " + std::to_string(c.len) + " }";
  }
};

// The elements of a tree, in order.
template <typename B>
std::vector<typename B::Elem> elems_of(const BTree<B>& t) {
  std::vector<typename B::Elem> out;
  for (const auto& e : t.iter()) out.push_back(e);
  return out;
}

// What a walk from the root finds: the nodes reachable (every child's
// parent link checked to name the node holding it) and the largest child
// count.
struct Reachable {
  size_t internal = 0;
  size_t leaves = 0;
  size_t max_children = 0;
};

template <typename B>
Reachable reachable_nodes(const BTree<B>& t) {
  Reachable r;
  std::vector<ArenaIndex> stack{t.root().unwrap_internal()};
  while (!stack.empty()) {
    ArenaIndex at = stack.back();
    stack.pop_back();
    ++r.internal;
    const InternalNode<B>* n = t.get_internal(at);
    if (n == nullptr) fatal("unreachable internal node");
    r.max_children = std::max(r.max_children, n->children.size());
    for (size_t i = 0; i < n->children.size(); ++i) {
      NodeIndex c = n->children[i].index;
      if (c.is_leaf()) {
        const LeafNode<B>* l = t.get_leaf(LeafIndex::from_node(c));
        if (l == nullptr || !(l->parent == at)) fatal("leaf parent link broken");
        ++r.leaves;
      } else {
        const InternalNode<B>* cn = t.get_internal(c.arena_index());
        if (cn == nullptr || cn->parent != OptionalNodeIndex(NodeIndex::internal(at)) || cn->parent_slot != i) {
          fatal("internal parent link or slot broken");
        }
        stack.push_back(c.arena_index());
      }
    }
  }
  return r;
}

// The largest number of children of any node.
template <typename B>
size_t max_children(const BTree<B>& t) {
  return reachable_nodes(t).max_children;
}

// The leaf holding position `pos` of a tree measured by length.
template <typename B>
LeafIndex leaf_at(const BTree<B>& t, size_t pos) {
  return t.template query<LenFinder<B>>(pos).first->cursor.leaf;
}

// Height in internal levels (1: the root holds the leaves).
template <typename B>
size_t height(const BTree<B>& t) {
  size_t h = 1;
  const InternalNode<B>* n = t.get_internal(t.root().unwrap_internal());
  while (!n->children.empty() && n->children[0].index.is_internal()) {
    n = t.get_internal(n->children[0].index.arena_index());
    ++h;
  }
  return h;
}

}  // namespace kelp

#endif  // TESTS_KELP_BTREE_TEST_ELEMENTS_H_
