// DocEvent: one document event (a commit, an import or a checkout) as
// subscribers receive it: the versions around it, one TargetDiff per
// container touched, with its path from the root, and what caused it.
//
// Diff is the event form of a container's difference. Its kinds are
// declared in their order (List, Text, Map, Tree, Unknown); their payloads
// (values and handlers of child containers) arrive with the container
// handlers.
#ifndef KELP_INTERNAL_EVENT_DOC_EVENT_H_
#define KELP_INTERNAL_EVENT_DOC_EVENT_H_

#include <variant>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/state/index.h"
#include "kelp/internal/version/frontiers.h"

namespace kelp {

struct ListEventDiff {};
struct TextEventDiff {};
struct MapEventDiff {};
struct TreeEventDiff {};
struct UnknownEventDiff {};

using Diff = std::variant<ListEventDiff, TextEventDiff, MapEventDiff, TreeEventDiff, UnknownEventDiff>;

// One container's part of a DocEvent.
struct TargetDiff {
  ContainerID id;
  ContainerPath path;  // root first
  Diff diff;
  ContainerIdx idx;
};

struct DocEvent {
  Frontiers from_version;
  Frontiers to_version;
  std::vector<TargetDiff> container_diffs;  // at most one per container
  InternalString origin;
  EventTrigger trigger = EventTrigger::Local;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_DOC_EVENT_H_
