#include "src/main/bump_allocator.h"

#include <sys/mman.h>

#include <atomic>

namespace ko {

namespace {

std::atomic<uint64_t> next_id{1};

}  // namespace

BumpAllocator::BumpAllocator(size_t bytes) : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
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

BumpAllocator::FreeLists& BumpAllocator::lists() {
  // Zero-initialized thread storage: usable before main and without a
  // constructor or destructor of its own.
  static thread_local constinit FreeLists tl;
  if (tl.owner != id_) tl = FreeLists{id_, {}};
  return tl;
}

void* BumpAllocator::allocate(size_t n) {
  if (base_ == nullptr || n > size_ - kAlign) return nullptr;
  size_t need = rounded(n);
  if (need <= kMaxReused) {
    void*& head = lists().heads[need / kAlign - 1];
    if (void* p = head) {
      head = *static_cast<void**>(p);
      return p;
    }
  }
  size_t at = used_.fetch_add(need, std::memory_order_relaxed);
  if (at > size_ - need) return nullptr;  // the offset stays past the end: full for good
  return base_ + at;
}

void BumpAllocator::release(void* p, size_t n) {
  size_t need = rounded(n);
  size_t at = static_cast<size_t>(static_cast<char*>(p) - base_);
  size_t end = at + need;
  if (used_.compare_exchange_strong(end, at, std::memory_order_relaxed)) return;
  if (need > kMaxReused) return;
  void*& head = lists().heads[need / kAlign - 1];
  *static_cast<void**>(p) = head;
  head = p;
}

}  // namespace ko
