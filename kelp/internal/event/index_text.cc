/*
 * Classifies path text by trying a position, then a tree node, then falling back to a key.
 */
#include "kelp/internal/event/index_text.h"

#include <charconv>
#include <cstdint>

#include "kelp/common/error.h"
#include "kelp/common/id.h"

namespace kelp {

Index index_from_text(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return Index::key(InternalString(text));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both checks matter: "12@7" parses as 12 but stops at '@', so it goes on to the id attempt.
  if (ec == std::errc() && end == text.data() + text.size()) return Index::seq(n);
  Result<ID> id = ID::try_from_str(text);
  if (id.ok()) return Index::node(TreeID{id.value().peer, id.value().counter});
  return Index::key(InternalString(text));
}

}  // namespace kelp
