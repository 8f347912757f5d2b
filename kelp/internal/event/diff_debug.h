// The diagnostic forms of differences: the internal one a calculator makes
// and a state applies (StateDiff, printed by its variant names ListRaw,
// RichtextRaw, Map, Tree, MovableList, Unknown), the event one (Diff: List,
// Text, Map, Tree, Unknown), and a container's part
// of an event as the pair (container id, diff). Map entries print in key
// order.
#ifndef KELP_INTERNAL_EVENT_DIFF_DEBUG_H_
#define KELP_INTERNAL_EVENT_DIFF_DEBUG_H_

#include <string>

#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/state_diff.h"

namespace kelp {

// "Map(MapDelta { updated: {\"k\": Some(MapValue { value: Some(I64(1)),
// lamp: 3, peer: 7 })} })", "ListRaw(Delta { vec: [...] })", "Unknown".
std::string state_diff_debug_string(const StateDiff& diff);
// "Map(ResolvedMapDelta { updated: {\"k\": ResolvedMapValue { value:
// Some(Value(I64(1))), idlp: L3@7 }} })", "Tree(TreeDiff { diff: [...] })".
std::string diff_debug_string(const Diff& diff);
// "(cid:root-m:Map, Map(...))".
std::string target_diff_debug_string(const TargetDiff& target);

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_DIFF_DEBUG_H_
