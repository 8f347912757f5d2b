// The path segment a text names: a position when it is all digits and fits
// in 64 bits, a tree node when it reads as an op id ("counter@peer") and
// starts with a digit, a key otherwise. Never fails.
#ifndef KELP_INTERNAL_EVENT_INDEX_TEXT_H_
#define KELP_INTERNAL_EVENT_INDEX_TEXT_H_

#include <string_view>

#include "kelp/internal/event/index.h"

namespace kelp {

Index index_from_text(std::string_view text);

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_INDEX_TEXT_H_
