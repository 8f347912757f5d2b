// The document's operations on root containers that go through container
// handles; apart from the document so that its own code does not depend on
// the handler layer.
#include <cstdio>

#include "kelp/base/fatal.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "kelp/internal/handler/tree_handler.h"

namespace kelp {

MapHandler KelpDocImpl::get_map(std::string_view root_name) const {
  return MapHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::Map), *this);
}

ListHandler KelpDocImpl::get_list(std::string_view root_name) const {
  return ListHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::List), *this);
}

TreeHandler KelpDocImpl::get_tree(std::string_view root_name) const {
  return TreeHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::Tree), *this);
}

MovableListHandler KelpDocImpl::get_movable_list(std::string_view root_name) const {
  return MovableListHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::MovableList),
                                          *this);
}

TextHandler KelpDocImpl::get_text(std::string_view root_name) const {
  return TextHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::Text), *this);
}

namespace {

// The attached handle of a container the document holds (the caller made
// sure); an id of another kind is a fatal stop.
template <typename H>
H known_container(const KelpDocImpl& doc, const ContainerID& id) {
  if (!doc.has_container(id)) fatal("assertion failed: self.has_container(&id)");
  if (id.container_type() != ContainerType(H::kKind)) fatal("called `Result::unwrap()` on an `Err` value");
  return H::new_attached(id, doc);
}

}  // namespace

TextHandler KelpDocImpl::get_text(const ContainerID& id) const { return known_container<TextHandler>(*this, id); }

ListHandler KelpDocImpl::get_list(const ContainerID& id) const { return known_container<ListHandler>(*this, id); }

MovableListHandler KelpDocImpl::get_movable_list(const ContainerID& id) const {
  return known_container<MovableListHandler>(*this, id);
}

void KelpDocImpl::delete_root_container(const ContainerID& id) {
  if (!id.is_root() || !has_container(id)) return;
  Result<void> cleared;
  switch (id.container_type().kind) {
    case ContainerType::Map:
    case ContainerType::List:
    case ContainerType::Tree:
    case ContainerType::MovableList:
    case ContainerType::Text:
    case ContainerType::Unknown: cleared = Handler::new_attached(id, *this).clear(); break;
    default:
      // The handles of these kinds come with their containers.
      cleared = KelpError::NotImplemented("clearing a root " + id.container_type().to_string());
      break;
  }
  if (!cleared.ok()) {
    std::fprintf(stderr, "Failed to clear handler: %s\n", cleared.error().debug_string().c_str());
    return;
  }
  inner_->config.add_deleted_root(id);
}

}  // namespace kelp
