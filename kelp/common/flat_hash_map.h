// FlatHashMap: an insert-only hash map that keeps its entries inline in one
// array (open addressing, linear probing, power-of-two capacity, at most 7/8
// full). A lookup touches one or two cache lines instead of chasing a node
// per entry, which is what registries of tens of thousands of keys need.
//
// Entries are never removed one by one; clear() drops them all. Pointers to
// values stay valid until the next insertion that grows the table.
#ifndef KELP_COMMON_FLAT_HASH_MAP_H_
#define KELP_COMMON_FLAT_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelp {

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

  // The full hash with its top bit set, so no stored hash is 0. The table
  // index takes the low bits; the hash must mix all its input into them.
  static uint64_t tag(const K& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 29;  // the engine's multiplicative hashes are weakest low down
    return h | (uint64_t{1} << 63);
  }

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
