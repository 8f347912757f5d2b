// KelpList: the public handle of a list container; every operation forwards
// to its ListHandler (kelp/internal/handler) and returns that result
// unchanged.
//
//   kelp::KelpList list(doc.get_list("items"));
//   list.push(kelp::KelpValue::from_text("a"));
//   auto child = list.insert_container(1, kelp::KelpMap::create().to_container());
//
// A list made by create() is detached: it holds its entries itself until it
// is inserted into an attached container, which copies it into the
// document. Copying a KelpList copies the handle, never the content. Its
// id, document and attachment are the wrapper's (kelp_wrapper.h).
#ifndef KELP_API_KELP_LIST_H_
#define KELP_API_KELP_LIST_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_wrapper.h"
#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"

namespace kelp {

class KelpContainer;
class KelpValueOrContainer;
class ListHandler;

class KelpList : public KelpWrapper<KelpList, ListHandler> {
 public:
  static constexpr std::string_view kName = "KelpList";
  using KelpWrapper::KelpWrapper;

  // A new detached empty list.
  static KelpList create();

  // Inserts a plain value at `pos` (len() appends): OutOfBound past the
  // end, ArgErr for a Container value (use insert_container).
  Result<void> insert(uint64_t pos, KelpValue v) const;
  Result<void> push(KelpValue v) const;
  // Creates a child container at `pos` holding a copy of `child`'s content
  // and returns it (attached when this list is).
  Result<KelpContainer> insert_container(uint64_t pos, const KelpContainer& child) const;
  // Removes [pos, pos + len): OutOfBound when the range passes the end.
  Result<void> delete_(uint64_t pos, uint64_t len) const;
  Result<void> clear() const;
  // Removes the last element and returns its value; none when empty.
  Result<std::optional<KelpValue>> pop() const;

  // The element at `pos`, a child container as the container of its kind;
  // none past the end.
  std::optional<KelpValueOrContainer> get(uint64_t pos) const;
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  KelpValue get_value() const;
  // Errors: an attached container's stored record that does not decode.
  Result<KelpValue> get_deep_value() const;
  // The values in order, children as Container values.
  std::vector<KelpValue> to_vec() const;
  std::optional<ID> get_id_at(uint64_t pos) const;
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const;
};

}  // namespace kelp

#endif  // KELP_API_KELP_LIST_H_
