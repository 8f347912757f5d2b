// The ko process's heap (heap.cc): a bump allocator for small allocations and a
// malloc heap that grows in huge-page steps. Linked into the ko executable
// only.
#ifndef KO_MAIN_HEAP_H_
#define KO_MAIN_HEAP_H_

namespace ko {

// Sets the malloc heap up; called first thing in main.
void prepare_heap();

}  // namespace ko

#endif  // KO_MAIN_HEAP_H_
