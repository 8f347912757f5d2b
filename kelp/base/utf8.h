// UTF-8 validity, the one test of it for the engine and the app: what the
// engine's decoders, the store's file names and contents, environment
// values and printed text must pass before they are taken as text.
#ifndef KELP_BASE_UTF8_H_
#define KELP_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace kelp {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kelp

#endif  // KELP_BASE_UTF8_H_
