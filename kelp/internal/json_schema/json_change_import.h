// Importing a JSON change document into the op log: its peer table
// resolved, each JsonChange rebuilt as a Change whose ops live in the
// document's arenas (adjacent list and text ops merged as they are
// appended), then handed to the import step that update bundles take
// (import_changes_into_oplog, codec/fast_updates.h).
//
// The document was written by someone else: before any change enters the op
// log, each one must be a change the binary change encoding could hold and
// give back unchanged, as the update decoder demands of the changes it
// reads: counters, Lamport times and dependencies (check_change), the
// sequence ops' bounds (check_sequence_ops), kind codes the state table can
// key (at most 127), positions that fit a signed 32-bit field, deletions of
// 1 to 2^31 - 1 elements, tree ops whose kind the encoding tells from their
// target and parent, future values of kinds 17 to 127, and container values
// naming the very containers the encoding rebuilds from the op's id.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_IMPORT_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_IMPORT_H_

#include <vector>

#include "kelp/base/result.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/version/import_status.h"

namespace kelp {

// The document's changes as engine changes, in document order; their
// containers are registered in `arena`, their values and text appended to
// it. Errors (DecodeError, the arena left untouched): a peer index not below
// the table's length, an op whose content does not belong to its
// container's kind, a change the encoding could not hold (above).
Result<std::vector<Change>> json_schema_to_changes(const JsonSchema& schema, const SharedArena& arena);

// Imports the document (the caller holds the op-log lock): its changes are
// checked as json_schema_to_changes does, and for kinds this build keeps no
// state for (NotImplemented), before any is built. `success` covers
// the changes applied, `pending` those waiting for dependencies (none when
// nothing waits). Errors: those of json_schema_to_changes and of
// import_changes_into_oplog (ImportUpdatesThatDependsOnOutdatedVersion
// after the others were applied).
Result<ImportStatus> import_json_schema(OpLog& oplog, JsonSchema schema);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_IMPORT_H_
