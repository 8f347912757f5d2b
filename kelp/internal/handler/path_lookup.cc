// Lookup by path: any value or container of a document, reached from a
// root by keys, positions and tree nodes; the answer is a plain value or an
// attached handle.
#include <string_view>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/index_text.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

std::optional<ValueOrHandler> KelpDocImpl::value_at_path(const std::vector<Index>& path) const {
  Result<std::optional<KelpValue>> found = std::optional<KelpValue>();
  {
    StateGuard sg = inner_->state.lock();
    found = (*sg)->get_value_by_path(path);
  }
  // A stored record that does not decode holds nothing readable.
  if (!found.ok() || !*found) return std::nullopt;
  // The handle is made with the state lock released: registering the
  // container takes only the arena's tables.
  return ValueOrHandler::from_state_value(std::move(**found), *this);
}

std::optional<ValueOrHandler> KelpDocImpl::value_at_text_path(std::string_view path) const {
  std::vector<Index> steps;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    steps.push_back(index_from_text(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return value_at_path(steps);
}

}  // namespace kelp
