// BTreeQuery: what a query type supplies to BTree::query.
//
// A query type Q is its own mutable state. It names its target type and
// supplies three steps:
//
//   Q::init(target)                    -> the state
//   q.choose_child(target, children)   -> {index of the child to descend
//                                         into, whether the target lies there}
//   q.locate_in_leaf(target, elem)     -> {offset inside the element, found}
//
// choose_child sees the ordered children of one internal node with their
// caches and typically subtracts the lengths of the children it skips. The
// state after the descent is handed back to the caller with the result.
#ifndef KELP_BTREE_QUERY_H_
#define KELP_BTREE_QUERY_H_

#include <concepts>
#include <cstddef>
#include <span>

#include "kelp/btree/element.h"
#include "kelp/btree/nodes.h"

namespace kelp {

// One step of a query: a child index (internal node) or an offset (leaf).
struct QueryStep {
  size_t pos = 0;
  bool found = false;
};

template <typename Q, typename B>
concept BTreeQuery = BTreeElementType<B> && requires(Q& q, const typename Q::Target& target,
                                                     std::span<const Child<B>> children, const typename B::Elem& elem) {
  { Q::init(target) } -> std::same_as<Q>;
  { q.choose_child(target, children) } -> std::same_as<QueryStep>;
  { q.locate_in_leaf(target, elem) } -> std::same_as<QueryStep>;
};

}  // namespace kelp

#endif  // KELP_BTREE_QUERY_H_
