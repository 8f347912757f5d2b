// Turning changes held by the engine into the records of the JSON change
// document (json_schema.h). With a peer table (peer compression), each peer
// is written as its index in the table and entered when first met: for each
// change, for each op the container's peer and then the peers inside its
// content (a tree op's target, then its parent; a movable-list set's value,
// then its element id; an insert's containers in list order), then the
// change's own peer, then its dependencies' peers in the sorted order.
//
// The changes come from the engine's own stores: an inconsistency (an op on
// a container the arena does not know, a content its container's kind does
// not take) is a fatal stop.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WRITER_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WRITER_H_

#include <span>
#include <vector>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/encoding/encoding_arenas.h"
#include "kelp/internal/json_schema/json_schema.h"

namespace kelp {

// One change; `peers` (null: peers in full) is the table being built.
// Dependencies are sorted by peer, then counter, before their peers are
// replaced by indexes.
JsonChange encode_change_ops_to_json(const Change& change, const SharedArena& arena, PeerRegister* peers);
// Each change in turn, in the order given.
std::vector<JsonChange> encode_changes_to_json(std::span<const Change* const> changes, const SharedArena& arena,
                                               PeerRegister* peers);
// A document of one change: schema version 1, the change's dependencies as
// the start version, no peer table.
JsonSchema change_to_json_schema(const Change& change, const SharedArena& arena);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_CHANGE_WRITER_H_
