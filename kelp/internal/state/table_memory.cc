#include "kelp/internal/state/table_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace kelp {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t whole_pages(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_table_block(size_t bytes, size_t align) {
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t(align));
  // Map one huge page more than asked and trim both ends to a boundary.
  const size_t n = whole_pages(bytes);
  void* m = mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t at = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (at > start) munmap(m, at - start);
  if (const uintptr_t end = start + n + kHugePage; end > at + n)
    munmap(reinterpret_cast<void*>(at + n), end - (at + n));
  // Only advice: where huge pages are off the block is served as usual.
  (void)madvise(reinterpret_cast<void*>(at), n, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(at);
}

void release_table_block(void* p, size_t bytes, size_t align) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t(align));
    return;
  }
  munmap(p, whole_pages(bytes));
}

}  // namespace kelp
