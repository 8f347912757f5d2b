// UTF-8 validity, the test that file names, file contents and environment
// values must pass before the store takes them as text.
#ifndef KO_DB_UTF8_H_
#define KO_DB_UTF8_H_

#include <string>
#include <string_view>

namespace ko {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace ko

#endif  // KO_DB_UTF8_H_
