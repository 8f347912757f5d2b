/*
 * Carries map operations between the public types and the engine's map handler, unwrapping
 * children before an insert and wrapping handlers again on reads. Most calls are a single forward;
 * get_or_create_container is the exception, combining a read with an insert and choosing its own
 * errors.
 */
#include "kelp/api/kelp_map.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {

KelpMap KelpMap::create() { return KelpMap(MapHandler::new_detached()); }

std::optional<KelpValueOrContainer> KelpMap::get(std::string_view key) const {
  std::optional<ValueOrHandler> v = handler().get(key);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

Result<void> KelpMap::insert(std::string_view key, KelpValue v) const { return handler().insert(key, std::move(v)); }

// Stays typed throughout: a MapHandler goes in and one comes out, so the caller needs no kind
// check, unlike the overload below that works on a Handler of any kind.
Result<KelpMap> KelpMap::insert_container(std::string_view key, KelpMap child) const {
  KELP_ASSIGN_OR_RETURN(MapHandler inserted, handler().insert_container(key, child.handler()));
  return KelpMap(std::move(inserted));
}

Result<KelpContainer> KelpMap::insert_container(std::string_view key, const KelpContainer& child) const {
  KELP_ASSIGN_OR_RETURN(Handler inserted, handler().insert_container(key, child.to_handler()));
  return KelpContainer::from_handler(std::move(inserted));
}

// Reads first and writes only when there is nothing to keep. `child` matters only on that creating
// path; when a map already exists it is ignored, and its content is not merged in.
Result<KelpMap> KelpMap::get_or_create_container(std::string_view key, KelpMap child) const {
  std::optional<ValueOrHandler> v = handler().get(key);
  // Null counts as absent, so a key holding Null gets a new map in its place, while a key holding
  // 0 or an empty string falls through to the error below.
  if (!v || (v->is_value() && v->value().is_null())) return insert_container(key, std::move(child));
  const std::string expected = "Expected value type " + ContainerType(ContainerType::Map).to_string() + " but found ";
  if (v->is_value()) return KelpError::ArgErr(expected + v->debug_string());
  Handler h = std::move(*v).into_handler();
  // The kind is read before into_map(), which is called on `h` as an rvalue and may leave it
  // unusable for the error text.
  ContainerType kind = h.container_type();
  if (std::optional<MapHandler> m = std::move(h).into_map()) return KelpMap(std::move(*m));
  return KelpError::ArgErr(expected + kind.to_string());
}

Result<void> KelpMap::delete_(std::string_view key) const { return handler().delete_(key); }

Result<void> KelpMap::clear() const { return handler().clear(); }

size_t KelpMap::len() const { return handler().len(); }

std::vector<InternalString> KelpMap::keys() const { return handler().keys(); }

// Each element is moved out of the local vector, whose order is kept.
std::vector<KelpValueOrContainer> KelpMap::values() const {
  std::vector<ValueOrHandler> vs = handler().values();
  std::vector<KelpValueOrContainer> out;
  out.reserve(vs.size());
  for (ValueOrHandler& v : vs) out.push_back(KelpValueOrContainer::from_value_or_handler(std::move(v)));
  return out;
}

std::optional<PeerID> KelpMap::get_last_editor(std::string_view key) const { return handler().get_last_editor(key); }

KelpValue KelpMap::get_value() const { return handler().get_value(); }

Result<KelpValue> KelpMap::get_deep_value() const { return handler().get_deep_value(); }

}  // namespace kelp
