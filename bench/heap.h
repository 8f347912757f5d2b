// What the benchmarks read of the heap: the bytes malloc holds in use now
// (small blocks and mapped ones), to measure what a structure costs.
#ifndef KO_BENCH_HEAP_H_
#define KO_BENCH_HEAP_H_

#include <malloc.h>

#include <cstddef>

namespace bench {

inline size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

inline double mb(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace bench

#endif  // KO_BENCH_HEAP_H_
