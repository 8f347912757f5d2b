// The list delta kind: items whose values are runs of at most 8 list values
// (ArrayVec) and whose attribute says whether the values came by a move
// (ListDeltaMeta). Generic over the value type T, so that the events of
// lists and movable lists (values or container handles) and tests share it:
//
//   using ListDeltaRope = DeltaRope<ListDeltaKind<ValueOrHandler>>;
#ifndef KELP_DELTA_LIST_DELTA_H_
#define KELP_DELTA_LIST_DELTA_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kelp/delta/array_vec.h"
#include "kelp/delta/delta_item.h"

namespace kelp {

// The attribute of a list delta item; the default (false) is empty.
struct ListDeltaMeta {
  bool from_move = false;

  bool operator==(const ListDeltaMeta&) const = default;
  std::string debug_string() const {
    return std::string("ListDeltaMeta { from_move: ") + (from_move ? "true" : "false") + " }";
  }
};

// The debug form of a list value: its debug_string() or, for numbers, the
// number.
template <typename T>
std::string list_value_debug(const T& v) {
  if constexpr (requires { v.debug_string(); }) {
    return v.debug_string();
  } else {
    return std::to_string(v);
  }
}

template <typename T>
struct ListDeltaKind {
  using Element = T;
  using Value = ArrayVec<T, 8>;
  using Attr = ListDeltaMeta;

  static size_t value_len(const Value& v) { return v.size(); }
  static Value empty_value() { return Value(); }
  // A ninth value never joins.
  static bool can_join(const Value& l, const Value& r) { return l.size() + r.size() <= Value::kCapacity; }
  static void join_right(Value& v, Value&& r) { v.append(r); }
  static void join_left(Value& v, Value&& l) { v.prepend(l); }
  static Value split_value(Value& v, size_t at) { return v.split_off(at); }
  static bool try_insert_value(Value& v, size_t at, const Value& o) {
    if (v.size() + o.size() > Value::kCapacity) return false;
    v.insert(at, o);
    return true;
  }
  static bool attr_eq(const Attr& a, const Attr& b) { return a.from_move == b.from_move; }
  static bool attr_is_empty(const Attr& a) { return !a.from_move; }
  static void compose_attr(Attr& a, const Attr& b) { a.from_move = a.from_move || b.from_move; }
  static std::string value_debug(const Value& v) { return v.debug_string(list_value_debug<T>); }
  static std::string attr_debug(const Attr& a) { return a.debug_string(); }
};

// `values` cut into Replace items of at most 8 values each (every item but
// the last holds 8), none for no values.
template <typename T>
std::vector<DeltaItem<ListDeltaKind<T>>> chunk_values(std::vector<T> values) {
  using Item = DeltaItem<ListDeltaKind<T>>;
  std::vector<Item> out;
  out.reserve(values.size() / 8 + 1);
  typename ListDeltaKind<T>::Value buf;
  for (T& v : values) {
    buf.push(std::move(v));
    if (buf.full()) out.push_back(Item::insert(std::move(buf)));
  }
  if (!buf.empty()) out.push_back(Item::insert(std::move(buf)));
  return out;
}

}  // namespace kelp

#endif  // KELP_DELTA_LIST_DELTA_H_
