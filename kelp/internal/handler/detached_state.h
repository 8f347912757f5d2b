// DetachedState: the content of a detached container handle, shared by every
// copy of the handle and guarded by its own mutex (outside the document lock
// order). Nested records are always locked parent before child.
//
// Each kind's record is a struct of its own, so that the kind's handle (and
// HandlerCore) can name it by declaration; its content has clear().
#ifndef KELP_INTERNAL_HANDLER_DETACHED_STATE_H_
#define KELP_INTERNAL_HANDLER_DETACHED_STATE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/hash.h"
#include "kelp/common/id.h"
#include "kelp/internal/container/richtext/richtext_state.h"
#include "kelp/internal/handler/basic_handler.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

template <typename T>
struct DetachedState {
  DetachedState() = default;
  DetachedState(const DetachedState&) = delete;
  DetachedState& operator=(const DetachedState&) = delete;

  std::mutex mu;
  T value;  // the kind's local content
  // Empty until the content is first copied into a document; then the core
  // of the newest container made from this record.
  std::optional<BasicHandler> attached;
};

// A detached map's content. No tombstones: a removed key is gone.
using DetachedMap = std::unordered_map<std::string, ValueOrHandler, TextHash, std::equal_to<>>;
struct DetachedMapState : DetachedState<DetachedMap> {
  // Releases nested records with an explicit stack: a chain of nested maps
  // of any depth is torn down without deep recursion.
  ~DetachedMapState();
};

// A detached list's content, in list order.
using DetachedList = std::vector<ValueOrHandler>;
struct DetachedListState : DetachedState<DetachedList> {};
// A detached movable list's content, in list order (no dead slots).
struct DetachedMovableListState : DetachedState<DetachedList> {};

// A copy of the item at `pos` of a detached list or movable list, taken
// under its lock; none past the end.
inline std::optional<ValueOrHandler> detached_list_item(DetachedState<DetachedList>& st, uint64_t pos) {
  std::lock_guard<std::mutex> lock(st.mu);
  if (pos >= st.value.size()) return std::nullopt;
  return st.value[pos];
}

// A detached list's or movable list's items as values (children as their
// ids), taken under its lock.
inline KelpValue detached_list_value(DetachedState<DetachedList>& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<KelpValue> out;
  out.reserve(st.value.size());
  for (const ValueOrHandler& item : st.value) out.push_back(item.to_value());
  return KelpValue::from_list(std::move(out));
}

// The same with children expanded. The items are copied out first, so no
// child's lock is taken under this record's; detached nesting is built by
// the caller (inserts refuse cycles), so it is expanded handle by handle.
inline Result<KelpValue> detached_list_deep_value(DetachedState<DetachedList>& st) {
  std::vector<ValueOrHandler> items;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    items = st.value;
  }
  std::vector<KelpValue> out;
  out.reserve(items.size());
  for (const ValueOrHandler& item : items) {
    KELP_ASSIGN_OR_RETURN(KelpValue v, item.to_deep_value());
    out.push_back(std::move(v));
  }
  return KelpValue::from_list(std::move(out));
}

// A detached tree's content: every node with its meta map and its parent
// (none: the root level; kDeletedTreeRoot: among the deleted), each
// parent's children in order, and the counter of the next node id
// {2^64 - 1, counter}. A deleted node leaves the tables; its descendants
// stay in them, unreachable.
struct DetachedTree {
  std::unordered_map<TreeID, MapHandler, TreeIDHash> node_metas;
  std::unordered_map<TreeID, std::optional<TreeID>, TreeIDHash> node_parents;
  std::map<std::optional<TreeID>, std::vector<TreeID>> child_lists;
  Counter counter = 0;

  // Empties the tables; ids go on from `counter`.
  void clear() {
    node_metas.clear();
    node_parents.clear();
    child_lists.clear();
  }
};
struct DetachedTreeState : DetachedState<DetachedTree> {};
// A detached text's content. Its characters carry the placeholder id
// {PeerID::MAX, 0, 0}; each style set on it takes the next Lamport time, so
// that a later style of a key wins over an earlier one as it would in a
// document (two equal times would leave the earlier in force).
struct DetachedText {
  RichtextState state;
  Lamport next_style_lamport = 0;

  // Removes every character, last run first; style anchors stay.
  void clear();
};
struct DetachedTextState : DetachedState<DetachedText> {};

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_DETACHED_STATE_H_
