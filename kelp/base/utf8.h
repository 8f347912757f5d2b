// UTF-8 validity, the one test of it for the engine and the app: what the
// engine's decoders, the store's file names and contents, environment
// values and printed text must pass before they are taken as text; and the
// conversions between UTF-8 and Unicode scalar values.
#ifndef KELP_BASE_UTF8_H_
#define KELP_BASE_UTF8_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelp {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The scalar values of well-formed UTF-8 text (what a sequence cut short
// holds at the end of ill-formed text).
std::vector<uint32_t> utf8_scalars(std::string_view s);
// Appends the UTF-8 form of scalar value `c` (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t c);

}  // namespace kelp

#endif  // KELP_BASE_UTF8_H_
