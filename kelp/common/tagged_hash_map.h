// TaggedHashMap: FlatHashMap's open addressing (linear probing, power-of-two
// capacity, at most 7/8 full, erase by moving later entries back) with the
// probe tags kept apart from the entries:
//
//   tags     capacity x u64: 0 for an empty place, else the key's hash with
//            its top bit set
//   entries  capacity x {key, value}, raw storage: constructed only where
//            the tag is not 0
//
// A probe walks the dense tag array (eight to a cache line) and touches one
// entry, where FlatHashMap steps over whole entries; and growing zeroes the
// tags only. For tables of tens of thousands of large entries filled or
// looked up at random places, such as a state's element table.
// Pointers to values stay valid until the next insertion that grows the
// table or the next erase.
#ifndef KELP_COMMON_TAGGED_HASH_MAP_H_
#define KELP_COMMON_TAGGED_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kelp/common/flat_hash_map.h"

namespace kelp {

template <typename K, typename V, typename Hash>
class TaggedHashMap {
 public:
  TaggedHashMap() = default;
  TaggedHashMap(const TaggedHashMap& o) { copy_from(o); }
  TaggedHashMap& operator=(const TaggedHashMap& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  TaggedHashMap(TaggedHashMap&& o) noexcept { take(o); }
  TaggedHashMap& operator=(TaggedHashMap&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~TaggedHashMap() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under `key`, or nullptr.
  const V* find(const K& key) const { return const_cast<TaggedHashMap*>(this)->find(key); }
  V* find(const K& key) {
    if (tags_.empty()) return nullptr;
    uint64_t h = tag(key);
    // Most keys sit at their home place: its entry is asked for together
    // with the tags, not after them.
    __builtin_prefetch(entries_.raw(h & mask_));
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t t = tags_[i];
      if (t == 0) return nullptr;
      if (t == h && entries_[i].key == key) return &entries_[i].value;
    }
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts (key, value) unless the key is present; returns the stored value
  // and whether it was inserted.
  std::pair<V*, bool> try_emplace(const K& key, V value) {
    if ((size_ + 1) * 8 > tags_.size() * 7) grow(size_ + 1);
    uint64_t h = tag(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t t = tags_[i];
      if (t == 0) {
        tags_[i] = h;
        Entry* e = new (entries_.raw(i)) Entry{key, std::move(value)};
        ++size_;
        return {&e->value, true};
      }
      if (t == h && entries_[i].key == key) return {&entries_[i].value, false};
    }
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

  // Asks for the tags where `key`'s probe starts and the entry it meets
  // first: a loop that knows its keys ahead calls it some keys before each
  // lookup, so that the cache misses overlap instead of following one
  // another.
  void prefetch(const K& key) const {
    if (tags_.empty()) return;
    size_t i = tag(key) & mask_;
    __builtin_prefetch(&tags_[i]);
    __builtin_prefetch(entries_.raw(i));
  }

  // The second step for a loop that fills the table: asks for the entry
  // where `key` is found or would go, read off the tags (which an earlier
  // prefetch brought in); good until the next insertion or erase.
  void prefetch_place(const K& key) const {
    if (tags_.empty()) return;
    uint64_t h = tag(key);
    size_t i = h & mask_;
    while (tags_[i] != 0 && tags_[i] != h) i = (i + 1) & mask_;
    __builtin_prefetch(entries_.raw(i), 1);
  }

  // Removes `key`'s entry; whether there was one.
  bool erase(const K& key) {
    if (tags_.empty()) return false;
    uint64_t h = tag(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) return false;
      if (tags_[i] == h && entries_[i].key == key) break;
    }
    entries_[i].~Entry();
    // Each entry after the hole that may sit there (its home is not in the
    // run between the hole and it) moves back into it.
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      uint64_t t = tags_[j];
      if (t == 0) break;
      size_t home = t & mask_;
      if (flat_hash::stays_behind_hole(i, j, home)) continue;
      new (entries_.raw(i)) Entry(std::move(entries_[j]));
      entries_[j].~Entry();
      tags_[i] = t;
      i = j;
    }
    tags_[i] = 0;
    --size_;
    return true;
  }

  // Room for `n` entries without growing.
  void reserve(size_t n) {
    if (n * 8 > tags_.size() * 7) grow(n);
  }
  void clear() {
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] != 0) entries_[i].~Entry();
    }
    tags_.clear();
    entries_.reset();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in table order.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] != 0) f(entries_[i].key, entries_[i].value);
    }
  }

 private:
  struct Entry {
    K key;
    V value;
  };
  // Storage for one Entry, not constructed.
  struct alignas(Entry) Place {
    std::byte bytes[sizeof(Entry)];
  };
  struct Places {
    std::unique_ptr<Place[]> places;
    Entry& operator[](size_t i) const { return *std::launder(reinterpret_cast<Entry*>(&places[i])); }
    void* raw(size_t i) const { return &places[i]; }
    void reset() { places.reset(); }
  };

  static uint64_t tag(const K& key) { return flat_hash::tag<Hash>(key); }

  void grow(size_t at_least) {
    size_t cap = tags_.empty() ? 16 : tags_.size();
    while (at_least * 8 > cap * 7) cap *= 2;
    std::vector<uint64_t> old_tags = std::move(tags_);
    Places old = std::move(entries_);
    tags_.assign(cap, 0);
    entries_.places.reset(new Place[cap]);
    mask_ = cap - 1;
    for (size_t k = 0; k < old_tags.size(); ++k) {
      uint64_t t = old_tags[k];
      if (t == 0) continue;
      size_t i = t & mask_;
      while (tags_[i] != 0) i = (i + 1) & mask_;
      tags_[i] = t;
      new (entries_.raw(i)) Entry(std::move(old[k]));
      old[k].~Entry();
    }
  }

  void copy_from(const TaggedHashMap& o) {
    if (o.tags_.empty()) return;
    tags_ = o.tags_;
    entries_.places.reset(new Place[tags_.size()]);
    mask_ = o.mask_;
    for (size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] != 0) new (entries_.raw(i)) Entry(o.entries_[i]);
    }
    size_ = o.size_;
  }
  void take(TaggedHashMap& o) {
    tags_ = std::move(o.tags_);
    entries_ = std::move(o.entries_);
    mask_ = o.mask_;
    size_ = o.size_;
    o.tags_.clear();
    o.mask_ = 0;
    o.size_ = 0;
  }

  std::vector<uint64_t> tags_;
  Places entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_COMMON_TAGGED_HASH_MAP_H_
