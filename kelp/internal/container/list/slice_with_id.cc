/*
 * Measures, joins and cuts runs of inserted list values so that values, counters and Lamport times
 * stay in step.
 */
#include "kelp/internal/container/list/slice_with_id.h"

#include "kelp/common/debug.h"

namespace kelp {

uint64_t SliceWithId::atom_len() const {
  if (const SliceRange* r = range()) return r->len();
  return 1;
}

bool SliceWithId::try_merge(const SliceWithId& next) {
  SliceRange* a = std::get_if<SliceRange>(&values);
  const SliceRange* b = next.range();
  if (!a || !b || id.peer != next.id.peer) return false;
  int64_t len = a->len();
  if (static_cast<int64_t>(id.counter) + len != next.id.counter) return false;
  if (static_cast<uint64_t>(id.lamport) + static_cast<uint64_t>(len) != next.id.lamport) return false;
  // A non-empty placeholder ends past kUnknownStart, so another placeholder cannot follow it here.
  if (a->end != b->start) return false;
  a->end = b->end;
  return true;
}

SliceWithId SliceWithId::split_front(uint32_t n) {
  SliceRange* r = std::get_if<SliceRange>(&values);
  if (!r) fatal("not implemented");
  SliceWithId front;
  if (r->is_placeholder()) {
    front.values = SliceRange::placeholder(n);
    r->end -= n;  // the placeholder start stays; only the length shrinks
  } else {
    front.values = SliceRange{r->start, r->start + n};
    r->start += n;
  }
  front.id = id;
  // The front took the old id: 3..8 at counter 10, cut at 2, leaves 5..8 at 12.
  id = id.inc(n);
  return front;
}

}  // namespace kelp
