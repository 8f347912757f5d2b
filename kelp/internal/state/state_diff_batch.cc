/*
 * Turns a batch entry's payload into debug text, naming the form it holds; an entry with no diff
 * yet gives None.
 */
#include "kelp/internal/state/state_diff_batch.h"

#include "kelp/internal/event/diff_debug.h"

namespace kelp {

std::string diff_variant_debug_string(const DiffVariant& payload) {
  if (const StateDiff* d = std::get_if<StateDiff>(&payload)) return "Internal(" + state_diff_debug_string(*d) + ")";
  if (const Diff* d = std::get_if<Diff>(&payload)) return "External(" + diff_debug_string(*d) + ")";
  return "None";
}

}  // namespace kelp
