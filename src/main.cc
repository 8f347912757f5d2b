// Process entry of ko; everything else lives in the ko_app library.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "src/cli/entry.h"

namespace {

// Every command reads a whole project into memory once, and on virtual
// machines the first touch of each fresh page costs more than the work done
// in it. The heap therefore grows in large steps that the kernel may back
// with huge pages, and large buffers come from it too. (Sanitizer builds
// bring their own allocator.)
void grow_heap_in_large_steps() {
#if !defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStep = size_t{64} << 20;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kStep));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kStep));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kStep / 2));
  // Grows the heap now (by the pad and more), so the whole step is advised.
  void* probe = std::malloc(kStep / 4);
  auto start = (reinterpret_cast<uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  if (probe != nullptr && top > start) {
    madvise(reinterpret_cast<void*>(start), top - start, MADV_HUGEPAGE);
  }
  std::free(probe);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  grow_heap_in_large_steps();
  ko::ko_main(argc, argv);
  return 0;
}
