// BumpAllocator: one reserved region handed out by bumping an offset, for a
// process whose small allocations mostly live until it exits (heap.cc).
// A freed block is taken back at once when it is the last one handed out;
// else, when small, it goes on a free list of its size kept by the freeing
// thread, and that thread's next request of the size reuses it. Every fresh
// page costs a fault, so reuse keeps the process small (a command that
// decodes thousands of updates frees most of what it makes for each).
// Safe for concurrent use.
#ifndef KO_MAIN_BUMP_ALLOCATOR_H_
#define KO_MAIN_BUMP_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ko {

class BumpAllocator {
 public:
  // Over `bytes` of address space reserved (not yet touched) from the
  // system, advised for huge pages; an allocator whose reservation failed
  // hands out nothing.
  explicit BumpAllocator(size_t bytes);
  ~BumpAllocator();
  BumpAllocator(const BumpAllocator&) = delete;
  BumpAllocator& operator=(const BumpAllocator&) = delete;

  static constexpr size_t kAlign = alignof(std::max_align_t);
  // Freed blocks of at most this many bytes are kept for reuse.
  static constexpr size_t kMaxReused = 1024;

  // `n` bytes aligned to kAlign, each call its own address (also for 0), or
  // nullptr once the region is used up.
  void* allocate(size_t n);
  // Gives the block of `n` bytes at `p` (the size it was allocated with)
  // back: to the region when nothing was handed out after it, else to this
  // thread's free list of its size when at most kMaxReused, else it stays
  // used. Requires contains(p).
  void release(void* p, size_t n);
  bool contains(const void* p) const {
    return base_ != nullptr && static_cast<const char*>(p) >= base_ &&
           static_cast<const char*>(p) < base_ + size_;
  }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  static size_t rounded(size_t n) { return ((n ? n : 1) + kAlign - 1) & ~(kAlign - 1); }

  static constexpr size_t kClasses = kMaxReused / kAlign;

  // The free lists of one thread, for the allocator whose id they carry:
  // each block's first bytes hold the next block of its list.
  struct FreeLists {
    uint64_t owner = 0;  // id_ of the allocator the lists belong to; 0: none
    void* heads[kClasses] = {};
  };
  FreeLists& lists();

  char* base_ = nullptr;
  size_t size_ = 0;
  uint64_t id_ = 0;  // never reused, so lists of an allocator gone are never taken for ours
  std::atomic<size_t> used_{0};
};

}  // namespace ko

#endif  // KO_MAIN_BUMP_ALLOCATOR_H_
