// The reads a list and a movable list answer alike over their different
// states: an item as a value or a handle, and an item that must be a child.
#ifndef KELP_INTERNAL_HANDLER_LIST_READS_H_
#define KELP_INTERNAL_HANDLER_LIST_READS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kelp/base/result.h"
#include "kelp/internal/handler/basic_handler.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

// The item at `pos` of `h`, a list or movable list handle: a child
// container attached reads as its handle.
template <typename Handle>
std::optional<ValueOrHandler> list_value_or_handler(const Handle& h, uint64_t pos) {
  if (const BasicHandler* b = h.basic()) {
    std::optional<KelpValue> v = h.get(pos);
    if (!v) return std::nullopt;
    return ValueOrHandler::from_state_value(std::move(*v), b->doc);
  }
  return detached_list_item(**h.detached_state(), pos);
}

// The child container at `pos`: OutOfBound past the end, ArgErr on a value.
template <typename Handle>
Result<Handler> list_child_handler(const Handle& h, uint64_t pos) {
  std::optional<ValueOrHandler> item = list_value_or_handler(h, pos);
  if (!item) return KelpError::OutOfBound(pos, h.len(), KELP_POSITION);
  if (item->is_value()) {
    std::string found = h.is_attached() ? item->value().debug_string() : item->debug_string();
    return KelpError::ArgErr("Expected container at index " + std::to_string(pos) + ", but found " + found);
  }
  return std::move(*item).into_handler();
}

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_LIST_READS_H_
