// The heap of the ko process. Part of the ko executable only (tests and
// benchmarks keep the standard allocator).
//
// Every command reads a whole project into memory once and exits: most of
// its allocations are small, short of the process itself, and freeing them
// one by one (and finally at exit) costs more than making them. Small
// allocations therefore come from one bump arena whose memory is never
// reused; larger ones, and everything once the arena is full, come from
// malloc as usual. On virtual machines the first touch of each fresh page
// costs more than the work done in it, so both the arena and the malloc
// heap grow in large steps that the kernel may back with huge pages.
//
// Sanitizer builds keep their own allocator untouched.
#include "src/heap.h"

#if !defined(__SANITIZE_ADDRESS__)

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kArenaBytes = size_t{32} << 20;  // then malloc takes over
constexpr size_t kSmall = 1024;                   // larger requests go to malloc
constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

char* arena_base() {
  static char* base = [] {
    void* p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return static_cast<char*>(nullptr);
    madvise(p, kArenaBytes, MADV_HUGEPAGE);
    return static_cast<char*>(p);
  }();
  return base;
}

std::atomic<size_t> arena_used{0};

size_t rounded(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

void* allocate(size_t n) {
  if (n <= kSmall) {
    if (char* base = arena_base()) {
      size_t need = rounded(n);
      size_t at = arena_used.fetch_add(need, std::memory_order_relaxed);
      if (at + need <= kArenaBytes) return base + at;
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

bool in_arena(const void* p) {
  char* base = arena_base();
  return base != nullptr && static_cast<const char*>(p) >= base &&
         static_cast<const char*>(p) < base + kArenaBytes;
}

// Arena memory lives as long as the process, except that the last block
// handed out is taken back when it is freed first (a temporary made and
// dropped at once, the common case), so fresh pages are not touched for it.
void release(void* p, size_t n) {
  if (p == nullptr) return;
  if (!in_arena(p)) {
    std::free(p);
    return;
  }
  size_t at = static_cast<size_t>(static_cast<char*>(p) - arena_base());
  size_t end = at + rounded(n);
  arena_used.compare_exchange_strong(end, at, std::memory_order_relaxed);
}

void release(void* p) {
  if (p != nullptr && !in_arena(p)) std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t n) noexcept { release(p, n); }
void operator delete[](void* p, size_t n) noexcept { release(p, n); }

namespace ko {

void prepare_heap() {
  constexpr size_t kStep = size_t{64} << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kStep));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kStep));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kStep / 2));
  // Grows the heap now (by the pad and more), so the whole step is advised.
  void* probe = std::malloc(kStep / 4);
  auto start = (reinterpret_cast<uintptr_t>(probe) + kHugePage - 1) & ~(kHugePage - 1);
  auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  if (probe != nullptr && top > start) {
    madvise(reinterpret_cast<void*>(start), top - start, MADV_HUGEPAGE);
  }
  std::free(probe);
}

}  // namespace ko

#else

namespace ko {

void prepare_heap() {}

}  // namespace ko

#endif
