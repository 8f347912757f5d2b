// The heap of the ko process. Part of the ko executable only (tests and
// benchmarks keep the standard allocator).
//
// Every command reads a whole project into memory once and exits: most of
// its allocations are small, short of the process itself, and freeing them
// one by one (and finally at exit) costs more than making them. Small
// allocations therefore come from one bump allocator (bump_allocator.h), which
// takes back only a block freed right after it was made; larger ones, and
// everything once the bump allocator is full, come from malloc as usual. On virtual
// machines the first touch of each fresh page costs more than the work done
// in it, so both the bump allocator and the malloc heap grow in large steps that the
// kernel may back with huge pages.
//
// Sanitizer builds keep their own allocator untouched: GCC says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#include "src/main/heap.h"

#include "src/main/bump_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define KO_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KO_ASAN_BUILD 1
#endif
#endif

#if !defined(KO_ASAN_BUILD)

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kBumpBytes = size_t{32} << 20;  // then malloc takes over
constexpr size_t kSmall = 1024;                  // larger requests go to malloc
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Made on first use (the first allocation may come before main) and never
// destroyed: its blocks live until the process ends.
ko::BumpAllocator& bump() {
  alignas(ko::BumpAllocator) static unsigned char storage[sizeof(ko::BumpAllocator)];
  static ko::BumpAllocator* a = new (storage) ko::BumpAllocator(kBumpBytes);
  return *a;
}

void* allocate(size_t n) {
  if (n <= kSmall) {
    if (void* p = bump().allocate(n)) return p;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void release(void* p, size_t n) {
  if (p == nullptr) return;
  if (bump().contains(p)) {
    bump().release(p, n);
  } else {
    std::free(p);
  }
}

void release(void* p) {
  if (p != nullptr && !bump().contains(p)) std::free(p);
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
