// DeltaRopeBuilder: the cheap way to assemble a delta front to back. Items
// gather in a vector, merged with the last one as they come, and become a
// rope once, in one bulk build:
//
//   DeltaRope<K> d = DeltaRopeBuilder<K>().retain(2, {}).insert(v, {}).delete_(1).build();
#ifndef KELP_DELTA_DELTA_ROPE_BUILDER_H_
#define KELP_DELTA_DELTA_ROPE_BUILDER_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelp/delta/delta_rope.h"

namespace kelp {

template <DeltaKind K>
class DeltaRopeBuilder {
 public:
  using Item = DeltaItem<K>;
  using Value = typename K::Value;
  using Attr = typename K::Attr;

  DeltaRopeBuilder() = default;

  // Extends a last Retain with equal attributes; len 0 adds nothing.
  DeltaRopeBuilder& retain(uint64_t len, Attr attr) {
    if (len == 0) return *this;
    if (!items_.empty()) {
      if (typename Item::Retain* r = items_.back().as_retain(); r != nullptr && K::attr_eq(r->attr, attr)) {
        r->len += len;
        return *this;
      }
    }
    items_.push_back(Item::retain(len, std::move(attr)));
    return *this;
  }
  // Adds to the deletions of a last Replace; len 0 adds nothing.
  DeltaRopeBuilder& delete_(uint64_t len) {
    if (len == 0) return *this;
    if (!items_.empty()) {
      if (typename Item::Replace* r = items_.back().as_replace()) {
        r->delete_ += len;
        return *this;
      }
    }
    items_.push_back(Item::deletion(len));
    return *this;
  }
  // Joins a last Replace with equal attributes whose value can take
  // `value`; an empty value adds nothing.
  DeltaRopeBuilder& insert(Value value, Attr attr) {
    if (K::value_len(value) == 0) return *this;
    if (!items_.empty()) {
      if (typename Item::Replace* r = items_.back().as_replace();
          r != nullptr && K::attr_eq(r->attr, attr) && K::can_join(r->value, value)) {
        K::join_right(r->value, std::move(value));
        return *this;
      }
    }
    items_.push_back(Item::insert(std::move(value), std::move(attr)));
    return *this;
  }
  // List deltas: any number of values, inserted 8 at a time.
  template <typename Kind = K>
  DeltaRopeBuilder& insert_many(std::span<const typename Kind::Element> values, Attr attr) {
    Value buf;
    for (const typename Kind::Element& v : values) {
      buf.push(v);
      if (buf.full()) insert(std::move(buf), attr);
    }
    if (!buf.empty()) insert(std::move(buf), attr);
    return *this;
  }

  // The finished rope; the builder is left empty.
  DeltaRope<K> build() { return DeltaRope<K>::from_items(std::exchange(items_, {})); }

 private:
  std::vector<Item> items_;
};

}  // namespace kelp

#endif  // KELP_DELTA_DELTA_ROPE_BUILDER_H_
