/*
 * Completes a map of element ids in place by asking the history cache about each one in two
 * versions. The state in `to` decides whether an entry stays and what it holds; the state in
 * `from` only decides whether the value counts as updated. An error part way leaves the entries
 * visited earlier already rewritten.
 */
#include "kelp/internal/diff_calc/movable_list_element_diff.h"

#include <optional>
#include <utility>

#include "kelp/internal/diff_calc/history_cache.h"

namespace kelp {

Result<void> resolve_element_deltas(std::unordered_map<IdLp, ElementDelta, IdLpHash>& elements, HistoryCache& cache,
                                    ContainerIdx list, const VersionVector& from, const VersionVector& to,
                                    const OpLog& oplog,
                                    const std::function<void(const ContainerID&)>& on_new_container) {
  for (auto it = elements.begin(); it != elements.end();) {
    const IdLp e = it->first;
    KELP_ASSIGN_OR_RETURN(std::optional<IdFull> pos, cache.list_element_position_at(list, e, to, oplog));
    std::optional<HistoryCache::ElementValue> value;
    if (pos) {
      // Asked only when there is a slot; otherwise `value` stays empty and the one test below
      // drops both cases.
      KELP_ASSIGN_OR_RETURN(value, cache.list_element_value_at(list, e, to, oplog));
    }
    if (!value) {
      // The erase itself yields the next entry, so this path must not reach the increment at the
      // bottom.
      it = elements.erase(it);
      continue;
    }
    KELP_ASSIGN_OR_RETURN(std::optional<IdFull> old_pos, cache.list_element_position_at(list, e, from, oplog));
    KELP_ASSIGN_OR_RETURN(std::optional<HistoryCache::ElementValue> old_value,
                          cache.list_element_value_at(list, e, from, oplog));
    bool updated = true;
    if (!old_pos && !old_value) {
      // An element is new only if `from` has neither its slot nor its value. The callback must run
      // before the value is moved into the entry below.
      if (value->value.is_container()) on_new_container(value->value.as_container());
    } else {
      // The value ids are not compared: a set back to the old value is no
      // update.
      updated = !old_value || !(old_value->value == value->value);
    }
    ElementDelta& d = it->second;
    d.pos = IdLp{pos->peer, pos->lamport};
    d.value_id = IdLp{value->peer, value->lamport};
    d.value = std::move(value->value);
    d.value_updated = updated;
    ++it;
  }
  return {};
}

}  // namespace kelp
