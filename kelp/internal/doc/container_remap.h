// ContainerRemap: which new container stands for a container that a diff
// names. Diffs applied through handlers never revive a child under its old
// id: they create a new, empty one and record old -> new here, so that the
// child's own diff, later in the batch or in a later undo step, reaches it.
// The owner keeps the map (the undo manager for its life, a revert for one
// call); entries are only added. Entries may chain (a -> b -> c).
#ifndef KELP_INTERNAL_DOC_CONTAINER_REMAP_H_
#define KELP_INTERNAL_DOC_CONTAINER_REMAP_H_

#include <cstddef>
#include <unordered_map>

#include "kelp/common/container_id.h"

namespace kelp {

using ContainerRemap = std::unordered_map<ContainerID, ContainerID, ContainerIDHash>;

// Follows `id` along its chain in `remap`; true when it moved. A caller's
// map may loop, so at most remap.size() links are followed.
inline bool resolve_remap(const ContainerRemap& remap, ContainerID& id) {
  bool moved = false;
  for (size_t links = 0; links < remap.size(); ++links) {
    auto it = remap.find(id);
    if (it == remap.end()) break;
    id = it->second;
    moved = true;
  }
  return moved;
}

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_CONTAINER_REMAP_H_
