#include "kelp/internal/handler/handler.h"

#include "kelp/common/debug.h"

namespace kelp {

// ---- Handler ----

Handler Handler::new_attached(ContainerID id, KelpDocImpl doc) {
  bool is_map = id.container_type() == ContainerType(ContainerType::Map);
  BasicHandler core = BasicHandler::make(std::move(id), std::move(doc));
  if (is_map) return MapHandler(std::move(core));
  return UnknownHandler(std::move(core));
}

std::optional<Handler> Handler::new_detached(ContainerType kind) {
  if (kind == ContainerType(ContainerType::Map)) return Handler(MapHandler::new_detached());
  return std::nullopt;
}

Handler::Kind Handler::kind() const { return as_map() ? Kind::Map : Kind::Unknown; }

ContainerType Handler::container_type() const {
  if (as_map()) return ContainerType::Map;
  return as_unknown()->id().container_type();
}

ContainerID Handler::id() const {
  if (const MapHandler* m = as_map()) return m->id();
  return as_unknown()->id();
}

ContainerIdx Handler::idx() const {
  if (const MapHandler* m = as_map()) return m->idx();
  return as_unknown()->idx();
}

std::optional<KelpDocImpl> Handler::doc() const {
  if (const MapHandler* m = as_map()) return m->doc();
  return as_unknown()->doc();
}

bool Handler::is_attached() const {
  if (const MapHandler* m = as_map()) return m->is_attached();
  return true;
}

bool Handler::is_deleted() const {
  if (const MapHandler* m = as_map()) return m->is_deleted();
  return as_unknown()->is_deleted();
}

std::optional<Handler> Handler::attached_handler() const {
  if (const MapHandler* m = as_map()) {
    std::optional<MapHandler> a = m->attached_handler();
    if (!a) return std::nullopt;
    return Handler(std::move(*a));
  }
  return Handler(*as_unknown());
}

std::optional<MapHandler> Handler::into_map() && {
  if (MapHandler* m = std::get_if<MapHandler>(&v_)) return std::move(*m);
  return std::nullopt;
}

std::optional<UnknownHandler> Handler::into_unknown() && {
  if (UnknownHandler* u = std::get_if<UnknownHandler>(&v_)) return std::move(*u);
  return std::nullopt;
}

KelpValue Handler::get_value() const {
  if (const MapHandler* m = as_map()) return m->get_value();
  return as_unknown()->get_value();
}

KelpValue Handler::get_deep_value() const {
  if (const MapHandler* m = as_map()) return m->get_deep_value();
  return as_unknown()->get_deep_value();
}

Result<void> Handler::clear() const {
  if (const MapHandler* m = as_map()) return m->clear();
  return as_unknown()->clear();
}

Result<Handler> Handler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  if (const MapHandler* m = as_map()) {
    Result<MapHandler> r = m->attach(txn, parent, new_id);
    if (!r) return std::move(r).error();
    return Handler(std::move(r).value());
  }
  Result<UnknownHandler> r = as_unknown()->attach(txn, parent, new_id);
  if (!r) return std::move(r).error();
  return Handler(std::move(r).value());
}

bool Handler::same_handle(const Handler& o) const {
  if (as_map() && o.as_map()) return as_map()->same_handle(*o.as_map());
  if (as_unknown() && o.as_unknown()) return as_unknown()->basic().same_container(o.as_unknown()->basic());
  return false;
}

std::string Handler::debug_string() const {
  if (const MapHandler* m = as_map()) return "Map(" + m->debug_string() + ")";
  return "Unknown(" + as_unknown()->debug_string() + ")";
}

// ---- BasicHandler ----

std::optional<Handler> BasicHandler::get_parent() const {
  std::optional<ContainerIdx> parent = doc.arena().get_parent(container_idx);
  if (!parent) return std::nullopt;
  std::optional<ContainerID> id = doc.arena().idx_to_id(*parent);
  if (!id) fatal("called `Option::unwrap()` on a `None` value");
  if (id->container_type().kind == ContainerType::Unknown) fatal("not yet implemented");
  return Handler::new_attached(std::move(*id), doc);
}

// ---- UnknownHandler ----

Result<UnknownHandler> UnknownHandler::attach(Transaction&, const BasicHandler& parent,
                                              const ContainerID& new_id) const {
  if (new_id.container_type() != core_.id.container_type()) fatal("called `Result::unwrap()` on an `Err` value");
  return UnknownHandler(BasicHandler::make(new_id, parent.doc));
}

Handler UnknownHandler::to_handler() const { return Handler(*this); }

// ---- ValueOrHandler ----

ValueOrHandler ValueOrHandler::from_state_value(KelpValue v, const KelpDocImpl& doc) {
  if (v.is_container()) return Handler::new_attached(v.as_container(), doc);
  return ValueOrHandler(std::move(v));
}

KelpValue ValueOrHandler::to_value() const {
  if (is_value()) return value();
  return KelpValue::from_container(handler().id());
}

KelpValue ValueOrHandler::to_deep_value() const {
  if (is_value()) return value();
  return handler().get_deep_value();
}

std::string ValueOrHandler::debug_string() const {
  if (is_value()) return "Value(" + value().debug_string() + ")";
  return "Handler(" + handler().debug_string() + ")";
}

}  // namespace kelp
