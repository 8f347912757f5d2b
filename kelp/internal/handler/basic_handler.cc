#include "kelp/internal/handler/basic_handler.h"

#include <limits>

namespace kelp {

ContainerID detached_placeholder_id(ContainerType kind) {
  return ContainerID::new_normal(ID{std::numeric_limits<PeerID>::max(), 0}, kind);
}

BasicHandler BasicHandler::make(ContainerID id, KelpDocImpl doc) {
  ContainerIdx idx = doc.arena().register_container(id);
  return BasicHandler{std::move(id), std::move(doc), idx};
}

namespace {

KelpValue empty_value_of(ContainerType t) {
  if (t.kind == ContainerType::Unknown) return KelpValue();
  return t.empty_value();
}

}  // namespace

KelpValue BasicHandler::get_value() const {
  Result<KelpValue> v = with_state([&](DocState& s) { return s.get_container_value(container_idx); });
  if (!v) return empty_value_of(id.container_type());
  return std::move(v).value();
}

KelpValue BasicHandler::get_deep_value() const {
  Result<KelpValue> v = with_state([&](DocState& s) { return s.get_container_deep_value(container_idx); });
  if (!v) return KelpValue();
  return std::move(v).value();
}

bool BasicHandler::is_deleted() const {
  return with_state([&](DocState& s) { return s.is_deleted(container_idx); });
}

}  // namespace kelp
