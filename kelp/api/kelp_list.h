// KelpList: the public handle of a list container; every operation forwards
// to its ListHandler and returns that result unchanged.
//
//   kelp::KelpList list(doc.get_list("items"));
//   list.push(kelp::KelpValue::from_text("a"));
//   auto child = list.insert_container(1, kelp::KelpMap::create().to_container());
//
// A list made by create() is detached: it holds its entries itself until it
// is inserted into an attached container, which copies it into the
// document. Copying a KelpList copies the handle, never the content.
#ifndef KELP_API_KELP_LIST_H_
#define KELP_API_KELP_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/base/result.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"
#include "kelp/internal/handler/list_handler.h"

namespace kelp {

class KelpContainer;
class KelpValueOrContainer;

class KelpList {
 public:
  explicit KelpList(ListHandler h) : handler(std::move(h)) {}
  // A new detached empty list.
  static KelpList create();

  // Inserts a plain value at `pos` (len() appends): OutOfBound past the
  // end, ArgErr for a Container value (use insert_container).
  Result<void> insert(uint64_t pos, KelpValue v) const { return handler.insert(pos, std::move(v)); }
  Result<void> push(KelpValue v) const { return handler.push(std::move(v)); }
  // Creates a child container at `pos` holding a copy of `child`'s content
  // and returns it (attached when this list is).
  Result<KelpContainer> insert_container(uint64_t pos, const KelpContainer& child) const;
  // Removes [pos, pos + len): OutOfBound when the range passes the end.
  Result<void> delete_(uint64_t pos, uint64_t len) const { return handler.delete_(pos, len); }
  Result<void> clear() const { return handler.clear(); }
  // Removes the last element and returns its value; none when empty.
  Result<std::optional<KelpValue>> pop() const { return handler.pop(); }

  // The element at `pos`, a child container as the container of its kind;
  // none past the end.
  std::optional<KelpValueOrContainer> get(uint64_t pos) const;
  uint64_t len() const { return handler.len(); }
  bool is_empty() const { return handler.is_empty(); }
  KelpValue get_value() const { return handler.get_value(); }
  KelpValue get_deep_value() const { return handler.get_deep_value(); }
  // The values in order, children as Container values.
  std::vector<KelpValue> to_vec() const;
  std::optional<ID> get_id_at(uint64_t pos) const { return handler.get_id_at(pos); }
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const { return handler.get_cursor(pos, side); }

  // Detached: Normal {peer 18446744073709551615, counter 0, List}.
  ContainerID id() const { return handler.id(); }
  bool is_deleted() const { return handler.is_deleted(); }
  // This list when attached; for a detached one the container it was last
  // inserted as, none if never.
  std::optional<KelpList> get_attached() const;
  // The document with auto-commit started; none when detached.
  std::optional<KelpDoc> doc() const;
  KelpContainer to_container() const;
  // The list inside `c`; none when `c` is of another kind.
  static std::optional<KelpList> try_from_container(KelpContainer c);

  // "KelpList { handler: ListHandler cid:... }".
  std::string debug_string() const { return "KelpList { handler: " + handler.debug_string() + " }"; }

  ListHandler handler;
};

}  // namespace kelp

#endif  // KELP_API_KELP_LIST_H_
