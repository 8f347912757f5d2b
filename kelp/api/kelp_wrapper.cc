/*
 * Answers identity questions for every container handle by asking the handler it holds, then wraps
 * the results in public types. The member bodies are visible here alone, so the explicit
 * instantiations at the end are what gives other sources something to link against; a kind without
 * its line there fails at link time.
 */
#include "kelp/api/kelp_wrapper.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

// The handler moves into one shared const object, so copying a handle later costs a pointer copy.
template <typename Self, typename H>
KelpWrapper<Self, H>::KelpWrapper(H h) : handler_(std::make_shared<const H>(std::move(h))) {}

template <typename Self, typename H>
ContainerID KelpWrapper<Self, H>::id() const {
  return handler_->id();
}

template <typename Self, typename H>
bool KelpWrapper<Self, H>::is_deleted() const {
  return handler_->is_deleted();
}

// The result holds a handler object of its own; this handle is left unchanged, and a detached one
// stays detached.
template <typename Self, typename H>
std::optional<Self> KelpWrapper<Self, H>::get_attached() const {
  std::optional<H> a = handler_->attached_handler();
  if (!a) return std::nullopt;
  return Self(std::move(*a));
}

template <typename Self, typename H>
std::optional<KelpDoc> KelpWrapper<Self, H>::doc() const {
  std::optional<KelpDocImpl> d = handler_->doc();
  if (!d) return std::nullopt;
  // Done before the public handle exists, so a caller never gets a document without auto-commit
  // from here. It acts on the document even though this method is const.
  d->start_auto_commit();
  return KelpDoc(std::move(*d));
}

template <typename Self, typename H>
KelpContainer KelpWrapper<Self, H>::to_container() const {
  // The cast is valid because each kind derives from KelpWrapper with itself as Self.
  return KelpContainer(static_cast<const Self&>(*this));
}

template <typename Self, typename H>
std::optional<Self> KelpWrapper<Self, H>::try_from_container(KelpContainer c) {
  return std::move(c).template into<Self>();
}

template <typename Self, typename H>
std::string KelpWrapper<Self, H>::debug_string() const {
  return std::string(Self::kName) + " { handler: " + handler_->debug_string() + " }";
}

// One line a kind.
template class KelpWrapper<KelpList, ListHandler>;
template class KelpWrapper<KelpMap, MapHandler>;
template class KelpWrapper<KelpTree, TreeHandler>;
template class KelpWrapper<KelpMovableList, MovableListHandler>;
template class KelpWrapper<KelpText, TextHandler>;
template class KelpWrapper<KelpUnknown, UnknownHandler>;

}  // namespace kelp
