#include "kelp/internal/change/child_container_check.h"

#include <cstdint>

#include "kelp/common/error.h"

namespace kelp {

namespace {

// Whether `v`, when it is a container value, names the child that the atom
// at `counter` of `peer` creates.
bool names_own_child(const KelpValue& v, PeerID peer, int64_t counter) {
  if (!v.is_container()) return true;
  const ContainerID& id = v.as_container();
  return id.is_normal() && id.peer() == peer && id.counter() == counter;
}

}  // namespace

Result<void> check_child_containers(const Change& change, const SharedArena& arena) {
  const PeerID peer = change.id.peer;
  for (const Op& op : change.ops) {
    bool own = true;
    if (const MapOpContent* m = op.content.as_map()) {
      own = !m->value || names_own_child(*m->value, peer, op.counter);
    } else if (const StoredListOp* l = op.content.as_list()) {
      const auto* ins = l->get<StoredListOp::Insert>();
      // Plain values name no child: most inserts need no walk under the lock.
      if (ins && !ins->slice.is_placeholder() && !arena.values_are_scalars(ins->slice.start, ins->slice.end)) {
        // One reference captured: the callback fits in the function object
        // without an allocation.
        struct Scan {
          SliceRange slice;
          PeerID peer;
          int64_t counter;
          bool own;
        } scan{ins->slice, peer, int64_t{op.counter}, true};
        arena.with_values([&scan](const std::vector<KelpValue>& values) {
          for (uint32_t i = scan.slice.start; scan.own && i < scan.slice.end && i < values.size(); ++i) {
            scan.own = names_own_child(values[i], scan.peer, scan.counter + (i - scan.slice.start));
          }
        });
        own = scan.own;
      } else if (const auto* set = l->get<StoredListOp::Set>()) {
        own = names_own_child(set->value, peer, op.counter);
      }
    }
    if (!own) return KelpError::DecodeDataCorruptionError();
  }
  return {};
}

}  // namespace kelp
