// Ordering many byte-string keys by their first 16 bytes held as two
// integers: for the thousands of container keys a catch-up looks up in one
// walk over the table, where a comparison sort spends most of its time
// moving and comparing.
#ifndef KELP_INTERNAL_STATE_PREFIX_SORT_H_
#define KELP_INTERNAL_STATE_PREFIX_SORT_H_

#include <cstdint>
#include <span>
#include <vector>

namespace kelp {

// A key's first 16 bytes as two big-endian words (zero-padded, so that
// they order as the bytes do), with the caller's number for the key.
struct KeyPrefix {
  uint64_t hi = 0, lo = 0;
  uint32_t k = 0;
};

KeyPrefix key_prefix(std::span<const uint8_t> key, uint32_t k);

// Sorts by (hi, lo); equal prefixes keep their order. Keys of one kind
// share most of their bytes, so only the bytes that differ somewhere take
// a pass of the radix sort used for long inputs.
void sort_by_prefix(std::vector<KeyPrefix>& items);

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_PREFIX_SORT_H_
