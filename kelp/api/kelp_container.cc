/*
 * Converts between the engine's Handler and the public container wrappers, and answers the
 * questions that every container kind shares. A handler enters through from_handler, which picks
 * the wrapper by kind, and leaves through to_handler, which builds a Handler from the one the
 * wrapper holds. The members between them dispatch over the variant, by std::visit or by the as_
 * accessors. KelpValueOrContainer adds the plain value case and passes its container case to those
 * same two conversions.
 */
#include "kelp/api/kelp_container.h"

#include <string_view>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

// ---- KelpContainer ----

std::optional<KelpContainer> KelpContainer::new_detached(ContainerType kind) {
  std::optional<Handler> h = Handler::new_detached(kind);
  // A kind for which the engine gives no detached handler ends here, so from_handler below is
  // called with a real handler only.
  if (!h) return std::nullopt;
  return from_handler(std::move(*h));
}

KelpContainer KelpContainer::from_handler(Handler h) {
  // By kind, never by position: the handler kinds are declared in another
  // order than the public ones.
  switch (h.kind()) {
    // The dereference in each case rests on its label: h.kind() has just named the kind, so the
    // matching into_ call is the one that gives a wrapper's handler. A label paired with another
    // kind's into_ would dereference an empty optional.
    case Handler::Kind::Map: return KelpMap(*std::move(h).into_map());
    case Handler::Kind::List: return KelpList(*std::move(h).into_list());
    case Handler::Kind::Text: return KelpText(*std::move(h).into_text());
    case Handler::Kind::Tree: return KelpTree(*std::move(h).into_tree());
    case Handler::Kind::MovableList: return KelpMovableList(*std::move(h).into_movable_list());
    case Handler::Kind::Unknown: return KelpUnknown(*std::move(h).into_unknown());
  }
  // The switch has no default label, so compilers that warn about unhandled enumerators can point
  // out a newly added handler kind; at run time such a kind stops here.
  fatal("a handler kind without a public wrapper");
}

namespace {

std::string_view kind_name(KelpContainer::Kind k) {
  switch (k) {
    case KelpContainer::Kind::List: return "List";
    case KelpContainer::Kind::Map: return "Map";
    case KelpContainer::Kind::Text: return "Text";
    case KelpContainer::Kind::Tree: return "Tree";
    case KelpContainer::Kind::MovableList: return "MovableList";
    case KelpContainer::Kind::Unknown: return "Unknown";
  }
  fatal("internal error: entered unreachable code");
}

}  // namespace

// The members below ask the wrapper of whichever kind is held: every
// wrapper answers them by the same names.

KelpContainer::Kind KelpContainer::kind() const {
  // The variant holds one alternative at a time, so the order of these tests does not matter.
  // Unknown is what remains: a wrapper kind added to the variant without a test here would report
  // itself as Unknown.
  if (as_map()) return Kind::Map;
  if (as_list()) return Kind::List;
  if (as_tree()) return Kind::Tree;
  if (as_text()) return Kind::Text;
  if (as_movable_list()) return Kind::MovableList;
  return Kind::Unknown;
}

ContainerType KelpContainer::get_type() const {
  return std::visit([](const auto& w) { return w.handler().container_type(); }, v_);
}

ContainerID KelpContainer::id() const {
  return std::visit([](const auto& w) { return w.id(); }, v_);
}

bool KelpContainer::is_deleted() const {
  return std::visit([](const auto& w) { return w.is_deleted(); }, v_);
}

std::optional<KelpContainer> KelpContainer::get_attached() const {
  // Each wrapper returns an optional of its own type, while std::visit needs one result type for
  // all alternatives; hence the spelled-out return type and the rewrapping.
  return std::visit(
      [](const auto& w) -> std::optional<KelpContainer> {
        auto a = w.get_attached();
        if (!a) return std::nullopt;
        return KelpContainer(std::move(*a));
      },
      v_);
}

std::optional<KelpDoc> KelpContainer::doc() const {
  return std::visit([](const auto& w) { return w.doc(); }, v_);
}

Handler KelpContainer::to_handler() const {
  return std::visit([](const auto& w) { return Handler(w.handler()); }, v_);
}

std::string KelpContainer::debug_string() const {
  return std::string(kind_name(kind())) + "(" + std::visit([](const auto& w) { return w.debug_string(); }, v_) + ")";
}

// ---- KelpValueOrContainer ----

Result<KelpValue> KelpValueOrContainer::get_deep_value() const {
  if (is_value()) return value();
  if (const KelpMap* m = container().as_map()) return m->get_deep_value();
  if (const KelpList* l = container().as_list()) return l->get_deep_value();
  if (const KelpTree* t = container().as_tree()) return t->get_deep_value();
  if (const KelpMovableList* ml = container().as_movable_list()) return ml->get_deep_value();
  if (const KelpText* t = container().as_text()) return KelpValue::from_string(t->to_string());
  // Five kinds have returned by now, which leaves only KelpUnknown.
  return KelpValue();
}

ValueOrHandler KelpValueOrContainer::into_value_or_handler() && {
  if (is_value()) return ValueOrHandler(std::move(*this).into_value());
  // into_container gives a temporary, and to_handler is const, so the handler is taken from that
  // temporary without being moved out of it.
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
