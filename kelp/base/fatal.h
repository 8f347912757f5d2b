// fatal(): the stop for a broken internal invariant, never for bad input
// (which is a Result). It prints its fixed text and, on the next line, where
// it was called from, then aborts:
//   called `Option::unwrap()` on a `None` value
//     at FILE:LINE in FUNCTION
#ifndef KELP_BASE_FATAL_H_
#define KELP_BASE_FATAL_H_

#include <source_location>
#include <string_view>

namespace kelp {

[[noreturn]] void fatal(std::string_view msg, std::source_location where = std::source_location::current());

}  // namespace kelp

#endif  // KELP_BASE_FATAL_H_
