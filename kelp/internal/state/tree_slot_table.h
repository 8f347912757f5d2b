// TreeSlotTable: the slot number of each node id a tree state has met. One
// open-addressed array (linear probing, power-of-two capacity, at most 7/8
// full) of 16-byte entries, four to a cache line and no stored hash: in a
// large tree each lookup of a node by id is a random read, and a lookup
// here reads one line where a general map's 40-byte entries take one or
// two. Ids are never removed (a slot is kept for good).
#ifndef KELP_INTERNAL_STATE_TREE_SLOT_TABLE_H_
#define KELP_INTERNAL_STATE_TREE_SLOT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelp/common/flat_hash_map.h"
#include "kelp/common/id.h"
#include "kelp/internal/state/table_memory.h"

namespace kelp {

class TreeSlotTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t size() const { return size_; }

  // The slot stored under `id`, kNone without one.
  uint32_t find(TreeID id) const {
    if (entries_.empty()) return kNone;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == kNone) return kNone;
      if (e.counter == id.counter && e.peer == id.peer) return e.slot;
    }
  }

  // Asks for the line where the lookup of `id` starts.
  void prefetch(TreeID id) const {
    if (!entries_.empty()) __builtin_prefetch(&entries_[home(id)]);
  }

  // The slot stored under `id`, or `fresh` (not kNone) stored under it;
  // whether it was stored.
  std::pair<uint32_t, bool> find_or_insert(TreeID id, uint32_t fresh) {
    if ((size_ + 1) * 8 > entries_.size() * 7) grow(size_ + 1);
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      Entry& e = entries_[i];
      if (e.slot == kNone) {
        e = Entry{id.peer, id.counter, fresh};
        ++size_;
        return {fresh, true};
      }
      if (e.counter == id.counter && e.peer == id.peer) return {e.slot, false};
    }
  }

  // Room for `n` ids without growing.
  void reserve(size_t n) {
    if (n * 8 > entries_.size() * 7) grow(n);
  }

 private:
  struct Entry {
    PeerID peer = 0;
    Counter counter = 0;
    uint32_t slot = kNone;  // kNone: empty
  };
  static_assert(sizeof(Entry) == 16);

  size_t home(TreeID id) const { return flat_hash::tag<TreeIDHash>(id) & mask_; }

  void grow(size_t at_least) {
    size_t cap = entries_.empty() ? 16 : entries_.size();
    while (at_least * 8 > cap * 7) cap *= 2;
    std::vector<Entry, TableAllocator<Entry>> old = std::move(entries_);
    entries_.assign(cap, Entry{});
    mask_ = cap - 1;
    for (const Entry& e : old) {
      if (e.slot == kNone) continue;
      size_t i = home(TreeID{e.peer, e.counter});
      while (entries_[i].slot != kNone) i = (i + 1) & mask_;
      entries_[i] = e;
    }
  }

  std::vector<Entry, TableAllocator<Entry>> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TREE_SLOT_TABLE_H_
