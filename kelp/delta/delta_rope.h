// DeltaRope: the engine's sequence delta, a run of DeltaItems kept as the
// leaves of a BTree whose summary is Len {data_len, delta_len}, so that
// positions are found in logarithmic time and long deltas can be edited in
// the middle. One design serves every delta kind (lists, text, rich text);
// the kind K plugs in its values and attributes (delta_item.h).
//
// Positions given to the rope are positions in its new sequence, in
// data_len units. The rope covers the old sequence explicitly up to its end;
// an implicit retain of the rest follows.
//
// Invariants: no stored item is empty; appends merge only with the last
// item (so a rope built by appends holds no two items the append rules
// would have merged, except where insert_values placed items).
//
// A rope is a plain value owned by whoever built it; it has no lock.
#ifndef KELP_DELTA_DELTA_ROPE_H_
#define KELP_DELTA_DELTA_ROPE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/btree/btree.h"
#include "kelp/common/debug.h"
#include "kelp/delta/delta_item.h"
#include "kelp/delta/list_delta.h"

namespace kelp {

template <DeltaKind K>
class DeltaIter;

template <DeltaKind K>
class DeltaRope {
 public:
  using Item = DeltaItem<K>;
  using Value = typename K::Value;
  using Attr = typename K::Attr;
  using Tree = BTree<DeltaRopeElem<K>>;

  DeltaRope() = default;
  DeltaRope(DeltaRope&&) noexcept = default;
  DeltaRope& operator=(DeltaRope&&) noexcept = default;
  DeltaRope(const DeltaRope&) = delete;
  DeltaRope& operator=(const DeltaRope&) = delete;

  // A copy sharing nothing mutable with this rope (values are copied).
  DeltaRope clone() const {
    DeltaRope r;
    r.tree_ = tree_.clone();
    return r;
  }
  // A rope holding `items` in order, placed without merging.
  static DeltaRope from_items(std::vector<Item> items) {
    DeltaRope r;
    r.tree_ = Tree::from_elements(std::move(items));
    return r;
  }
  // A list delta inserting `values`, in items of 8 values (the last fewer).
  // (A template, so that kinds without an element type never name one.)
  template <typename Kind = K>
  static DeltaRope from_values(std::vector<typename Kind::Element> values) {
    return from_items(chunk_values(std::move(values)));
  }

  // Length of what the delta yields when applied, counting only the part it
  // covers explicitly.
  uint64_t data_len() const { return static_cast<uint64_t>(tree_.root_cache().data_len); }
  // Length of the items themselves (data_len plus every deletion).
  uint64_t delta_len() const { return static_cast<uint64_t>(tree_.root_cache().delta_len); }
  bool is_empty() const { return tree_.is_empty(); }
  // The items in order.
  std::vector<Item> items() const {
    std::vector<Item> out;
    for (const Item& e : tree_.iter()) out.push_back(e);
    return out;
  }
  // A walk over the items (delta_iter.h); the rope must not change meanwhile.
  DeltaIter<K> iter() const;
  const Tree& tree() const { return tree_; }

  // ---- Appending. Each merges into the last item where the rules allow
  // and does nothing for an empty argument. ----

  // Extends a last Retain with equal attributes, else appends a Retain.
  DeltaRope& push_retain(uint64_t len, Attr attr) {
    if (len > 0) tree_.push(Item::retain(len, std::move(attr)));
    return *this;
  }
  // Appends `value` to a last Replace with equal attributes whose value can
  // take it, else appends Replace {value, attr, 0}.
  DeltaRope& push_insert(Value value, Attr attr) {
    if (K::value_len(value) > 0) tree_.push(Item::insert(std::move(value), std::move(attr)));
    return *this;
  }
  // Adds to the deletions of a last Replace (whatever its value and
  // attributes), else appends a pure deletion.
  DeltaRope& push_delete(uint64_t len) {
    if (len == 0) return *this;
    if (std::optional<LeafIndex> last = tree_.last_leaf()) {
      Item* e = tree_.get_elem_mut(*last);
      if (typename Item::Replace* r = e->as_replace()) {
        r->delete_ += len;
        tree_.recursive_update_cache(*last, true, Len{0, static_cast<int64_t>(len)});
        return *this;
      }
    }
    tree_.push(Item::deletion(len));
    return *this;
  }
  // A whole item: a Retain as push_retain; a Replace joins a last Replace
  // with equal attributes whose value can take it (adding the deletions);
  // an empty item is dropped.
  DeltaRope& push(Item item) {
    if (!item.is_empty()) tree_.push(std::move(item));
    return *this;
  }
  // Removes the trailing Retains whose attributes are empty.
  void chop() {
    while (std::optional<LeafIndex> last = tree_.last_leaf()) {
      const Item* e = tree_.get_elem(*last);
      if (!e->is_retain() || !K::attr_is_empty(e->attr())) return;
      tree_.remove_leaf(*last);
    }
  }

  // Inserts `items` at data position `pos`, letting the item at that place
  // take them where DeltaItem::try_insert allows. On an empty rope the items
  // are placed in order without merging.
  void insert_values(uint64_t pos, std::vector<Item> items) {
    if (items.empty()) return;
    if (tree_.is_empty()) {
      tree_ = Tree::from_elements(std::move(items));
      return;
    }
    tree_.insert_many_at_cursor(cursor_at(pos), std::move(items));
  }

  // ---- Combining (delta_rope_compose-inl.h). ----

  // Replaces this delta A by A followed by `other` (which is only read).
  void compose(const DeltaRope& other);
  // Composes a deletion of `len` units at data position `pos` into this delta.
  void delete_range(uint64_t pos, uint64_t len);
  // Replaces this delta A by A', the form of A that applies after the
  // concurrent `other`. When both insert at one place, `left_prior` puts A's
  // insert first.
  void transform(const DeltaRope& other, bool left_prior);
  // Where position `pos` of the old sequence lies after this delta. A
  // position exactly at an insert (or at the end of a retain) moves behind it
  // when `after_insert`; one inside a deleted range moves to its start.
  uint64_t transform_pos(uint64_t pos, bool after_insert) const;

  // Equal item sequences.
  friend bool operator==(const DeltaRope& a, const DeltaRope& b)
    requires std::equality_comparable<Item>
  {
    return a.items() == b.items();
  }

  // "DeltaRope [Retain { .. }, Replace { .. }]"
  std::string debug_string() const {
    std::string out = "DeltaRope [";
    bool first = true;
    for (const Item& e : tree_.iter()) {
      if (!first) out += ", ";
      first = false;
      out += e.debug_string();
    }
    return out + "]";
  }

 private:
  using Finder = LenFinder<DeltaRopeElem<K>, DeltaDataLen<K>>;

  // The cursor of data position `pos`; the rope must not be empty (a fatal
  // stop otherwise).
  BTreeCursor cursor_at(uint64_t pos) const {
    std::optional<BTreeQueryResult> r = tree_.template query<Finder>(pos).first;
    if (!r.has_value()) fatal("called `Option::unwrap()` on a `None` value");
    return r->cursor;
  }
  // One compose step: Replace {value, attr, del} at data position p < data_len.
  void compose_replace(uint64_t p, const Value& value, const Attr& attr, uint64_t del);

  Tree tree_;
};

}  // namespace kelp

#include "kelp/delta/delta_iter.h"
#include "kelp/delta/delta_rope_compose-inl.h"

#endif  // KELP_DELTA_DELTA_ROPE_H_
