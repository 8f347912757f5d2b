// The state half of loading a snapshot: after the document state's store was
// filled from the snapshot's state image, the states the image does not carry
// are calculated from the op log, and the state takes the snapshot's version.
#ifndef KELP_INTERNAL_DOC_SNAPSHOT_STATE_H_
#define KELP_INTERNAL_DOC_SNAPSHOT_STATE_H_

#include <memory>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/container_store.h"
#include "kelp/internal/state/doc_state.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// The whole step on `state`: pre_txn(origin, Import); with
// `register_parents`, every stored container's children recorded as its
// children in the arena; the states of `unknown_containers` (those the
// image does not carry, Unknown kinds excepted) calculated from `oplog` from
// the empty version to `frontiers` and applied as one Checkout batch; when
// recording, one batch holding every container's whole content; then the
// frontiers. `shallow_root` holds the container states at the start of a
// trimmed history (none for a full one). Frontiers the causal graph cannot
// convert are a fatal stop.
Result<void> import_snapshot_state(DocState& state, Frontiers frontiers, OpLog& oplog,
                                   const std::vector<ContainerIdx>& unknown_containers, bool register_parents,
                                   const InternalString& origin,
                                   std::shared_ptr<ShallowRootStore> shallow_root = nullptr);

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_SNAPSHOT_STATE_H_
