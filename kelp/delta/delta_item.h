// DeltaItem: one item of a sequence delta. It keeps a stretch of the base
// (Retain) or replaces one (Replace: insert `value` here, carrying `attr`,
// and delete the `delete_` units of the base that follow):
//
//   Retain  {len, attr}             keep len units; attr says what to apply
//   Replace {value, attr, delete_}  value empty: a pure deletion;
//                                   delete_ 0: a pure insertion
//
// An item is generic over its delta kind K, a traits struct that supplies
// the value and attribute types and their operations (DeltaKind below).
// Lengths are in the value's unit:
//
//   length     Retain   Replace
//   rle_len    len      value length + delete_   (what the B-tree counts)
//   data_len   len      value length             (length in the new sequence)
#ifndef KELP_DELTA_DELTA_ITEM_H_
#define KELP_DELTA_DELTA_ITEM_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kelp/btree/btree.h"
#include "kelp/common/debug.h"

namespace kelp {

// What a delta kind K supplies. Values and attributes are plain copyable
// values; a default-constructed Attr is the default (empty) attribute.
//
//   value_len(v)                 length of a value in the delta's unit
//   empty_value()                the value a stored deletion carries
//   can_join(left, right)        `right` can be appended to `left` in place
//   join_right(v, right)         append; only after can_join(v, right)
//   join_left(v, left)           put in front; only after can_join(left, v)
//   split_value(v, at)           0 <= at <= value_len: v keeps [0, at), the
//                                rest is returned
//   try_insert_value(v, at, o)   insert o's units at `at` in place and return
//                                true, or return false leaving v unchanged
//   attr_eq(a, b), attr_is_empty(a)
//   compose_attr(a, b)           apply b on top of a
//   value_debug(v), attr_debug(a)
template <typename K>
concept DeltaKind =
    requires {
      typename K::Value;
      typename K::Attr;
    } && std::copyable<typename K::Value> && std::copyable<typename K::Attr> &&
    std::default_initializable<typename K::Attr> &&
    requires(typename K::Value& v, const typename K::Value& cv, typename K::Value&& rv, typename K::Attr& a,
             const typename K::Attr& ca, size_t at) {
      { K::value_len(cv) } -> std::convertible_to<size_t>;
      { K::empty_value() } -> std::same_as<typename K::Value>;
      { K::can_join(cv, cv) } -> std::same_as<bool>;
      K::join_right(v, std::move(rv));
      K::join_left(v, std::move(rv));
      { K::split_value(v, at) } -> std::same_as<typename K::Value>;
      { K::try_insert_value(v, at, cv) } -> std::same_as<bool>;
      { K::attr_eq(ca, ca) } -> std::same_as<bool>;
      { K::attr_is_empty(ca) } -> std::same_as<bool>;
      K::compose_attr(a, ca);
      { K::value_debug(cv) } -> std::convertible_to<std::string>;
      { K::attr_debug(ca) } -> std::convertible_to<std::string>;
    };

// The summary of a subtree of delta items: the summed data and rle lengths.
// Signed, because the B-tree carries differences of it that can be negative.
struct Len {
  int64_t data_len = 0;
  int64_t delta_len = 0;

  bool operator==(const Len&) const = default;
  std::string debug_string() const {
    return "Len { data_len: " + std::to_string(data_len) + ", delta_len: " + std::to_string(delta_len) + " }";
  }
};

template <DeltaKind K>
class DeltaItem {
 public:
  using Value = typename K::Value;
  using Attr = typename K::Attr;

  struct Retain {
    uint64_t len = 0;
    Attr attr{};
  };
  struct Replace {
    Value value;
    Attr attr{};
    uint64_t delete_ = 0;
  };

  DeltaItem(Retain r) : v_(std::move(r)) {}   // NOLINT: a variant case
  DeltaItem(Replace r) : v_(std::move(r)) {}  // NOLINT
  static DeltaItem retain(uint64_t len, Attr attr = Attr{}) { return Retain{len, std::move(attr)}; }
  static DeltaItem replace(Value value, Attr attr, uint64_t del) {
    return Replace{std::move(value), std::move(attr), del};
  }
  static DeltaItem insert(Value value, Attr attr = Attr{}) { return Replace{std::move(value), std::move(attr), 0}; }
  // A pure deletion: the kind's empty value and the default attribute.
  static DeltaItem deletion(uint64_t del) { return Replace{K::empty_value(), Attr{}, del}; }

  bool is_retain() const { return std::holds_alternative<Retain>(v_); }
  bool is_replace() const { return !is_retain(); }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }
  Retain* as_retain() { return std::get_if<Retain>(&v_); }
  const Replace* as_replace() const { return std::get_if<Replace>(&v_); }
  Replace* as_replace() { return std::get_if<Replace>(&v_); }
  const Attr& attr() const { return is_retain() ? as_retain()->attr : as_replace()->attr; }
  Attr& attr() { return is_retain() ? as_retain()->attr : as_replace()->attr; }

  // A Replace whose value is not empty.
  bool is_insert() const { return is_replace() && K::value_len(as_replace()->value) > 0; }
  // A Replace with an empty value that deletes something.
  bool is_delete() const { return is_replace() && K::value_len(as_replace()->value) == 0 && as_replace()->delete_ > 0; }
  // The value length of a Replace; 0 for a Retain.
  uint64_t insert_len() const { return is_replace() ? K::value_len(as_replace()->value) : 0; }

  uint64_t rle_len() const {
    if (const Retain* r = as_retain()) return r->len;
    return K::value_len(as_replace()->value) + as_replace()->delete_;
  }
  uint64_t data_len() const {
    if (const Retain* r = as_retain()) return r->len;
    return K::value_len(as_replace()->value);
  }
  // A Retain of 0, or a Replace with an empty value and nothing to delete.
  bool is_empty() const { return rle_len() == 0; }

  // `right` directly follows `left` and can join it: two Retains with equal
  // attributes, or two Replaces whose values join and whose attributes are
  // equal.
  static bool can_merge(const DeltaItem& left, const DeltaItem& right) {
    if (left.is_retain() != right.is_retain()) return false;
    if (left.is_retain()) return K::attr_eq(left.as_retain()->attr, right.as_retain()->attr);
    return K::attr_eq(left.as_replace()->attr, right.as_replace()->attr) &&
           K::can_join(left.as_replace()->value, right.as_replace()->value);
  }
  // Appends the following item; only after can_merge(*this, next). The
  // attribute stays this item's.
  void merge_right(DeltaItem&& next) {
    if (is_retain() != next.is_retain()) fatal("internal error: entered unreachable code");
    if (Retain* r = as_retain()) {
      r->len += next.as_retain()->len;
      return;
    }
    Replace& p = *as_replace();
    K::join_right(p.value, std::move(next.as_replace()->value));
    p.delete_ += next.as_replace()->delete_;
  }
  // Puts the preceding item in front; only after can_merge(prev, *this).
  void merge_left(DeltaItem&& prev) {
    if (is_retain() != prev.is_retain()) fatal("internal error: entered unreachable code");
    if (Retain* r = as_retain()) {
      r->len += prev.as_retain()->len;
      return;
    }
    Replace& p = *as_replace();
    K::join_left(p.value, std::move(prev.as_replace()->value));
    p.delete_ += prev.as_replace()->delete_;
  }

  // Cuts the item at `at` (0 <= at <= rle_len): this keeps the units before
  // it, the rest is returned. A cut among a Replace's deletions leaves the
  // whole value here; the deletion-only right part has the default attribute.
  DeltaItem split(uint64_t at) {
    if (Retain* r = as_retain()) {
      DeltaItem right = Retain{r->len - at, r->attr};
      r->len = at;
      return right;
    }
    Replace& p = *as_replace();
    uint64_t vlen = K::value_len(p.value);
    if (at < vlen) {
      Value tail = K::split_value(p.value, static_cast<size_t>(at));
      DeltaItem right = Replace{std::move(tail), p.attr, p.delete_};
      p.delete_ = 0;
      return right;
    }
    DeltaItem right = Replace{K::empty_value(), Attr{}, vlen + p.delete_ - at};
    p.delete_ = at - vlen;
    return right;
  }

  // Takes `other`, inserted at data offset `offset` of this item, in place
  // and returns true; returns false leaving `other` unchanged when it cannot.
  bool try_insert(uint64_t offset, DeltaItem& other) {
    if (is_retain() != other.is_retain()) return false;
    if (Retain* r = as_retain()) {
      if (!K::attr_eq(r->attr, other.as_retain()->attr)) return false;
      r->len += other.as_retain()->len;
      return true;
    }
    Replace& p = *as_replace();
    Replace& o = *other.as_replace();
    if (K::value_len(p.value) == 0 && K::value_len(o.value) == 0) {
      p.delete_ += o.delete_;
      return true;
    }
    if (!K::attr_eq(p.attr, o.attr) || offset > K::value_len(p.value)) return false;
    if (!K::try_insert_value(p.value, static_cast<size_t>(offset), o.value)) return false;
    p.delete_ += o.delete_;
    return true;
  }

  // Puts Replace {value, attr, del} (copies of the caller's) in place of the
  // units [start, end) of this item (start <= end <= rle_len) and merges the
  // pieces where they can merge. Returns up to two items that must follow
  // this one, in order.
  LeafUpdateResult<DeltaItem> replace_range(uint64_t start, uint64_t end, const Value& value, const Attr& attr,
                                            uint64_t del) {
    LeafUpdateResult<DeltaItem> out;
    out.changed = true;
    DeltaItem n = Replace{value, attr, del};
    uint64_t len = rle_len();
    if (start == 0 && end == len) {
      *this = std::move(n);
      return out;
    }
    if (start == 0) {
      DeltaItem r = split(end);
      *this = std::move(n);
      if (can_merge(*this, r)) {
        merge_right(std::move(r));
      } else {
        out.first = std::move(r);
      }
      return out;
    }
    if (end == len) {
      split(start);
      if (can_merge(*this, n)) {
        merge_right(std::move(n));
      } else {
        out.first = std::move(n);
      }
      return out;
    }
    DeltaItem r = split(end);
    split(start);
    if (n.is_empty()) {
      if (can_merge(*this, r)) {
        merge_right(std::move(r));
      } else {
        out.first = std::move(r);
      }
    } else if (can_merge(n, r)) {
      n.merge_right(std::move(r));
      if (can_merge(*this, n)) {
        merge_right(std::move(n));
      } else {
        out.first = std::move(n);
      }
    } else if (can_merge(*this, n)) {
      merge_right(std::move(n));
      out.first = std::move(r);
    } else {
      out.first = std::move(n);
      out.second = std::move(r);
    }
    return out;
  }

  // The units from `n` on (n <= rle_len): a Replace gives them up from its
  // value first, then from its deletions; the attribute stays.
  void drop_front(uint64_t n) {
    if (Retain* r = as_retain()) {
      r->len -= n;
      return;
    }
    Replace& p = *as_replace();
    uint64_t vlen = K::value_len(p.value);
    if (n < vlen) {
      p.value = K::split_value(p.value, static_cast<size_t>(n));
    } else {
      p.delete_ -= n - vlen;
      p.value = K::empty_value();
    }
  }

  // Items of equal kind, attributes and values.
  friend bool operator==(const DeltaItem& a, const DeltaItem& b)
    requires std::equality_comparable<Value>
  {
    if (a.is_retain() != b.is_retain()) return false;
    if (a.is_retain())
      return a.as_retain()->len == b.as_retain()->len && K::attr_eq(a.as_retain()->attr, b.as_retain()->attr);
    const Replace& x = *a.as_replace();
    const Replace& y = *b.as_replace();
    return x.delete_ == y.delete_ && K::attr_eq(x.attr, y.attr) && x.value == y.value;
  }

  // "Retain { len: 3, attr: .. }", "Replace { value: .., attr: .., delete: 2 }".
  std::string debug_string() const {
    if (const Retain* r = as_retain()) {
      return "Retain { len: " + std::to_string(r->len) + ", attr: " + K::attr_debug(r->attr) + " }";
    }
    const Replace& p = *as_replace();
    return "Replace { value: " + std::string(K::value_debug(p.value)) + ", attr: " + K::attr_debug(p.attr) +
           ", delete: " + std::to_string(p.delete_) + " }";
  }

 private:
  std::variant<Retain, Replace> v_;
};

// DeltaItem as the element of a B-tree with the Len summary.
template <DeltaKind K>
struct DeltaRopeElem {
  using Elem = DeltaItem<K>;
  using Cache = Len;
  using CacheDiff = Len;
  static constexpr bool uses_cache_diff = true;

  static size_t rle_len(const Elem& e) { return static_cast<size_t>(e.rle_len()); }
  static bool try_insert(Elem& e, size_t offset, Elem& other) { return e.try_insert(offset, other); }
  static bool can_merge(const Elem& l, const Elem& r) { return Elem::can_merge(l, r); }
  static void merge_right(Elem& e, Elem&& o) { e.merge_right(std::move(o)); }
  static void merge_left(Elem& e, Elem&& o) { e.merge_left(std::move(o)); }
  static Elem split(Elem& e, size_t at) { return e.split(at); }
  static Len leaf_cache(const Elem& e) {
    return Len{static_cast<int64_t>(e.data_len()), static_cast<int64_t>(e.rle_len())};
  }
  template <typename C>
  static Len calc_cache_internal(Len& cache, std::span<const C> children) {
    Len sum;
    for (const C& c : children) {
      sum.data_len += c.cache.data_len;
      sum.delta_len += c.cache.delta_len;
    }
    Len diff{sum.data_len - cache.data_len, sum.delta_len - cache.delta_len};
    cache = sum;
    return diff;
  }
  static Len cache_to_diff(const Len& c) { return c; }
  static void apply_cache_diff(Len& c, const Len& d) {
    c.data_len += d.data_len;
    c.delta_len += d.delta_len;
  }
  static void merge_cache_diff(Len& d, const Len& o) { apply_cache_diff(d, o); }
  static std::string elem_debug(const Elem& e) { return e.debug_string(); }
  static std::string cache_debug(const Len& c) { return c.debug_string(); }
};

// The measure of the rope's position queries: lengths in the new sequence.
template <DeltaKind K>
struct DeltaDataLen {
  static uint64_t cache_len(const Len& c) { return static_cast<uint64_t>(c.data_len); }
  static uint64_t rle_len(const DeltaItem<K>& e) { return e.data_len(); }
};

}  // namespace kelp

#endif  // KELP_DELTA_DELTA_ITEM_H_
