#include "kelp/internal/handler/handler.h"

#include <mutex>
#include <unordered_set>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"

namespace kelp {

// ---- Handler ----

Handler Handler::new_attached(ContainerID id, KelpDocImpl doc) {
  ContainerType::Kind kind = id.container_type().kind;
  BasicHandler core = BasicHandler::make(std::move(id), std::move(doc));
  if (kind == ContainerType::Map) return MapHandler(std::move(core));
  if (kind == ContainerType::List) return ListHandler(std::move(core));
  return UnknownHandler(std::move(core));
}

std::optional<Handler> Handler::new_detached(ContainerType kind) {
  if (kind == ContainerType(ContainerType::Map)) return Handler(MapHandler::new_detached());
  if (kind == ContainerType(ContainerType::List)) return Handler(ListHandler::new_detached());
  return std::nullopt;
}

Handler::Kind Handler::kind() const {
  if (as_map()) return Kind::Map;
  if (as_list()) return Kind::List;
  return Kind::Unknown;
}

ContainerType Handler::container_type() const {
  if (as_map()) return ContainerType::Map;
  if (as_list()) return ContainerType::List;
  return as_unknown()->id().container_type();
}

const BasicHandler* Handler::basic() const {
  if (const MapHandler* m = as_map()) return m->basic();
  if (const ListHandler* l = as_list()) return l->basic();
  return &as_unknown()->basic();
}

ContainerID Handler::id() const {
  if (const MapHandler* m = as_map()) return m->id();
  if (const ListHandler* l = as_list()) return l->id();
  return as_unknown()->id();
}

ContainerIdx Handler::idx() const {
  if (const MapHandler* m = as_map()) return m->idx();
  if (const ListHandler* l = as_list()) return l->idx();
  return as_unknown()->idx();
}

std::optional<KelpDocImpl> Handler::doc() const {
  if (const MapHandler* m = as_map()) return m->doc();
  if (const ListHandler* l = as_list()) return l->doc();
  return as_unknown()->doc();
}

bool Handler::is_attached() const {
  if (const MapHandler* m = as_map()) return m->is_attached();
  if (const ListHandler* l = as_list()) return l->is_attached();
  return true;
}

bool Handler::is_deleted() const {
  if (const MapHandler* m = as_map()) return m->is_deleted();
  if (const ListHandler* l = as_list()) return l->is_deleted();
  return as_unknown()->is_deleted();
}

std::optional<Handler> Handler::attached_handler() const {
  if (const MapHandler* m = as_map()) {
    std::optional<MapHandler> a = m->attached_handler();
    if (!a) return std::nullopt;
    return Handler(std::move(*a));
  }
  if (const ListHandler* l = as_list()) {
    std::optional<ListHandler> a = l->attached_handler();
    if (!a) return std::nullopt;
    return Handler(std::move(*a));
  }
  return Handler(*as_unknown());
}

std::optional<MapHandler> Handler::into_map() && {
  if (MapHandler* m = std::get_if<MapHandler>(&v_)) return std::move(*m);
  return std::nullopt;
}

std::optional<ListHandler> Handler::into_list() && {
  if (ListHandler* l = std::get_if<ListHandler>(&v_)) return std::move(*l);
  return std::nullopt;
}

std::optional<UnknownHandler> Handler::into_unknown() && {
  if (UnknownHandler* u = std::get_if<UnknownHandler>(&v_)) return std::move(*u);
  return std::nullopt;
}

KelpValue Handler::get_value() const {
  if (const MapHandler* m = as_map()) return m->get_value();
  if (const ListHandler* l = as_list()) return l->get_value();
  return as_unknown()->get_value();
}

Result<KelpValue> Handler::get_deep_value() const {
  if (const MapHandler* m = as_map()) return m->get_deep_value();
  if (const ListHandler* l = as_list()) return l->get_deep_value();
  return as_unknown()->get_deep_value();
}

Result<void> Handler::clear() const {
  if (const MapHandler* m = as_map()) return m->clear();
  if (const ListHandler* l = as_list()) return l->clear();
  return as_unknown()->clear();
}

Result<Handler> Handler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  if (const MapHandler* m = as_map()) {
    Result<MapHandler> r = m->attach(txn, parent, new_id);
    if (!r) return std::move(r).error();
    return Handler(std::move(r).value());
  }
  if (const ListHandler* l = as_list()) {
    Result<ListHandler> r = l->attach(txn, parent, new_id);
    if (!r) return std::move(r).error();
    return Handler(std::move(r).value());
  }
  Result<UnknownHandler> r = as_unknown()->attach(txn, parent, new_id);
  if (!r) return std::move(r).error();
  return Handler(std::move(r).value());
}

const void* Handler::detached_record() const {
  if (const MapHandler* m = as_map(); m && m->is_detached()) return m->detached_state()->get();
  if (const ListHandler* l = as_list(); l && l->is_detached()) return l->detached_state()->get();
  return nullptr;
}

bool Handler::detached_reaches(const void* record) const {
  // An explicit stack over the records, each once: nesting of any depth,
  // and a record met twice, end the walk.
  std::vector<Handler> stack{*this};
  std::unordered_set<const void*> seen;
  while (!stack.empty()) {
    Handler h = std::move(stack.back());
    stack.pop_back();
    const void* rec = h.detached_record();
    if (rec == nullptr || !seen.insert(rec).second) continue;
    if (rec == record) return true;
    if (const MapHandler* m = h.as_map()) {
      DetachedMapState& st = **m->detached_state();
      std::lock_guard<std::mutex> lock(st.mu);
      for (const auto& [key, item] : st.value) {
        if (item.is_handler()) stack.push_back(item.handler());
      }
    } else if (const ListHandler* l = h.as_list()) {
      DetachedListState& st = **l->detached_state();
      std::lock_guard<std::mutex> lock(st.mu);
      for (const ValueOrHandler& item : st.value) {
        if (item.is_handler()) stack.push_back(item.handler());
      }
    }
  }
  return false;
}

bool Handler::same_handle(const Handler& o) const {
  if (as_map() && o.as_map()) return as_map()->same_handle(*o.as_map());
  if (as_list() && o.as_list()) return as_list()->same_handle(*o.as_list());
  if (as_unknown() && o.as_unknown()) return as_unknown()->basic().same_container(o.as_unknown()->basic());
  return false;
}

std::string Handler::debug_string() const {
  if (const MapHandler* m = as_map()) return "Map(" + m->debug_string() + ")";
  if (const ListHandler* l = as_list()) return "List(" + l->debug_string() + ")";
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

Result<KelpValue> ValueOrHandler::to_deep_value() const {
  if (is_value()) return value();
  return handler().get_deep_value();
}

std::string ValueOrHandler::debug_string() const {
  if (is_value()) return "Value(" + value().debug_string() + ")";
  return "Handler(" + handler().debug_string() + ")";
}

}  // namespace kelp
