// SliceWithId: a run of inserted list values with the id of its first atom.
// The values are a range of the document's value arena (possibly a
// placeholder range whose content is not at hand) or one value held in
// place; atom k has the id's counter + k and Lamport time + k.
#ifndef KELP_INTERNAL_CONTAINER_LIST_SLICE_WITH_ID_H_
#define KELP_INTERNAL_CONTAINER_LIST_SLICE_WITH_ID_H_

#include <cstdint>
#include <optional>
#include <variant>

#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/list/slice_range.h"

namespace kelp {

struct SliceWithId {
  std::variant<SliceRange, KelpValue> values;
  std::optional<CompactIdLp> elem_id;
  IdFull id;

  const SliceRange* range() const { return std::get_if<SliceRange>(&values); }

  // The range's length, or 1 for a single value.
  uint64_t atom_len() const;
  // Absorbs `next` when both are ranges that continue each other in values,
  // counters and Lamport times (elem_id is not compared); returns false and
  // leaves both alone otherwise.
  bool try_merge(const SliceWithId& next);
  // Takes the first n atoms off and returns them (without elem_id); this run
  // keeps the rest. A single value cannot be split (fatal).
  SliceWithId split_front(uint32_t n);
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_LIST_SLICE_WITH_ID_H_
