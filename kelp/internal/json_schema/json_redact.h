// Redaction of a JSON change document for a bug report: inside the given
// counter ranges, inserted values become null and inserted characters
// U+FFFD, while every id, counter, position, length and container
// reference stays, so the history keeps its shape and its atoms.
//
//   list / movable-list insert   elements in range -> null (container
//                                references stay)
//   map insert, movable-list set value -> null unless a container reference
//   text insert                  characters in range -> U+FFFD
//   text mark                    style_value -> null
//   deletes, moves, mark ends, map deletes, tree ops   unchanged
//   future ops                   unchanged, and the call fails
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_REDACT_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_REDACT_H_

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/version/counter_span_map.h"

namespace kelp {

// Per peer id (never a peer table's index) the counters [start, end) to
// redact.
using PeerCounterRanges = CounterSpanMap;

// Redacts, in place, the ops of `schema` that lie in `ranges`. A change's
// peer is looked up through the document's peer table when it has one.
// Errors: DecodeError, with nothing redacted, when a change's peer index is
// not below the table's length; NotImplemented when an op of an unknown
// container kind lies in the ranges, after every other op in them was
// redacted. Changes without ops are left as they are.
Result<void> redact_json_schema(JsonSchema& schema, PeerCounterRanges ranges);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_REDACT_H_
