// copy_list_into: the attach step a list and a movable list share, copying
// their content into a new container by value.
#ifndef KELP_INTERNAL_HANDLER_LIST_COPY_H_
#define KELP_INTERNAL_HANDLER_LIST_COPY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelp/base/fatal.h"
#include "kelp/base/result.h"
#include "kelp/internal/handler/basic_handler.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

class Transaction;  // kelp/internal/doc

// Copies `source`, a list or movable list handle attached or detached, into
// `target`, freshly attached under a parent: by value, one insert per
// element (a movable list's moves are not replayed). A detached source's
// record then names the target as its newest attachment.
template <typename Handle>
Result<Handle> copy_list_into(Transaction& txn, const Handle& source, Handle target) {
  std::vector<ValueOrHandler> entries;
  std::shared_ptr<typename std::remove_reference_t<decltype(**source.detached_state())>> record;
  if (const BasicHandler* b = source.basic()) {
    KelpValue v = b->get_value();
    if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
    entries.reserve(v.as_list().size());
    for (const KelpValue& item : v.as_list()) entries.push_back(ValueOrHandler::from_state_value(item, b->doc));
  } else {
    record = *source.detached_state();
    std::lock_guard<std::mutex> lock(record->mu);
    entries = record->value;
  }
  uint64_t pos = 0;
  for (ValueOrHandler& item : entries) {
    if (item.is_value()) {
      KELP_TRY(target.insert_with_txn(txn, pos, std::move(item).into_value()));
    } else {
      Result<Handler> child = target.insert_container_with_txn(txn, pos, item.handler());
      if (!child) return std::move(child).error();
    }
    ++pos;
  }
  if (record) {
    std::lock_guard<std::mutex> lock(record->mu);
    record->attached = *target.basic();
  }
  return target;
}

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_LIST_COPY_H_
