// Memory for the large tables a tree state reads at random. A block of
// 2 MiB or more is mapped on its own, on 2 MiB boundaries, and offered to
// the kernel for huge pages: a lookup into tables of tens of megabytes then
// pays its cache miss without the page walk's misses on top. A smaller
// block comes from the general allocator.
#ifndef KELP_INTERNAL_STATE_TABLE_MEMORY_H_
#define KELP_INTERNAL_STATE_TABLE_MEMORY_H_

#include <cstddef>

namespace kelp {

// `bytes` aligned to `align` (at most 4096); std::bad_alloc when there is
// no memory.
void* allocate_table_block(size_t bytes, size_t align);
// Gives back a block allocate_table_block gave for the same `bytes` and
// `align`.
void release_table_block(void* p, size_t bytes, size_t align) noexcept;

// A std::vector allocator over those blocks.
template <typename T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() noexcept = default;
  template <typename U>
  TableAllocator(const TableAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) { return static_cast<T*>(allocate_table_block(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { release_table_block(p, n * sizeof(T), alignof(T)); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TABLE_MEMORY_H_
