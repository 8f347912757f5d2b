// The element half of a movable list's calculated diff: for each element
// the ops between two versions touched, where it lives and what it holds
// in the new version, read from the history cache.
#ifndef KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_ELEMENT_DIFF_H_
#define KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_ELEMENT_DIFF_H_

#include <functional>
#include <unordered_map>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class HistoryCache;
class OpLog;

// Rewrites every entry of `elements` (keys filled by the calculator) with
// the element's slot and value in `to`; `value_updated` says whether the
// value differs from the one in `from` (an element new in `to` counts as
// updated, and a child container it holds is new: `on_new_container` is
// called with it). An element without a slot in `to` loses its entry; so
// does one with a slot and no value, which only a peer's crafted op makes.
// Requires the cache's checkout part built. Error: a stored block the
// cache reads does not decode.
Result<void> resolve_element_deltas(std::unordered_map<IdLp, ElementDelta, IdLpHash>& elements, HistoryCache& cache,
                                    ContainerIdx list, const VersionVector& from, const VersionVector& to,
                                    const OpLog& oplog,
                                    const std::function<void(const ContainerID&)>& on_new_container);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_CALC_MOVABLE_LIST_ELEMENT_DIFF_H_
