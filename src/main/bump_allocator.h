// BumpAllocator: one reserved region handed out by bumping an offset, for a
// process whose small allocations mostly live until it exits (heap.cc).
// Freeing gives memory back only when it is the last block handed out.
// Safe for concurrent use.
#ifndef KO_MAIN_BUMP_ALLOCATOR_H_
#define KO_MAIN_BUMP_ALLOCATOR_H_

#include <atomic>
#include <cstddef>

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

  // `n` bytes aligned to kAlign, each call its own address (also for 0), or
  // nullptr once the region is used up.
  void* allocate(size_t n);
  // Gives the block of `n` bytes at `p` back when nothing was handed out
  // after it; otherwise it stays used. Requires contains(p).
  void release(void* p, size_t n);
  bool contains(const void* p) const {
    return base_ != nullptr && static_cast<const char*>(p) >= base_ &&
           static_cast<const char*>(p) < base_ + size_;
  }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  static size_t rounded(size_t n) { return ((n ? n : 1) + kAlign - 1) & ~(kAlign - 1); }

  char* base_ = nullptr;
  size_t size_ = 0;
  std::atomic<size_t> used_{0};
};

}  // namespace ko

#endif  // KO_MAIN_BUMP_ALLOCATOR_H_
