#include "kelp/api/kelp_map.h"

#include "kelp/api/kelp_container.h"

namespace kelp {

KelpMap KelpMap::create() { return KelpMap(MapHandler::new_detached()); }

std::optional<KelpValueOrContainer> KelpMap::get(std::string_view key) const {
  std::optional<ValueOrHandler> v = handler.get(key);
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

Result<void> KelpMap::insert(std::string_view key, KelpValue v) const { return handler.insert(key, std::move(v)); }

Result<KelpMap> KelpMap::insert_container(std::string_view key, KelpMap child) const {
  Result<MapHandler> r = handler.insert_container(key, child.handler);
  if (!r) return std::move(r).error();
  return KelpMap(std::move(r).value());
}

Result<KelpMap> KelpMap::get_or_create_container(std::string_view key, KelpMap child) const {
  std::optional<ValueOrHandler> v = handler.get(key);
  if (!v || (v->is_value() && v->value().is_null())) return insert_container(key, std::move(child));
  const std::string expected = "Expected value type " + ContainerType(ContainerType::Map).to_string() + " but found ";
  if (v->is_value()) return KelpError::ArgErr(expected + v->debug_string());
  Handler h = std::move(*v).into_handler();
  ContainerType kind = h.container_type();
  if (std::optional<MapHandler> m = std::move(h).into_map()) return KelpMap(std::move(*m));
  return KelpError::ArgErr(expected + kind.to_string());
}

Result<void> KelpMap::delete_(std::string_view key) const { return handler.delete_(key); }

Result<void> KelpMap::clear() const { return handler.clear(); }

std::vector<KelpValueOrContainer> KelpMap::values() const {
  std::vector<ValueOrHandler> vs = handler.values();
  std::vector<KelpValueOrContainer> out;
  out.reserve(vs.size());
  for (ValueOrHandler& v : vs) out.push_back(KelpValueOrContainer::from_value_or_handler(std::move(v)));
  return out;
}

std::optional<KelpMap> KelpMap::get_attached() const {
  std::optional<MapHandler> a = handler.attached_handler();
  if (!a) return std::nullopt;
  return KelpMap(std::move(*a));
}

std::optional<KelpDoc> KelpMap::doc() const {
  std::optional<KelpDoc> d = handler.doc();
  if (d) d->start_auto_commit();
  return d;
}

KelpContainer KelpMap::to_container() const { return KelpContainer(*this); }

std::optional<KelpMap> KelpMap::try_from_container(KelpContainer c) { return std::move(c).into_map(); }

}  // namespace kelp
