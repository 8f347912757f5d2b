// One text per value, for the targets' "the same after a round trip"
// properties: map entries in key order (maps are hash maps, whose order a
// round trip may change), doubles by their bits (a NaN equals itself), and
// list-insert values read from the arena (a second decode stores them at
// other places). Iterative: decoded values may nest deeply.
#ifndef FUZZ_CANONICAL_H_
#define FUZZ_CANONICAL_H_

#include <span>
#include <string>

#include "kelp/common/value.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"

namespace kelp::fuzz {

std::string canonical(const KelpValue& value);
std::string canonical(std::span<const Change> changes, const SharedArena& arena);

}  // namespace kelp::fuzz

#endif  // FUZZ_CANONICAL_H_
