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
      if (const auto* ins = l->get<StoredListOp::Insert>(); ins && !ins->slice.is_placeholder()) {
        arena.with_values([&](const std::vector<KelpValue>& values) {
          for (uint32_t i = ins->slice.start; own && i < ins->slice.end && i < values.size(); ++i) {
            own = names_own_child(values[i], peer, int64_t{op.counter} + (i - ins->slice.start));
          }
        });
      } else if (const auto* set = l->get<StoredListOp::Set>()) {
        own = names_own_child(set->value, peer, op.counter);
      }
    }
    if (!own) return KelpError::DecodeDataCorruptionError();
  }
  return {};
}

}  // namespace kelp
