/*
 * Forwards each call on a container handle to the handle of the kind it holds in the variant v_,
 * and turns list and map items into values, children into handles or ids. An attached handle is
 * made from an id and a document; a detached one starts from its kind alone and keeps its content
 * in a record that its copies share. detached_record gives that record's address as an identity,
 * and detached_reaches follows such addresses through nested children. ValueOrHandler builds on
 * the same dispatch whenever an item is a child container.
 */
#include "kelp/internal/handler/handler.h"

#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"

namespace kelp {

// ---- Handler ----

Handler Handler::new_attached(ContainerID id, KelpDocImpl doc) {
  // The kind is read out first because the next line moves the id away.
  ContainerType::Kind kind = id.container_type().kind;
  BasicHandler core = BasicHandler::make(std::move(id), std::move(doc));
  if (kind == ContainerType::Map) return MapHandler(std::move(core));
  if (kind == ContainerType::List) return ListHandler(std::move(core));
  if (kind == ContainerType::Tree) return TreeHandler(std::move(core));
  if (kind == ContainerType::Text) return TextHandler(std::move(core));
  if (kind == ContainerType::MovableList) return MovableListHandler(std::move(core));
  // Whatever kind is left still gets a handle, so this cannot fail; new_detached answers none for
  // the same kinds.
  return UnknownHandler(std::move(core));
}

std::optional<Handler> Handler::new_detached(ContainerType kind) {
  if (kind == ContainerType(ContainerType::Map)) return Handler(MapHandler::new_detached());
  if (kind == ContainerType(ContainerType::List)) return Handler(ListHandler::new_detached());
  if (kind == ContainerType(ContainerType::Tree)) return Handler(TreeHandler::new_detached());
  if (kind == ContainerType(ContainerType::Text)) return Handler(TextHandler::new_detached());
  if (kind == ContainerType(ContainerType::MovableList)) return Handler(MovableListHandler::new_detached());
  return std::nullopt;
}

namespace {

// The kind codes of Handler are those of ContainerType.
static_assert(static_cast<int>(Handler::Kind::Text) == ContainerType::Text);
static_assert(static_cast<int>(Handler::Kind::Map) == ContainerType::Map);
static_assert(static_cast<int>(Handler::Kind::List) == ContainerType::List);
static_assert(static_cast<int>(Handler::Kind::MovableList) == ContainerType::MovableList);
static_assert(static_cast<int>(Handler::Kind::Tree) == ContainerType::Tree);
static_assert(static_cast<int>(Handler::Kind::Unknown) == ContainerType::Unknown);

std::string_view kind_name(Handler::Kind k) {
  switch (k) {
    case Handler::Kind::Text: return "Text";
    case Handler::Kind::Map: return "Map";
    case Handler::Kind::List: return "List";
    case Handler::Kind::MovableList: return "MovableList";
    case Handler::Kind::Tree: return "Tree";
    case Handler::Kind::Unknown: return "Unknown";
  }
  // Reached only with a value that no case names, such as one cast from a stray integer.
  fatal("internal error: entered unreachable code");
}

// The handles a detached list's record holds, onto `stack`.
void push_detached_children(DetachedState<DetachedList>& st, std::vector<Handler>& stack) {
  // Children are copied out under this record's lock, which is released on return, before the walk
  // locks any of them.
  std::lock_guard<std::mutex> lock(st.mu);
  for (const ValueOrHandler& item : st.value) {
    if (item.is_handler()) stack.push_back(item.handler());
  }
}

}  // namespace

// Every member below asks the handle of whichever kind is held: each kind's
// handle answers these by the same names.

Handler::Kind Handler::kind() const {
  // A plain cast, which holds only because the static_asserts above tie the two sets of codes
  // together.
  return std::visit([](const auto& h) { return static_cast<Kind>(h.kKind); }, v_);
}

ContainerType Handler::container_type() const {
  return std::visit([](const auto& h) { return h.container_type(); }, v_);
}

const BasicHandler* Handler::basic() const {
  return std::visit(
      [](const auto& h) -> const BasicHandler* {
        // The unknown kind's basic() gives the core itself and the others' a pointer to it, so the
        // choice is made at compile time; one expression would not fit both.
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, UnknownHandler>) {
          return &h.basic();
        } else {
          return h.basic();
        }
      },
      v_);
}

ContainerID Handler::id() const {
  // std::visit needs one return type for all kinds; spelling it out lets a kind's id() return
  // either a reference or a value, and the caller gets its own copy.
  return std::visit([](const auto& h) -> ContainerID { return h.id(); }, v_);
}

ContainerIdx Handler::idx() const {
  return std::visit([](const auto& h) { return h.idx(); }, v_);
}

std::optional<KelpDocImpl> Handler::doc() const {
  return std::visit([](const auto& h) -> std::optional<KelpDocImpl> { return h.doc(); }, v_);
}

bool Handler::is_attached() const {
  return std::visit([](const auto& h) { return h.is_attached(); }, v_);
}

bool Handler::is_deleted() const {
  return std::visit([](const auto& h) { return h.is_deleted(); }, v_);
}

std::optional<Handler> Handler::attached_handler() const {
  return std::visit(
      [](const auto& h) -> std::optional<Handler> {
        auto a = h.attached_handler();
        if (!a) return std::nullopt;
        return Handler(std::move(*a));
      },
      v_);
}

// On a match the inner handle is moved out, and this Handler still reports the same kind but holds
// a moved-from handle. On a mismatch nothing is moved, so another into_ call can follow. The other
// into_ methods work alike.
std::optional<TextHandler> Handler::into_text() && {
  if (TextHandler* t = std::get_if<TextHandler>(&v_)) return std::move(*t);
  return std::nullopt;
}

std::optional<MapHandler> Handler::into_map() && {
  if (MapHandler* m = std::get_if<MapHandler>(&v_)) return std::move(*m);
  return std::nullopt;
}

std::optional<ListHandler> Handler::into_list() && {
  if (ListHandler* l = std::get_if<ListHandler>(&v_)) return std::move(*l);
  return std::nullopt;
}

std::optional<TreeHandler> Handler::into_tree() && {
  if (TreeHandler* t = std::get_if<TreeHandler>(&v_)) return std::move(*t);
  return std::nullopt;
}

std::optional<MovableListHandler> Handler::into_movable_list() && {
  if (MovableListHandler* m = std::get_if<MovableListHandler>(&v_)) return std::move(*m);
  return std::nullopt;
}

std::optional<UnknownHandler> Handler::into_unknown() && {
  if (UnknownHandler* u = std::get_if<UnknownHandler>(&v_)) return std::move(*u);
  return std::nullopt;
}

KelpValue Handler::get_value() const {
  return std::visit([](const auto& h) { return h.get_value(); }, v_);
}

Result<KelpValue> Handler::get_deep_value() const {
  return std::visit([](const auto& h) -> Result<KelpValue> { return h.get_deep_value(); }, v_);
}

Result<void> Handler::clear() const {
  return std::visit([](const auto& h) { return h.clear(); }, v_);
}

Result<Handler> Handler::attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const {
  return std::visit(
      [&](const auto& h) -> Result<Handler> {
        // A failure returns from the lambda and so becomes the result of the whole visit; on
        // success the kind's own handle type is wrapped back into a Handler.
        KELP_ASSIGN_OR_RETURN(auto attached, h.attach(txn, parent, new_id));
        return Handler(std::move(attached));
      },
      v_);
}

// The address of the record behind a detached handle, or null for an attached handle and for a
// kind without records. It serves for comparison only: it has lost its type and does not keep the
// record alive.
const void* Handler::detached_record() const {
  return std::visit(
      [](const auto& h) -> const void* {
        if constexpr (requires { h.detached_state(); }) {
          if (h.is_detached()) return h.detached_state()->get();
        }
        return nullptr;
      },
      v_);
}

// Whether `record` is this handle's own record or lies anywhere below it. For a list holding a map
// that holds a text, the text's record is found on the third pop, and the list's own on the first.
// A null `record` gives false, since null addresses are skipped before the comparison.
bool Handler::detached_reaches(const void* record) const {
  // An explicit stack over the records, each once: nesting of any depth,
  // and a record met twice, end the walk. A text holds no children.
  std::vector<Handler> stack{*this};
  std::unordered_set<const void*> seen;
  while (!stack.empty()) {
    // Moved out before the pop so that `h` keeps the record alive while it is read; the locks
    // below are declared later and so are released before `h` goes.
    Handler h = std::move(stack.back());
    stack.pop_back();
    const void* rec = h.detached_record();
    // Attached children have no record and end their branch here. Inserting into `seen` is also
    // what stops a record from being expanded twice.
    if (rec == nullptr || !seen.insert(rec).second) continue;
    // Compared before the kind is looked at, so a text can match although it has no branch below.
    if (rec == record) return true;
    if (const MapHandler* m = h.as_map()) {
      DetachedMapState& st = **m->detached_state();
      std::lock_guard<std::mutex> lock(st.mu);
      for (const auto& [key, item] : st.value) {
        if (item.is_handler()) stack.push_back(item.handler());
      }
    } else if (const ListHandler* l = h.as_list()) {
      push_detached_children(**l->detached_state(), stack);
    } else if (const MovableListHandler* ml = h.as_movable_list()) {
      push_detached_children(**ml->detached_state(), stack);
    } else if (const TreeHandler* t = h.as_tree()) {
      DetachedTreeState& st = **t->detached_state();
      std::lock_guard<std::mutex> lock(st.mu);
      // This goes over the table of metas, not the child lists, so nodes left under a deleted one
      // are walked too.
      for (const auto& [id, meta] : st.value.node_metas) stack.push_back(Handler(meta));
    }
  }
  return false;
}

bool Handler::same_handle(const Handler& o) const {
  return std::visit(
      [](const auto& a, const auto& b) {
        // The visit is compiled for every pairing of kinds, but same_handle takes its own kind, so
        // mixed pairs must drop that call at compile time and answer false.
        if constexpr (std::is_same_v<decltype(a), decltype(b)>) {
          return a.same_handle(b);
        } else {
          return false;
        }
      },
      v_, o.v_);
}

std::string Handler::debug_string() const {
  return std::string(kind_name(kind())) + "(" + std::visit([](const auto& h) { return h.debug_string(); }, v_) + ")";
}

// ---- BasicHandler ----

std::optional<Handler> BasicHandler::get_parent() const {
  std::optional<ContainerIdx> parent = doc.arena().get_parent(container_idx);
  // A container for which the arena records no parent gives none; that is not an error.
  if (!parent) return std::nullopt;
  std::optional<ContainerID> id = doc.arena().idx_to_id(*parent);
  // An index the arena names as a parent must also have an id there; failing that, the program
  // stops rather than reporting no parent.
  if (!id) fatal("called `Option::unwrap()` on a `None` value");
  if (id->container_type().kind == ContainerType::Unknown) fatal("not yet implemented");
  return Handler::new_attached(std::move(*id), doc);
}

// ---- UnknownHandler ----

Result<UnknownHandler> UnknownHandler::attach(Transaction&, const BasicHandler& parent,
                                              const ContainerID& new_id) const {
  // The caller must pass an id of the same container type; a mismatch is fatal and does not come
  // back as an error Result.
  if (new_id.container_type() != core_.id.container_type()) fatal("called `Result::unwrap()` on an `Err` value");
  // No content is copied and no op is made here: the result is just a handle on `new_id` in the
  // parent's document.
  return UnknownHandler(BasicHandler::make(new_id, parent.doc));
}

Handler UnknownHandler::to_handler() const { return Handler(*this); }

// ---- ValueOrHandler ----

ValueOrHandler ValueOrHandler::from_state_value(KelpValue v, const KelpDocImpl& doc) {
  // A container value holds just an id, so it needs `doc` to become a usable child handle.
  if (v.is_container()) return Handler::new_attached(v.as_container(), doc);
  return ValueOrHandler(std::move(v));
}

KelpValue ValueOrHandler::to_value() const {
  if (is_value()) return value();
  return KelpValue::from_container(handler().id());
}

KelpValue ValueOrHandler::to_unresolved_value() const {
  if (is_value()) return value();
  ContainerType type = handler().container_type();
  // Tested first, so that an unknown kind yields a default KelpValue and empty_value() is not
  // asked for it.
  if (type.kind == ContainerType::Unknown) return KelpValue();
  return type.empty_value();
}

Result<KelpValue> ValueOrHandler::to_deep_value() const {
  // A plain value cannot fail; an error can come only from expanding a child.
  if (is_value()) return value();
  return handler().get_deep_value();
}

std::string ValueOrHandler::debug_string() const {
  if (is_value()) return "Value(" + value().debug_string() + ")";
  // The child adds its own kind name, so a list child prints as "Handler(List(...))".
  return "Handler(" + handler().debug_string() + ")";
}

}  // namespace kelp
