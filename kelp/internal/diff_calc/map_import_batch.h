// The import batch of maps: the state's diff for an import whose new ops
// act on maps alone, taken from the new ops without a replay.
#ifndef KELP_INTERNAL_DIFF_CALC_MAP_IMPORT_BATCH_H_
#define KELP_INTERNAL_DIFF_CALC_MAP_IMPORT_BATCH_H_

#include <optional>
#include <span>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/state/state_diff_batch.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class OpLog;

// The batch that catches the state up after an import whose new ops all
// act on maps (or on kinds this engine does not know, which keep no
// state): per key the newest of the new writes, applied last-writer-wins.
// A map's merged state is, per key, the write with the greatest (Lamport,
// peer), so the new ops alone decide it: O(new ops), where a replay from
// the common ancestor would cost the whole concurrent history each time.
// None when another kind is touched (the diff calculator then does the
// work), unless `others` is given: the containers of the other ops then go
// there, each once, and the maps' writes are still made. Error: a block
// holding new changes does not decode.
Result<std::optional<StateDiffBatch>> map_import_batch(const OpLog& oplog, const VersionVector& before,
                                                       const VersionVector& after,
                                                       std::vector<ContainerIdx>* others = nullptr);
// The same over the new ops in `spans` (forward, each peer's once, in this
// order), which is what moved from `before` to `after` above.
Result<std::optional<StateDiffBatch>> map_import_batch(const OpLog& oplog, std::span<const IdSpan> spans,
                                                       std::vector<ContainerIdx>* others = nullptr);
// The same for an import whose one new op is `op` of `peer` at Lamport time
// `lamport` (no block to read).
std::optional<StateDiffBatch> map_import_batch_of_op(const Op& op, PeerID peer, Lamport lamport);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_MAP_IMPORT_BATCH_H_
