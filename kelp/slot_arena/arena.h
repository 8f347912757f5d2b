// Arena: a slot store with generational handles.
//
// The B-tree keeps its nodes here and links them by `ArenaIndex` instead of
// pointers. A handle reads as absent once its value is removed, even after the
// slot has been filled again: each refill raises the slot's generation.
//
//   storage: [ Entry ... ]      grows only; slot numbers are positions
//   Entry:   generation (u32) | next_free (u32) | room for one value
//            next_free = kOccupied -> occupied with `generation`
//            otherwise             -> free; `generation` of the last occupant
//                                     and `next_free` = slot + 1 of the next
//                                     free entry (0 ends the list)
//   first_free: slot + 1 of the most recently freed entry, 0 when none
//
// The occupied mark lives in `next_free` rather than in a flag beside the
// value, so an entry costs 8 bytes more than its value (the B-tree keeps a
// million leaves in one arena). Storage therefore stops one entry short of
// 2^32, so that no free-list link equals the mark.
//
// Freed slots are reused last-in, first-out. Generations start at 1 and wrap
// from 4294967295 to 1, so 0 never names a live value.
#ifndef KELP_SLOT_ARENA_ARENA_H_
#define KELP_SLOT_ARENA_ARENA_H_

#include <cstdint>
#include <iterator>
#include <optional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"

namespace kelp {

// A handle on one value of an `Arena`. Plain copyable value.
struct ArenaIndex {
  uint32_t slot = 0;
  uint32_t generation = 0;  // never 0 for an issued handle

  bool operator==(const ArenaIndex&) const = default;

  // "Index { slot: 4, generation: Generation(2) }"
  std::string debug() const {
    return "Index { slot: " + std::to_string(slot) + ", generation: Generation(" +
           std::to_string(generation) + ") }";
  }
};

template <typename T>
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;

  // A deep copy with the same handles: slots, generations and free list.
  Arena clone() const {
    Arena out;
    out.storage_ = std::vector<Entry>(storage_);
    out.len_ = len_;
    out.first_free_ = first_free_;
    return out;
  }

  // Stores `value` and returns its handle. Reuses the slot freed last.
  ArenaIndex insert(T value) {
    if (len_ == UINT32_MAX) fatal("Cannot insert more than u32::MAX elements into Arena");
    ++len_;
    if (first_free_ != 0) {
      uint32_t slot = first_free_ - 1;
      if (slot >= storage_.size()) {
        fatal(
            "internal error: entered unreachable code: first_free pointed past the end of the arena's storage");
      }
      Entry& e = storage_[slot];
      if (e.occupied()) {
        fatal("internal error: entered unreachable code: first_free pointed to an occupied entry");
      }
      first_free_ = e.next_free;
      uint32_t gen = e.generation == UINT32_MAX ? 1 : e.generation + 1;
      e.generation = gen;
      e.fill(std::move(value));
      return ArenaIndex{slot, gen};
    }
    if (storage_.size() >= kOccupied) {
      fatal(
          "internal error: entered unreachable code: Arena storage exceeded what can be represented by a u32");
    }
    uint32_t slot = static_cast<uint32_t>(storage_.size());
    storage_.emplace_back(1, std::move(value));
    return ArenaIndex{slot, 1};
  }

  // Takes the value out if `index` is live; a stale handle changes nothing.
  std::optional<T> remove(ArenaIndex index) {
    if (index.slot >= storage_.size()) return std::nullopt;
    Entry& e = storage_[index.slot];
    if (!e.occupied() || e.generation != index.generation) return std::nullopt;
    std::optional<T> out(std::move(e.value));
    e.empty_out(first_free_);
    if (index.slot == UINT32_MAX) fatal("u32 overflowed calculating free pointer from u32");
    first_free_ = index.slot + 1;
    if (len_ == 0) fatal("internal error: entered unreachable code");
    --len_;
    return out;
  }

  // The value of a live handle, else nullptr. Valid until the next insert.
  const T* get(ArenaIndex index) const {
    if (index.slot >= storage_.size()) return nullptr;
    const Entry& e = storage_[index.slot];
    if (!e.occupied() || e.generation != index.generation) return nullptr;
    return &e.value;
  }
  T* get_mut(ArenaIndex index) { return const_cast<T*>(std::as_const(*this).get(index)); }

  // Exclusive access to two values at once; each side is nullptr when its
  // handle is stale. Two identical handles are a fatal error.
  std::pair<T*, T*> get2_mut(ArenaIndex a, ArenaIndex b) {
    if (a.slot == b.slot) {
      if (a.generation == b.generation) fatal("Arena::get2_mut is called with two identical indices");
      T* v = get_mut(a);
      if (v != nullptr) return {v, nullptr};
      return {nullptr, get_mut(b)};
    }
    uint32_t hi = a.slot > b.slot ? a.slot : b.slot;
    if (hi > storage_.size()) fatal("assertion failed: mid <= self.len()");
    return {get_mut(a), get_mut(b)};
  }

  uint32_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Makes room for `additional` values beyond what free entries can take.
  void reserve(uint32_t additional) {
    uint64_t free = storage_.size() > len_ ? storage_.size() - len_ : 0;
    if (additional > free) storage_.reserve(storage_.size() + (additional - free));
  }

  // Live values with their handles, in slot order.
  template <bool kConst>
  class Iter {
   public:
    using ArenaT = std::conditional_t<kConst, const Arena, Arena>;
    using ValueT = std::conditional_t<kConst, const T, T>;
    using value_type = std::pair<ArenaIndex, ValueT&>;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(ArenaT* arena, uint32_t slot, uint32_t remaining) : arena_(arena), slot_(slot), remaining_(remaining) {
      skip();
    }
    value_type operator*() const {
      auto& e = arena_->storage_[slot_];
      return {ArenaIndex{slot_, e.generation}, e.value};
    }
    Iter& operator++() {
      --remaining_;
      if (slot_ == UINT32_MAX) fatal("internal error: entered unreachable code: Overflowed u32 trying to iterate Arena");
      ++slot_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return remaining_ == o.remaining_; }

   private:
    void skip() {
      if (remaining_ == 0) return;
      while (slot_ < arena_->storage_.size() && !arena_->storage_[slot_].occupied()) ++slot_;
      if (slot_ >= arena_->storage_.size()) remaining_ = 0;
    }
    ArenaT* arena_ = nullptr;
    uint32_t slot_ = 0;
    uint32_t remaining_ = 0;  // values still to yield; 0 is the end
  };
  Iter<true> begin() const { return Iter<true>(this, 0, len_); }
  Iter<true> end() const { return Iter<true>(this, 0, 0); }
  Iter<false> begin() { return Iter<false>(this, 0, len_); }
  Iter<false> end() { return Iter<false>(this, 0, 0); }

  // Test hook: sets the generation recorded in a free slot, so that the wrap
  // from 4294967295 to 1 can be exercised without four billion reuses.
  void set_free_generation_for_testing(uint32_t slot, uint32_t generation) {
    if (slot < storage_.size() && !storage_[slot].occupied()) storage_[slot].generation = generation;
  }

 private:
  static constexpr uint32_t kOccupied = UINT32_MAX;

  // One slot: a value constructed in place while `next_free` is kOccupied.
  struct Entry {
    uint32_t generation;
    uint32_t next_free;  // kOccupied, or slot + 1 of the next free entry (0 ends the list)
    union {
      T value;
    };

    Entry(uint32_t gen, T&& v) : generation(gen), next_free(kOccupied) { new (&value) T(std::move(v)); }
    Entry(const Entry& o) : generation(o.generation), next_free(o.next_free) {
      if (o.occupied()) new (&value) T(o.value);
    }
    Entry(Entry&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
        : generation(o.generation), next_free(o.next_free) {
      if (o.occupied()) new (&value) T(std::move(o.value));
    }
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (occupied()) value.~T();
    }

    bool occupied() const { return next_free == kOccupied; }
    void fill(T&& v) {
      new (&value) T(std::move(v));
      next_free = kOccupied;
    }
    void empty_out(uint32_t next) {
      value.~T();
      next_free = next;
    }
  };

  std::vector<Entry> storage_;
  uint32_t len_ = 0;         // occupied entries
  uint32_t first_free_ = 0;  // slot + 1 of the free-list head; 0 when none
};

}  // namespace kelp

#endif  // KELP_SLOT_ARENA_ARENA_H_
