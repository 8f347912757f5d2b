// Which sequence ops the merge machinery can hold. The sequence tracker
// packs ids into 31-bit counters and keeps Lamport times and positions in
// 32 bits; a peer's change whose list op reaches past those (a counter run
// up to 0x7FFFFFFF, a Lamport time past 2^32 - 1, the reserved peer id
// 2^64 - 1, a position past 2^31 - 1) cannot be merged, so import refuses it
// instead of stopping later in the difference calculation.
#ifndef KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_
#define KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_

#include "kelp/base/result.h"
#include "kelp/internal/change/change.h"

namespace kelp {

// DecodeDataCorruptionError when an op of a List container in `change`
// cannot be held; nothing for other kinds.
Result<void> check_sequence_ops(const Change& change);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_
