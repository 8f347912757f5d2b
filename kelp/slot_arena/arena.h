// Arena: a slot store with generational handles.
//
// The B-tree keeps its nodes here and links them by `ArenaIndex` instead of
// pointers. A handle reads as absent once its value is removed, even after the
// slot has been filled again: each refill raises the slot's generation.
//
//   storage: chunks of entries; slot numbers are positions across them.
//            Chunk k holds 8 << k entries, up to a cap of at most 4096
//            entries and 64 KiB; every later chunk is that size. Storage
//            only grows; entries never move.
//   Entry:   generation (u32) | room for one value
//            generation != 0 -> occupied by a value of that generation
//            generation == 0 -> free; the room holds the generation of the
//                               last occupant and `next_free` = slot + 1 of
//                               the next free entry (0 ends the list)
//   first_free: slot + 1 of the most recently freed entry, 0 when none
//
// Chunks rather than one vector: a growing arena never copies its values and
// wastes at most one chunk, where a doubling vector can hold twice the room
// it uses (a tree of a million leaves lives in these arenas). Small arenas
// stay small because the first chunks are. Marking free entries by
// generation 0, which no handle carries, costs an entry only 4 bytes (plus
// alignment) beside its value, and a lookup one comparison.
//
// Freed slots are reused last-in, first-out. Generations start at 1 and wrap
// from 4294967295 to 1, so 0 never names a live value.
#ifndef KELP_SLOT_ARENA_ARENA_H_
#define KELP_SLOT_ARENA_ARENA_H_

#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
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
    return "Index { slot: " + std::to_string(slot) + ", generation: Generation(" + std::to_string(generation) + ") }";
  }
};

template <typename T>
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& o) noexcept { take(o); }
  Arena& operator=(Arena&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Arena() { release(); }

  // A deep copy with the same handles: slots, generations and free list.
  Arena clone() const {
    Arena out;
    for (uint32_t slot = 0; slot < size_; ++slot) {
      out.grow_to(slot + 1);
      new (&out.entry(slot)) Entry(entry(slot));
      out.size_ = slot + 1;
    }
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
      if (slot >= size_) {
        fatal("internal error: entered unreachable code: first_free pointed past the end of the arena's storage");
      }
      Entry& e = entry(slot);
      if (e.occupied()) {
        fatal("internal error: entered unreachable code: first_free pointed to an occupied entry");
      }
      first_free_ = e.free.next_free;
      uint32_t gen = e.free.generation == UINT32_MAX ? 1 : e.free.generation + 1;
      e.fill(gen, std::move(value));
      return ArenaIndex{slot, gen};
    }
    if (size_ == UINT32_MAX) {
      fatal("internal error: entered unreachable code: Arena storage exceeded what can be represented by a u32");
    }
    uint32_t slot = size_;
    grow_to(slot + 1);
    new (&entry(slot)) Entry(1, std::move(value));
    ++size_;
    return ArenaIndex{slot, 1};
  }

  // Takes the value out if `index` is live; a stale handle changes nothing.
  std::optional<T> remove(ArenaIndex index) {
    if (index.slot >= size_) return std::nullopt;
    Entry& e = entry(index.slot);
    if (e.generation != index.generation || index.generation == 0) return std::nullopt;
    std::optional<T> out(std::move(e.value));
    e.empty_out(first_free_);
    if (index.slot == UINT32_MAX) fatal("u32 overflowed calculating free pointer from u32");
    first_free_ = index.slot + 1;
    if (len_ == 0) fatal("internal error: entered unreachable code");
    --len_;
    return out;
  }

  // The value of a live handle, else nullptr. Valid until that value is
  // removed (entries never move).
  // Inlined: every step through a tree's nodes comes here.
  [[gnu::always_inline]] const T* get(ArenaIndex index) const {
    if (index.slot >= size_) return nullptr;
    const Entry& e = entry(index.slot);
    if (e.generation != index.generation || index.generation == 0) return nullptr;
    return &e.value;
  }
  [[gnu::always_inline]] T* get_mut(ArenaIndex index) { return const_cast<T*>(std::as_const(*this).get(index)); }

  // The value of a handle its holder stored itself and keeps live (a tree's
  // links to its own nodes), for hot lookups: get's generation test reads
  // the entry even when the caller needs none of the value. The slot is
  // always checked; the generation only in builds without NDEBUG, where a
  // stale handle is a fatal error. Valid like get's result.
  const T& get_live(ArenaIndex index) const {
    if (index.slot >= size_) [[unlikely]]
      live_fatal(index);
#ifndef NDEBUG
    if (entry(index.slot).generation != index.generation || index.generation == 0) [[unlikely]]
      live_fatal(index);
#endif
    return entry(index.slot).value;
  }
  T& get_live_mut(ArenaIndex index) { return const_cast<T&>(std::as_const(*this).get_live(index)); }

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
    if (hi > size_) fatal("assertion failed: mid <= self.len()");
    return {get_mut(a), get_mut(b)};
  }

  // Starts loading the value of `index` into the cache, so that a walk can
  // ask for values it will read soon without waiting; changes nothing.
  void prefetch(ArenaIndex index) const {
    if (index.slot >= size_) return;
    prefetch_value(&entry(index.slot).value);
  }
  // The same for a value by its address (from get or get_live).
  static void prefetch_value(const T* value) {
    const char* p = reinterpret_cast<const char*>(value);
    for (size_t at = 0; at < sizeof(T); at += 64) prefetch_line(p + at);
    if (sizeof(T) % 64 != 0) prefetch_line(p + sizeof(T) - 1);
  }

  uint32_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Makes room for `additional` values beyond what free entries can take.
  void reserve(uint32_t additional) {
    uint64_t free = size_ - len_;
    if (additional > free) grow_to(size_ + (additional - free));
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
      auto& e = arena_->entry(slot_);
      return {ArenaIndex{slot_, e.generation}, e.value};
    }
    Iter& operator++() {
      --remaining_;
      if (slot_ == UINT32_MAX)
        fatal("internal error: entered unreachable code: Overflowed u32 trying to iterate Arena");
      ++slot_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return remaining_ == o.remaining_; }

   private:
    void skip() {
      if (remaining_ == 0) return;
      while (slot_ < arena_->size_ && !arena_->entry(slot_).occupied()) ++slot_;
      if (slot_ >= arena_->size_) remaining_ = 0;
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
    if (slot < size_ && !entry(slot).occupied()) entry(slot).free.generation = generation;
  }

 private:
  // g++ drops a __builtin_prefetch whose address is loaded behind a branch
  // (the slot test of prefetch) without a trace, so the instruction is
  // written out where it can be.
  static void prefetch_line(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*p));
#else
    asm volatile("" : "+r"(p));  // an address the optimizer cannot see through
    __builtin_prefetch(p);
#endif
  }

  [[noreturn, gnu::noinline, gnu::cold]] static void live_fatal(ArenaIndex index) {
    fatal("Arena::get_live of a handle that names no value: " + index.debug());
  }

  // A free entry's record: what the generation and the free list need.
  struct FreeLink {
    uint32_t generation;  // of the value the slot held last
    uint32_t next_free;   // slot + 1 of the next free entry; 0 ends the list
  };

  // One slot: a value constructed in place while `generation` is not 0.
  struct Entry {
    uint32_t generation;  // of the value held; 0 while free
    union {
      T value;
      FreeLink free;
    };

    Entry(uint32_t gen, T&& v) : generation(gen) { new (&value) T(std::move(v)); }
    Entry(const Entry& o) : generation(o.generation) {
      if (o.occupied()) {
        new (&value) T(o.value);
      } else {
        new (&free) FreeLink(o.free);
      }
    }
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (occupied()) value.~T();
    }

    bool occupied() const { return generation != 0; }
    void fill(uint32_t gen, T&& v) {
      new (&value) T(std::move(v));
      generation = gen;
    }
    void empty_out(uint32_t next) {
      uint32_t last = generation;
      value.~T();
      new (&free) FreeLink{last, next};
      generation = 0;
    }
  };

  static constexpr uint32_t kFirstChunkBits = 3;  // the first chunk holds 8 entries
  // Chunks grow to 4096 entries or 64 KiB, whichever is smaller.
  static constexpr uint32_t kLastChunkBits = [] {
    uint32_t bits = kFirstChunkBits;
    while (bits < 12 && (sizeof(Entry) << (bits + 1)) <= 65536) ++bits;
    return bits;
  }();
  static constexpr uint32_t kGrowingChunks = kLastChunkBits - kFirstChunkBits + 1;
  static constexpr uint32_t kGrowingSlots = (1u << (kLastChunkBits + 1)) - (1u << kFirstChunkBits);

  static uint32_t chunk_size(size_t k) {
    return k < kGrowingChunks ? 1u << (kFirstChunkBits + k) : 1u << kLastChunkBits;
  }
  // The chunk and the position inside it of `slot`.
  static std::pair<uint32_t, uint32_t> locate(uint32_t slot) {
    if (slot < kGrowingSlots) {
      uint32_t shifted = slot + (1u << kFirstChunkBits);
      uint32_t k = static_cast<uint32_t>(std::bit_width(shifted)) - kFirstChunkBits - 1;
      return {k, shifted - (1u << (kFirstChunkBits + k))};
    }
    uint32_t rest = slot - kGrowingSlots;
    return {kGrowingChunks + (rest >> kLastChunkBits), rest & ((1u << kLastChunkBits) - 1)};
  }
  Entry& entry(uint32_t slot) {
    auto [k, i] = locate(slot);
    return chunks_[k][i];
  }
  const Entry& entry(uint32_t slot) const {
    auto [k, i] = locate(slot);
    return chunks_[k][i];
  }
  // Allocates chunks until `slots` entries fit.
  void grow_to(uint64_t slots) {
    while (capacity_ < slots) {
      uint32_t n = chunk_size(chunks_.size());
      chunks_.push_back(std::allocator<Entry>().allocate(n));
      capacity_ += n;
    }
  }
  void release() {
    for (uint32_t slot = 0; slot < size_; ++slot) entry(slot).~Entry();
    for (size_t k = 0; k < chunks_.size(); ++k) std::allocator<Entry>().deallocate(chunks_[k], chunk_size(k));
    chunks_.clear();
    capacity_ = size_ = len_ = first_free_ = 0;
  }
  void take(Arena& o) {
    chunks_ = std::move(o.chunks_);
    o.chunks_.clear();
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    len_ = std::exchange(o.len_, 0);
    first_free_ = std::exchange(o.first_free_, 0);
  }

  std::vector<Entry*> chunks_;  // raw storage; entries [0, size_) are constructed
  uint64_t capacity_ = 0;       // entries the chunks can hold
  uint32_t size_ = 0;           // entries constructed (the slots ever used)
  uint32_t len_ = 0;            // occupied entries
  uint32_t first_free_ = 0;     // slot + 1 of the free-list head; 0 when none
};

}  // namespace kelp

#endif  // KELP_SLOT_ARENA_ARENA_H_
