// SliceRange: the values [start, end) of a document's shared value arena that
// a list insert put there. A start of kUnknownStart marks a placeholder: it
// stands for end - start values whose content is not at hand (only the
// length counts).
#ifndef KELP_INTERNAL_CONTAINER_LIST_SLICE_RANGE_H_
#define KELP_INTERNAL_CONTAINER_LIST_SLICE_RANGE_H_

#include <cstdint>
#include <string>

namespace kelp {

struct SliceRange {
  static constexpr uint32_t kUnknownStart = 2147483647;

  uint32_t start = 0;
  uint32_t end = 0;

  // A placeholder range of `len` values.
  static SliceRange placeholder(uint32_t len) { return SliceRange{kUnknownStart, kUnknownStart + len}; }

  bool is_placeholder() const { return start == kUnknownStart; }
  // end - start, 0 when end < start.
  uint32_t len() const { return end > start ? end - start : 0; }

  bool operator==(const SliceRange&) const = default;

  // "SliceRange(3..5)"
  std::string debug_string() const { return "SliceRange(" + std::to_string(start) + ".." + std::to_string(end) + ")"; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_LIST_SLICE_RANGE_H_
