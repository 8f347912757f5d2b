// KelpDoc::get_map lives apart from the document so that the document's own
// code does not depend on the handler layer's headers.
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {

MapHandler KelpDoc::get_map(std::string_view root_name) const {
  return MapHandler::new_attached(ContainerID::new_root(InternalString(root_name), ContainerType::Map), *this);
}

}  // namespace kelp
