// Byte-range slicing of UTF-8 text that never cuts a character: the owned
// text of deltas is cut by byte offsets, and an offset inside a character is
// an error the caller gets back, never half a character.
#ifndef KELP_SHARED_BYTES_UTF8_SLICE_H_
#define KELP_SHARED_BYTES_UTF8_SLICE_H_

#include <cstddef>
#include <string_view>

#include "kelp/base/result.h"
#include "kelp/common/error.h"

namespace kelp {

// True when `at` is 0, the text's length, or an offset whose byte is not a
// UTF-8 continuation byte. Offsets past the end are not boundaries.
bool is_utf8_char_boundary(std::string_view text, size_t at);

// The bytes [from, to) of `text`, a view into it. Errors:
// EndIndexLessThanStartIndex when to < from, OutOfBound when to passes the
// text, UTF8InUnicodeCodePoint when either end falls inside a character.
Result<std::string_view> slice_utf8_bytes(std::string_view text, size_t from, size_t to);

}  // namespace kelp

#endif  // KELP_SHARED_BYTES_UTF8_SLICE_H_
