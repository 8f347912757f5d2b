// DeltaRope compose, delete_range, transform and transform_pos. Include
// kelp/delta/delta_rope.h.
//
// Compose edits A in place while it walks B with a position p in A's new
// sequence: B's retains without attributes only move p, attributes and
// deletions touch only the leaves of their range, and a deletion inside one
// leaf is one in-place leaf update. The part of B beyond A's explicit range
// is appended.
#ifndef KELP_DELTA_DELTA_ROPE_COMPOSE_INL_H_
#define KELP_DELTA_DELTA_ROPE_COMPOSE_INL_H_

namespace kelp {

template <DeltaKind K>
void DeltaRope<K>::compose(const DeltaRope& other) {
  if (is_empty()) {
    tree_ = other.tree_.clone();
    return;
  }
  uint64_t p = 0;
  bool appending = false;
  for (const Item& b : other.tree_.iter()) {
    uint64_t dl = data_len();
    if (appending || p >= dl) {
      appending = true;
      if (p > dl) push_retain(p - dl, Attr{});
      push(b);
      continue;
    }
    if (const typename Item::Retain* r = b.as_retain()) {
      uint64_t n = r->len;
      if (dl < p + n) push_retain(p + n - dl, Attr{});
      if (!K::attr_is_empty(r->attr) && n > 0) {
        BTreeCursor from = cursor_at(p);
        BTreeCursor to = cursor_at(p + n);
        tree_.update_between_cursors(from, to, [&](Item& e) -> std::optional<Len> {
          K::compose_attr(e.attr(), r->attr);
          return std::nullopt;
        });
      }
      p += n;
      continue;
    }
    const typename Item::Replace& rep = *b.as_replace();
    compose_replace(p, rep.value, rep.attr, rep.delete_);
    p += K::value_len(rep.value);
  }
}

template <DeltaKind K>
void DeltaRope<K>::compose_replace(uint64_t p, const Value& value, const Attr& attr, uint64_t del) {
  uint64_t dl = data_len();
  uint64_t left_del_len = del;
  if (del > 0 && p != dl) {
    uint64_t end = std::min(dl, p + del);
    BTreeCursor from = cursor_at(p);
    BTreeCursor to = cursor_at(end);
    if (from.leaf == to.leaf) {
      tree_.update_leaf(from.leaf, [&](Item& e) {
        if (e.is_retain()) return e.replace_range(from.offset, to.offset, value, attr, del);
        // The inserted units in range are cancelled; the rest of `del` falls
        // on old units, which this item then deletes too.
        typename Item::Replace& r = *e.as_replace();
        uint64_t vlen = K::value_len(r.value);
        uint64_t s = std::min<uint64_t>(from.offset, vlen);
        uint64_t t = std::min<uint64_t>(to.offset, vlen);
        if (del >= t - s) r.delete_ += del - (t - s);
        return e.replace_range(s, t, value, attr, 0);
      });
      return;
    }
    tree_.update_between_cursors(from, to, [&](Item& e) -> std::optional<Len> {
      if (left_del_len == 0) return std::nullopt;
      Len before = DeltaRopeElem<K>::leaf_cache(e);
      if (typename Item::Retain* r = e.as_retain()) {
        // Old units A kept are now deleted.
        if (r->len > left_del_len) fatal("assertion failed: *len <= *left_del_len");
        left_del_len -= r->len;
        e = Item::deletion(r->len);
      } else {
        // Units A inserted are gone; old units A deleted stay deleted.
        typename Item::Replace& x = *e.as_replace();
        uint64_t vlen = K::value_len(x.value);
        if (vlen > left_del_len) fatal("internal error: entered unreachable code");
        left_del_len -= vlen;
        x.value = K::empty_value();
        x.attr = Attr{};
      }
      Len after = DeltaRopeElem<K>::leaf_cache(e);
      return Len{after.data_len - before.data_len, after.delta_len - before.delta_len};
    });
  }
  // What is inserted here, and the part of `del` beyond A's end.
  bool has_value = K::value_len(value) > 0;
  if (has_value || left_del_len > 0) {
    std::vector<Item> items;
    items.push_back(Item::replace(has_value ? value : K::empty_value(), has_value ? attr : Attr{}, left_del_len));
    insert_values(p, std::move(items));
  }
}

template <DeltaKind K>
void DeltaRope<K>::delete_range(uint64_t pos, uint64_t len) {
  if (data_len() < pos) push_retain(pos - data_len(), Attr{});
  compose_replace(pos, K::empty_value(), Attr{}, len);
}

template <DeltaKind K>
void DeltaRope<K>::transform(const DeltaRope& other, bool left_prior) {
  DeltaRope out;
  DeltaIter<K> a(*this);
  DeltaIter<K> b(other);
  constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
  auto length = [&](const Item* e) -> uint64_t {
    if (e == nullptr) return kUnbounded;
    if (const typename Item::Retain* r = e->as_retain()) return r->len;
    return e->as_replace()->delete_;
  };
  for (;;) {
    const Item* x = a.peek();
    const Item* y = b.peek();
    if (x == nullptr && y == nullptr) break;
    if (a.peek_is_insert() && (left_prior || !b.peek_is_insert())) {
      uint64_t n = x->insert_len();
      out.push_insert(x->as_replace()->value, x->as_replace()->attr);
      if (a.skip(n).has_value()) fatal("called `Result::unwrap()` on an `Err` value");
      continue;
    }
    if (b.peek_is_insert()) {
      // A' steps over what B inserted.
      uint64_t n = y->insert_len();
      out.push_retain(n, Attr{});
      if (b.skip(n).has_value()) fatal("called `Result::unwrap()` on an `Err` value");
      continue;
    }
    uint64_t n = std::min(length(x), length(y));
    if (n == 0) fatal("called `Result::unwrap()` on an `Err` value");
    bool b_deletes = y != nullptr && y->is_delete();
    bool a_deletes = x != nullptr && x->is_delete();
    std::optional<Attr> a_attr;
    if (x != nullptr && x->is_retain()) a_attr = x->attr();
    (void)a.skip(n);
    (void)b.skip(n);
    if (b_deletes) continue;  // B removed these old units; what A did to them is dropped
    if (a_deletes) {
      out.push_delete(n);
    } else if (a_attr.has_value()) {
      out.push_retain(n, std::move(*a_attr));
    } else {
      out.push_retain(n, Attr{});
    }
  }
  out.chop();
  *this = std::move(out);
}

template <DeltaKind K>
uint64_t DeltaRope<K>::transform_pos(uint64_t pos, bool after_insert) const {
  uint64_t cur = 0;
  for (const Item& e : tree_.iter()) {
    if (const typename Item::Retain* r = e.as_retain()) {
      cur += r->len;
      if (pos < cur || (pos == cur && !after_insert)) return pos;
      continue;
    }
    const typename Item::Replace& x = *e.as_replace();
    uint64_t vlen = K::value_len(x.value);
    if (vlen > 0) {
      if (pos == cur && !after_insert) return pos;
      pos += vlen;
      cur += vlen;
    }
    if (x.delete_ > 0) {
      pos = pos < x.delete_ ? 0 : pos - x.delete_;
      if (pos < cur) return cur;
    }
  }
  return pos;
}

}  // namespace kelp

#endif  // KELP_DELTA_DELTA_ROPE_COMPOSE_INL_H_
