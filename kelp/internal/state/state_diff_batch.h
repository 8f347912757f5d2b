// StateDiffBatch: one batch of per-container diffs as the document state
// applies it (an import, a checkout, a snapshot's state, or a commit's
// recorded changes), with the version the state shows after it and what
// caused it.
//
// Each container's entry carries its diff in one of three forms: nothing
// yet, the calculator's form (StateDiff, which the state applies), or the
// event form (Diff, which the recorder keeps for events). Applying a batch
// while recording turns every calculated entry into its event form.
#ifndef KELP_INTERNAL_STATE_STATE_DIFF_BATCH_H_
#define KELP_INTERNAL_STATE_STATE_DIFF_BATCH_H_

#include <string>
#include <variant>
#include <vector>

#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// None, Calc (the calculator's form) or Event.
using DiffVariant = std::variant<std::monostate, StateDiff, Diff>;
// "None", "Internal(<the StateDiff's form>)" or "External(<the Diff's>)".
std::string diff_variant_debug_string(const DiffVariant& payload);

struct ContainerStateDiff {
  DiffVariant diff;
  ContainerIdx idx;
  // The container's whole state re-emitted (brought into view by its
  // parent's change in the same batch).
  bool revive = false;
  DiffMode mode = DiffMode::Checkout;  // handed to the state's apply step
};

struct StateDiffBatch {
  Frontiers new_version;
  std::vector<ContainerStateDiff> diffs;  // one entry per container
  InternalString origin;
  EventTrigger trigger = EventTrigger::Import;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_STATE_DIFF_BATCH_H_
