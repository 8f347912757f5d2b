// Small conversions on owned text and bytes used beside the value code.
#ifndef KELP_COMMON_TEXT_UTIL_H_
#define KELP_COMMON_TEXT_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelp {

// Appends `source` to `target` and releases the source's storage.
void append_bytes(std::vector<uint8_t>& target, std::vector<uint8_t>&& source);

// Returns the first n bytes of `text` and leaves the rest in it. n must lie
// on a character boundary (a fatal stop otherwise); n == size takes all.
std::string take_prefix(std::string& text, size_t n);

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_UTIL_H_
