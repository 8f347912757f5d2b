// Which sequence ops the merge machinery can hold. The sequence tracker
// packs ids into 31-bit counters and keeps Lamport times and positions in
// 32 bits; a peer's change whose list op reaches past those (a counter run
// up to 0x7FFFFFFF, a Lamport time past 2^32 - 1, the reserved peer id
// 2^64 - 1, a position past 2^31 - 1) cannot be merged, so import refuses it
// instead of stopping later in the difference calculation. The same holds
// for text ops and for the moves and sets of movable lists. (Whether a
// position lies past the visible length at its version only a replay can
// tell, not import: a text or movable-list state leaves out what a
// calculated diff puts past its end, and clamps deletions to it.)
#ifndef KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_
#define KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_

#include "kelp/base/result.h"
#include "kelp/internal/change/change.h"

namespace kelp {

// DecodeDataCorruptionError when an op of a List, Text or MovableList
// container in `change` cannot be held, or is no op a peer can make: a text
// run reaching the reserved chunk values (0xFFFFFFFC on), a style range that
// ends before it starts, a style End op that does not follow its Start op
// (the op before it in the change, or, for a change's first op, none at
// counter 0), a movable-list atom at Lamport time 2^32 - 1 (an element id no
// element can have), a move or set naming an element of the reserved peer
// or not older than itself (an element is inserted before it is moved or
// set), a move position past 2^31 - 1, or a text op in a movable list.
// Nothing for other kinds.
Result<void> check_sequence_ops(const Change& change);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_SEQUENCE_OP_CHECK_H_
