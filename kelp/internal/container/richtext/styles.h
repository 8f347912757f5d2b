// Styles: which style operations cover one stretch of text, per key
// (StyleValue: the key's operations in winning order, the last in force),
// and StyleMeta, the resolved view: per key the winning operation only.
//
// Keys are few per stretch, so both keep a small vector of entries rather
// than a hash table; lookups scan it.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_STYLES_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_STYLES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/richtext/style_op.h"

namespace kelp {

// The operations of one key, ordered by StyleOp::cmp, no two equal in that
// order. Never empty inside a Styles.
struct StyleValue {
  std::vector<StyleOpRef> set;

  // Adds `op`; false when an operation equal to it in the order is there.
  bool insert(const StyleOpRef& op);
  // Removes the operation equal to `op` in the order; false when absent.
  bool erase(const StyleOp& op);
  bool contains(const StyleOp& op) const;
  const StyleOpRef& winner() const { return set.back(); }
  bool empty() const { return set.empty(); }
  // Equal members by the order (the same operations).
  bool operator==(const StyleValue& o) const;
};

class Styles {
 public:
  using Entry = std::pair<InternalString, StyleValue>;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  const StyleValue* find(std::string_view key) const;
  bool contains_key(std::string_view key) const { return find(key) != nullptr; }
  // Adds `op` under its key.
  void add(const StyleOpRef& op);
  // Removes `op` from its key's set (the key too when its set empties);
  // returns whether the operation was there.
  bool remove(const StyleOp& op);
  // Keeps per key only the operations `other` also has under that key;
  // keys left empty are dropped.
  void intersect(const Styles& other);
  // The key is present and its winning value equals `value`.
  bool winning_value_equals(std::string_view key, const KelpValue& value) const;
  // Same keys with the same operations, in any order.
  bool operator==(const Styles& o) const;

 private:
  std::vector<Entry> entries_;
};

// The styles in force on a piece of text: per key its winning operation.
class StyleMeta {
 public:
  using Entry = std::pair<InternalString, StyleMetaItem>;

  static StyleMeta from_styles(const Styles& styles);

  bool empty() const { return map.empty(); }
  const StyleMetaItem* find(std::string_view key) const;
  void insert(InternalString key, StyleMetaItem item);
  // The styles as an attribute value: key to value, null values left out.
  KelpValueMap to_attributes() const;
  // Same keys with equal items, in any order.
  bool operator==(const StyleMeta& o) const;

  std::vector<Entry> map;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_STYLES_H_
