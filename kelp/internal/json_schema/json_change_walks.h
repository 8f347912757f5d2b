// The walks over the op log's change store that pick the changes of a JSON
// export and cut them to the range asked for: everything between two
// versions, or one span of one peer. Whole changes are written from their
// stored blocks in place; only those cut at a range's end are copied.
// Every walk runs with the op-log lock held by the caller. Errors: the
// decode error of a stored block the walk reads.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WALKS_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WALKS_H_

#include <optional>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// A change as collected for the writer: a stored one whole, or an owned
// part of one.
struct ChangeRef {
  std::optional<ChangeInBlock> whole;
  std::optional<Change> part;
  const Change& change() const { return whole ? whole->change() : *part; }
};

// The entries of `vv` whose counter is not 0, each capped at the op log's
// counter for its peer (0 for a peer it does not know).
VersionVector clamp_version_vector(const OpLog& oplog, const VersionVector& vv);

// The changes in `end` beyond `start` (both clamped first), each cut to
// the range, ordered by Lamport time (a stable sort: on equal times the
// peers in the end version's iteration order, counters ascending). The
// document has schema version 1, the start version's frontiers, and a peer
// table when `peer_compression`.
Result<JsonSchema> json_changes_between(const OpLog& oplog, const VersionVector& start, const VersionVector& end,
                                        bool peer_compression);

// The stored changes of one span (a reversed span {start, end} covers
// [end + 1, start + 1)), cut to it, in counter order, without a peer table.
// The span is capped at the op log's counter and starts no lower than where
// a shallow history starts for the peer; a span beyond the op log gives
// none.
Result<std::vector<JsonChange>> json_changes_in_id_span(const OpLog& oplog, const IdSpan& span);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WALKS_H_
