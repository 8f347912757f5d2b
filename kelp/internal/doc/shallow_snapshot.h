// The snapshots that do not carry a document's whole history: each writes a
// fast snapshot body (codec/snapshot_parts.h) whose parts hold
//
//   kind               op-log part              state part      shallow-root part
//   shallow at F       every change from the    the latest      the states at the
//                      start on (start ops      state, entries  start, key "fr" =
//                      included), the start     that differ     the start's
//                      recorded ("sv", "sf")    from the root;  Frontiers::encode
//                                               "E" when 256
//                                               ops or fewer
//                                               follow it
//   state only at F    the start ops, and the   "E"             as above
//                      changes from the start
//                      up to F (none when F is
//                      the start)
//   snapshot at V      the changes V includes   the states at   empty
//                                               V of the roots
//                                               and of every
//                                               container made
//                                               up to V
//
// The start (shallow root) is at most one id, worked out from the requested
// version by calc_shallow_start: one that the whole kept history comes
// after, below concurrent heads. A state-only snapshot at such heads keeps
// the history from that start up to the heads. A document loaded from a
// shallow or state-only snapshot keeps a shallow history; its plain
// snapshot is a shallow snapshot at its own start.
//
// Every encoder moves the document's state to other versions while it works
// and back before it returns, the events of the moves dropped; it needs the
// transaction slot held by the caller, empty. Stored data the encoder reads
// that does not decode (a state record, a change block) fails it with
// CorruptedData and the decode error's text, the document put back where
// it stood.
#ifndef KELP_INTERNAL_DOC_SHALLOW_SNAPSHOT_H_
#define KELP_INTERNAL_DOC_SHALLOW_SNAPSHOT_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// A shallow snapshot carries its latest state only when more ops than this
// follow its start; with fewer the loader rebuilds it from the history.
inline constexpr int64_t kShallowStatePartMinOps = 256;

// Whether a snapshot export may be asked at `frontiers`: each id in the op
// log and the version not on trimmed history. FrontiersNotFound with the
// frontiers' diagnostic text otherwise. Takes the op-log lock.
Result<void, KelpEncodeError> check_frontiers_exportable(KelpDocImpl& doc, const Frontiers& frontiers);

// The start of a history cut at `frontiers`, which the op log holds, and
// kept up to `kept_end` (the op log's latest version when not given):
// empty for an empty op log or version, else one id at or below the
// version that every op of the kept history comes after (the version
// itself when it is one such id), or empty when there is none. In a
// trimmed history the walk cannot enter, the first id of the version's
// smallest form. A text style's start op moves the start one op on, so
// that the style's two ends stay on one side, when that next op is in the
// op log. Caller holds the op-log lock.
Frontiers calc_shallow_start(const OpLog& oplog, const Frontiers& frontiers);
Frontiers calc_shallow_start(const OpLog& oplog, const Frontiers& frontiers, const Frontiers& kept_end);

// The parts of a shallow snapshot at `frontiers` and its start.
// UnknownContainer when a container of unknown kind is alive at the start.
Result<std::pair<SnapshotParts, Frontiers>, KelpEncodeError> encode_shallow_snapshot(KelpDocImpl& doc,
                                                                                     const Frontiers& frontiers);
// Body writers for encode_with_header's place in the export.
Result<void, KelpEncodeError> write_shallow_snapshot_body(KelpDocImpl& doc, const Frontiers& frontiers,
                                                          std::vector<uint8_t>& out);
Result<void, KelpEncodeError> encode_state_only_snapshot(KelpDocImpl& doc, const Frontiers& frontiers,
                                                         std::vector<uint8_t>& out);
// UnknownContainer, or FrontiersNotFound "frontiers: {} when export in
// SnapshotAt mode" for a version the graph cannot place (checked before the
// state moves) and for a document whose history is shallow.
Result<void, KelpEncodeError> encode_snapshot_at(KelpDocImpl& doc, const Frontiers& version, std::vector<uint8_t>& out);

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_SHALLOW_SNAPSHOT_H_
