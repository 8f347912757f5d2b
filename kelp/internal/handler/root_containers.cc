// The document's operations on root containers that go through container
// handles; apart from the document so that its own code does not depend on
// the handler layer.
#include <cstdio>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"

namespace kelp {

MapHandler KelpDocImpl::get_map(std::string_view root_name) const {
  return MapHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::Map), *this);
}

ListHandler KelpDocImpl::get_list(std::string_view root_name) const {
  return ListHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::List), *this);
}

MovableListHandler KelpDocImpl::get_movable_list(std::string_view root_name) const {
  return MovableListHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::MovableList),
                                          *this);
}

void KelpDocImpl::delete_root_container(const ContainerID& id) {
  if (!id.is_root() || !has_container(id)) return;
  Result<void> cleared;
  switch (id.container_type().kind) {
    case ContainerType::Map:
    case ContainerType::List:
    case ContainerType::MovableList:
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
