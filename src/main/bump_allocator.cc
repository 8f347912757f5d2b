#include "src/main/bump_allocator.h"

#include <sys/mman.h>

namespace ko {

BumpAllocator::BumpAllocator(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: fine when refused
  base_ = static_cast<char*>(p);
  size_ = bytes;
}

BumpAllocator::~BumpAllocator() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

void* BumpAllocator::allocate(size_t n) {
  if (base_ == nullptr || n > size_ - kAlign) return nullptr;
  size_t need = rounded(n);
  size_t at = used_.fetch_add(need, std::memory_order_relaxed);
  if (at > size_ - need) return nullptr;  // the offset stays past the end: full for good
  return base_ + at;
}

void BumpAllocator::release(void* p, size_t n) {
  size_t at = static_cast<size_t>(static_cast<char*>(p) - base_);
  size_t end = at + rounded(n);
  used_.compare_exchange_strong(end, at, std::memory_order_relaxed);
}

}  // namespace ko
