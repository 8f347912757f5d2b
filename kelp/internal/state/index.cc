/*
 * Renders an Index as debug text, calling only the accessor that matches its kind.
 */
#include "kelp/internal/state/index.h"

#include "kelp/common/debug.h"

namespace kelp {

std::string Index::debug_string() const {
  switch (kind()) {
    case Kind::Key: return "Index::Key(" + debug_quoted(as_key().as_str()) + ")";
    case Kind::Seq: return "Index::Seq(" + std::to_string(as_seq()) + ")";
    case Kind::Node: return "Index::Node(" + as_node().debug_string() + ")";
  }
  // A kind outside the three cases gives an empty string.
  return {};
}

}  // namespace kelp
