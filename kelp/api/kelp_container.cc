#include "kelp/api/kelp_container.h"

#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

// ---- KelpUnknown ----

KelpUnknown::KelpUnknown(UnknownHandler h) : handler_(std::make_shared<const UnknownHandler>(std::move(h))) {}

ContainerID KelpUnknown::id() const { return handler_->id(); }

bool KelpUnknown::is_deleted() const { return handler_->is_deleted(); }

std::optional<KelpDoc> KelpUnknown::doc() const {
  KelpDocImpl d = handler_->doc();
  d.start_auto_commit();
  return KelpDoc(std::move(d));
}

std::string KelpUnknown::debug_string() const { return "KelpUnknown { handler: " + handler_->debug_string() + " }"; }

KelpContainer KelpUnknown::to_container() const { return KelpContainer(*this); }

std::optional<KelpUnknown> KelpUnknown::try_from_container(KelpContainer c) { return std::move(c).into_unknown(); }

// ---- KelpContainer ----

std::optional<KelpContainer> KelpContainer::new_detached(ContainerType kind) {
  std::optional<Handler> h = Handler::new_detached(kind);
  if (!h) return std::nullopt;
  return from_handler(std::move(*h));
}

KelpContainer KelpContainer::from_handler(Handler h) {
  // By kind, never by position: the handler kinds are declared in another
  // order than the public ones.
  switch (h.kind()) {
    case Handler::Kind::Map: return KelpMap(*std::move(h).into_map());
    case Handler::Kind::List: return KelpList(*std::move(h).into_list());
    case Handler::Kind::Unknown: return KelpUnknown(*std::move(h).into_unknown());
    case Handler::Kind::Text:
    case Handler::Kind::MovableList:
    case Handler::Kind::Tree: break;
  }
  fatal("a handler kind without a public wrapper");
}

ContainerType KelpContainer::get_type() const {
  if (as_map()) return ContainerType::Map;
  if (as_list()) return ContainerType::List;
  return as_unknown()->id().container_type();
}

ContainerID KelpContainer::id() const {
  if (const KelpMap* m = as_map()) return m->id();
  if (const KelpList* l = as_list()) return l->id();
  return as_unknown()->id();
}

bool KelpContainer::is_deleted() const {
  if (const KelpMap* m = as_map()) return m->is_deleted();
  if (const KelpList* l = as_list()) return l->is_deleted();
  return as_unknown()->is_deleted();
}

std::optional<KelpContainer> KelpContainer::get_attached() const {
  if (const KelpMap* m = as_map()) {
    std::optional<KelpMap> a = m->get_attached();
    if (!a) return std::nullopt;
    return KelpContainer(std::move(*a));
  }
  if (const KelpList* l = as_list()) {
    std::optional<KelpList> a = l->get_attached();
    if (!a) return std::nullopt;
    return KelpContainer(std::move(*a));
  }
  return KelpContainer(*as_unknown());
}

std::optional<KelpDoc> KelpContainer::doc() const {
  if (const KelpMap* m = as_map()) return m->doc();
  if (const KelpList* l = as_list()) return l->doc();
  return as_unknown()->doc();
}

Handler KelpContainer::to_handler() const {
  if (const KelpMap* m = as_map()) return Handler(m->handler());
  if (const KelpList* l = as_list()) return Handler(l->handler());
  return Handler(as_unknown()->handler());
}

std::optional<KelpMap> KelpContainer::into_map() && {
  if (KelpMap* m = std::get_if<KelpMap>(&v_)) return std::move(*m);
  return std::nullopt;
}

std::optional<KelpList> KelpContainer::into_list() && {
  if (KelpList* l = std::get_if<KelpList>(&v_)) return std::move(*l);
  return std::nullopt;
}

std::optional<KelpUnknown> KelpContainer::into_unknown() && {
  if (KelpUnknown* u = std::get_if<KelpUnknown>(&v_)) return std::move(*u);
  return std::nullopt;
}

std::string KelpContainer::debug_string() const {
  if (const KelpMap* m = as_map()) return "Map(" + m->debug_string() + ")";
  if (const KelpList* l = as_list()) return "List(" + l->debug_string() + ")";
  return "Unknown(" + as_unknown()->debug_string() + ")";
}

// ---- KelpValueOrContainer ----

Result<KelpValue> KelpValueOrContainer::get_deep_value() const {
  if (is_value()) return value();
  if (const KelpMap* m = container().as_map()) return m->get_deep_value();
  if (const KelpList* l = container().as_list()) return l->get_deep_value();
  return KelpValue();
}

ValueOrHandler KelpValueOrContainer::into_value_or_handler() && {
  if (is_value()) return ValueOrHandler(std::move(*this).into_value());
  return ValueOrHandler(std::move(*this).into_container().to_handler());
}

KelpValueOrContainer KelpValueOrContainer::from_value_or_handler(ValueOrHandler v) {
  if (v.is_value()) return KelpValueOrContainer(std::move(v).into_value());
  return KelpValueOrContainer(KelpContainer::from_handler(std::move(v).into_handler()));
}

std::string KelpValueOrContainer::debug_string() const {
  if (is_value()) return "Value(" + value().debug_string() + ")";
  return "Container(" + container().debug_string() + ")";
}

}  // namespace kelp
