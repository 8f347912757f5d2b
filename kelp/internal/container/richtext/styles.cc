/*
 * Keeps the style operations of each key sorted and resolves them to one winner per key.
 * StyleValue finds an operation's place by binary search under StyleOp::cmp, so its vector must
 * stay in that order at all times. Styles adds and removes operations through it and drops a key
 * once its last operation is gone. StyleMeta::from_styles then takes the last operation of each
 * key, and to_attributes turns those into plain values.
 */
#include "kelp/internal/container/richtext/styles.h"

#include <algorithm>

namespace kelp {

namespace {

bool style_less(const StyleOpRef& a, const StyleOp& b) { return StyleOp::cmp(*a, b) < 0; }

}  // namespace

bool StyleValue::insert(const StyleOpRef& op) {
  // The search gives the first operation not below `op`, so one comparison settles whether it is a
  // duplicate, and inserting there keeps the order. With operations ranked 2 and 5, a 3 goes in at
  // index 1, while a second 5 is found at index 1 and refused.
  auto it = std::lower_bound(set.begin(), set.end(), *op, style_less);
  if (it != set.end() && StyleOp::cmp(**it, *op) == 0) return false;
  set.insert(it, op);
  return true;
}

bool StyleValue::erase(const StyleOp& op) {
  auto it = std::lower_bound(set.begin(), set.end(), op, style_less);
  if (it == set.end() || StyleOp::cmp(**it, op) != 0) return false;
  set.erase(it);
  return true;
}

bool StyleValue::contains(const StyleOp& op) const {
  auto it = std::lower_bound(set.begin(), set.end(), op, style_less);
  return it != set.end() && StyleOp::cmp(**it, op) == 0;
}

bool StyleValue::operator==(const StyleValue& o) const {
  if (set.size() != o.set.size()) return false;
  for (size_t i = 0; i < set.size(); ++i) {
    if (StyleOp::cmp(*set[i], *o.set[i]) != 0) return false;
  }
  return true;
}

const StyleValue* Styles::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

void Styles::add(const StyleOpRef& op) {
  for (Entry& e : entries_) {
    if (e.first == op->key) {
      e.second.insert(op);
      return;
    }
  }
  entries_.push_back(Entry{op->key, StyleValue{{op}}});
}

bool Styles::remove(const StyleOp& op) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].first == op.key)) continue;
    bool hit = entries_[i].second.erase(op);
    // winner() reads the last element, so an emptied entry must not stay behind. Erasing shifts
    // the later entries, which does no harm because the loop is left at once.
    if (entries_[i].second.empty()) entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
    return hit;
  }
  return false;
}

void Styles::intersect(const Styles& other) {
  std::vector<Entry> kept;
  for (Entry& e : entries_) {
    const StyleValue* theirs = other.find(e.first.as_str());
    if (theirs == nullptr) continue;
    StyleValue both;
    for (const StyleOpRef& op : e.second.set) {
      // Appending is enough to keep the order, since the operations are read from a set that is
      // already sorted.
      if (theirs->contains(*op)) both.set.push_back(op);
    }
    // The key can be moved out because the old entries are replaced as a whole after the loop.
    if (!both.empty()) kept.push_back(Entry{std::move(e.first), std::move(both)});
  }
  entries_ = std::move(kept);
}

bool Styles::winning_value_equals(std::string_view key, const KelpValue& value) const {
  const StyleValue* v = find(key);
  return v != nullptr && !v->empty() && v->winner()->value == value;
}

bool Styles::operator==(const Styles& o) const {
  // Keys are unique on both sides, so with equal counts a lookup in one direction proves that the
  // key sets match.
  if (entries_.size() != o.entries_.size()) return false;
  for (const Entry& e : entries_) {
    const StyleValue* theirs = o.find(e.first.as_str());
    if (theirs == nullptr || !(*theirs == e.second)) return false;
  }
  return true;
}

StyleMeta StyleMeta::from_styles(const Styles& styles) {
  StyleMeta m;
  m.map.reserve(styles.size());
  for (const Styles::Entry& e : styles.entries()) {
    if (e.second.empty()) continue;
    const StyleOp& w = *e.second.winner();
    m.map.push_back(Entry{e.first, StyleMetaItem{w.lamport, w.peer, w.value}});
  }
  return m;
}

const StyleMetaItem* StyleMeta::find(std::string_view key) const {
  for (const Entry& e : map) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

void StyleMeta::insert(InternalString key, StyleMetaItem item) {
  for (Entry& e : map) {
    if (e.first == key) {
      e.second = std::move(item);
      return;
    }
  }
  map.push_back(Entry{std::move(key), std::move(item)});
}

KelpValueMap StyleMeta::to_attributes() const {
  KelpValueMap out;
  for (const Entry& e : map) {
    // A null winner hides the older operations of its key: after red and then null, the key is
    // left out instead of falling back to red.
    if (!e.second.value.is_null()) out.insert_or_assign(e.first.to_string(), e.second.value);
  }
  return out;
}

bool StyleMeta::operator==(const StyleMeta& o) const {
  if (map.size() != o.map.size()) return false;
  for (const Entry& e : map) {
    const StyleMetaItem* theirs = o.find(e.first.as_str());
    if (theirs == nullptr || !(*theirs == e.second)) return false;
  }
  return true;
}

}  // namespace kelp
