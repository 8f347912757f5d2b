// FlatHashMap: a hash map that keeps its entries inline in one array (open
// addressing, linear probing, power-of-two capacity, at most 7/8 full). A
// lookup touches one or two cache lines instead of chasing a node per
// entry, which is what registries and indexes of tens of thousands of keys
// need.
//
// An erase moves the entries after it back into the hole (no tombstones),
// so lookups stay as short as if the erased key had never been there.
// Pointers to values stay valid until the next insertion that grows the
// table or the next erase.
#ifndef KELP_COMMON_FLAT_HASH_MAP_H_
#define KELP_COMMON_FLAT_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelp {

namespace flat_hash {

// The full hash with its top bit set, so no stored hash is 0. The table
// index takes the low bits; the hash must mix all its input into them.
template <typename Hash, typename K>
uint64_t tag(const K& key) {
  uint64_t h = static_cast<uint64_t>(Hash{}(key));
  h ^= h >> 29;  // the engine's multiplicative hashes are weakest low down
  return h | (uint64_t{1} << 63);
}

// Whether the entry at place j, whose home place is `home`, stays where it
// is when place i before it (in probe order) empties: it does when its home
// lies in the run between the hole and it.
inline bool stays_behind_hole(size_t i, size_t j, size_t home) {
  return i <= j ? (i < home && home <= j) : (i < home || home <= j);
}

}  // namespace flat_hash

template <typename K, typename V, typename Hash>
class FlatHashMap {
 public:
  FlatHashMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under `key`, or nullptr.
  const V* find(const K& key) const { return const_cast<FlatHashMap*>(this)->find(key); }
  V* find(const K& key) {
    if (slots_.empty()) return nullptr;
    uint64_t h = tag(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && s.entry->first == key) return &s.entry->second;
    }
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts (key, value) unless the key is present; returns the stored value
  // and whether it was inserted.
  std::pair<V*, bool> try_emplace(const K& key, V value) {
    if ((size_ + 1) * 8 > slots_.size() * 7) grow(size_ + 1);
    uint64_t h = tag(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) {
        s.hash = h;
        s.entry.emplace(key, std::move(value));
        ++size_;
        return {&s.entry->second, true};
      }
      if (s.hash == h && s.entry->first == key) return {&s.entry->second, false};
    }
  }

  // Asks for the memory where `key` is looked up first: a loop that knows
  // its keys ahead calls it some keys before each lookup or insertion, so
  // that the table's cache misses overlap instead of following one another.
  void prefetch(const K& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[tag(key) & mask_]);
  }

  // Stores (key, value), replacing the value of a key present; returns the
  // stored value.
  V& insert_or_assign(const K& key, V value) {
    // Looked up first: try_emplace takes the value even when it keeps the
    // old one.
    if (V* v = find(key)) {
      *v = std::move(value);
      return *v;
    }
    return *try_emplace(key, std::move(value)).first;
  }

  // Removes `key`'s entry; whether there was one.
  bool erase(const K& key) {
    if (slots_.empty()) return false;
    uint64_t h = tag(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].hash == 0) return false;
      if (slots_[i].hash == h && slots_[i].entry->first == key) break;
    }
    // Each entry after the hole that may sit there (its home is not in the
    // run between the hole and it) moves back into it.
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& next = slots_[j];
      if (next.hash == 0) break;
      size_t home = next.hash & mask_;
      if (flat_hash::stays_behind_hole(i, j, home)) continue;
      slots_[i] = std::move(next);
      i = j;
    }
    slots_[i].hash = 0;
    slots_[i].entry.reset();
    --size_;
    return true;
  }

  // Room for `n` entries without growing.
  void reserve(size_t n) {
    if (n * 8 > slots_.size() * 7) grow(n);
  }
  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in table order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.hash != 0) f(s.entry->first, s.entry->second);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    std::optional<std::pair<K, V>> entry;
  };

  static uint64_t tag(const K& key) { return flat_hash::tag<Hash>(key); }

  void grow(size_t at_least) {
    size_t cap = slots_.empty() ? 16 : slots_.size();
    while (at_least * 8 > cap * 7) cap *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(cap);
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].hash != 0) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_COMMON_FLAT_HASH_MAP_H_
