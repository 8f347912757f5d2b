/*
 * Implements the members that the container kinds share, each as one branch: an attached handle
 * goes through its BasicHandler to the document, while a detached one works on the record that its
 * copies share. Where the kinds differ, the detached reads call back into Self for local_value or
 * local_deep_value, and the attached clear calls Self's clear_with_txn inside a transaction. The
 * bodies are templates defined here rather than in the header, so a kind links only through its
 * explicit instantiation at the end.
 */
#include "kelp/internal/handler/handler_core.h"

#include <mutex>

#include "kelp/common/debug.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

template <typename Self, typename Record>
Self HandlerCore<Self, Record>::new_detached() {
  return Self(std::make_shared<Record>());
}

template <typename Self, typename Record>
Self HandlerCore<Self, Record>::new_attached(ContainerID id, KelpDocImpl doc) {
  // The type is checked before the id is moved into the BasicHandler, so a handle can never be
  // built over a container of another kind.
  if (id.container_type() != ContainerType(Self::kKind)) fatal("called `Option::unwrap()` on a `None` value");
  return Self(BasicHandler::make(std::move(id), std::move(doc)));
}

template <typename Self, typename Record>
Self HandlerCore<Self, Record>::attach_target(const BasicHandler& parent, const ContainerID& new_id) {
  if (new_id.container_type() != ContainerType(Self::kKind)) fatal("called `Result::unwrap()` on an `Err` value");
  return Self(BasicHandler::make(new_id, parent.doc));
}

template <typename Self, typename Record>
ContainerID HandlerCore<Self, Record>::id() const {
  if (const BasicHandler* b = basic()) return b->id;
  // To tell detached handles apart, same_handle compares record pointers and not this id.
  return detached_placeholder_id(Self::kKind);
}

template <typename Self, typename Record>
ContainerIdx HandlerCore<Self, Record>::idx() const {
  if (const BasicHandler* b = basic()) return b->container_idx;
  return kDetachedContainerIdx;
}

template <typename Self, typename Record>
std::optional<KelpDocImpl> HandlerCore<Self, Record>::doc() const {
  if (const BasicHandler* b = basic()) return b->doc;
  return std::nullopt;
}

template <typename Self, typename Record>
bool HandlerCore<Self, Record>::is_deleted() const {
  if (const BasicHandler* b = basic()) return b->is_deleted();
  return false;
}

template <typename Self, typename Record>
Result<void> HandlerCore<Self, Record>::clear() const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return self().clear_with_txn(txn); });
  }
  // With basic() null the variant must hold the record, so both dereferences have a target. The
  // method is const because the handle stays the same; the shared record changes, and every copy
  // of the handle sees it emptied.
  Record& rec = **detached_state();
  std::lock_guard<std::mutex> lock(rec.mu);
  rec.value.clear();
  return {};
}

template <typename Self, typename Record>
KelpValue HandlerCore<Self, Record>::get_value() const {
  if (const BasicHandler* b = basic()) return b->get_value();
  return self().local_value();
}

template <typename Self, typename Record>
Result<KelpValue> HandlerCore<Self, Record>::get_deep_value() const {
  if (const BasicHandler* b = basic()) return b->get_deep_value();
  return self().local_deep_value();
}

template <typename Self, typename Record>
Result<KelpValue> HandlerCore<Self, Record>::deep_value_with_id(std::string_view detached_method) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer(detached_method);
  return b->get_deep_value_with_id();
}

template <typename Self, typename Record>
std::optional<Self> HandlerCore<Self, Record>::attached_handler() const {
  if (is_attached()) return self();
  Record& rec = **detached_state();
  // copy_list_into writes `attached` under this same mutex, so the read has to take it too.
  std::lock_guard<std::mutex> lock(rec.mu);
  if (!rec.attached) return std::nullopt;
  return Self(*rec.attached);
}

template <typename Self, typename Record>
Handler HandlerCore<Self, Record>::to_handler() const {
  return Handler(self());
}

template <typename Self, typename Record>
bool HandlerCore<Self, Record>::same_handle(const Self& o) const {
  if (basic() && o.basic()) return basic()->same_container(*o.basic());
  if (is_detached() && o.is_detached()) return detached_state()->get() == o.detached_state()->get();
  // One attached and one detached handle never match, even when the attached one was copied from
  // the other's record.
  return false;
}

template <typename Self, typename Record>
std::string HandlerCore<Self, Record>::debug_string() const {
  if (const BasicHandler* b = basic()) return std::string(Self::kName) + " " + b->id.to_string();
  return std::string(Self::kName) + " Detached";
}

// One line a kind.
template class HandlerCore<MapHandler, DetachedMapState>;
template class HandlerCore<ListHandler, DetachedListState>;
template class HandlerCore<TreeHandler, DetachedTreeState>;
template class HandlerCore<MovableListHandler, DetachedMovableListState>;
template class HandlerCore<TextHandler, DetachedTextState>;

}  // namespace kelp
