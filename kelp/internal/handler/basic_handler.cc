/*
 * Builds a handle's core and answers its reads under the document-state lock. The shallow read
 * turns errors into an empty value, while the deep reads pass them on. The descendant test follows
 * child links with an explicit stack, so deep nesting does not grow the call stack.
 */
#include "kelp/internal/handler/basic_handler.h"

#include <limits>
#include <unordered_set>
#include <vector>

#include "kelp/internal/state/container_state.h"

namespace kelp {

ContainerID detached_placeholder_id(ContainerType kind) {
  return ContainerID::new_normal(ID{std::numeric_limits<PeerID>::max(), 0}, kind);
}

BasicHandler BasicHandler::make(ContainerID id, KelpDocImpl doc) {
  // Registration reads id and doc, so it has to come before the return moves them.
  ContainerIdx idx = doc.arena().register_container(id);
  return BasicHandler{std::move(id), std::move(doc), idx};
}

namespace {

KelpValue empty_value_of(ContainerType t) {
  if (t.kind == ContainerType::Unknown) return KelpValue();
  return t.empty_value();
}

}  // namespace

KelpValue BasicHandler::get_value() const {
  Result<KelpValue> v = with_state([&](DocState& s) { return s.get_container_value(container_idx); });
  if (!v) return empty_value_of(id.container_type());
  return std::move(v).value();
}

Result<KelpValue> BasicHandler::get_deep_value() const {
  return with_state([&](DocState& s) { return s.get_container_deep_value(container_idx); });
}

Result<KelpValue> BasicHandler::get_deep_value_with_id() const {
  return with_state([&](DocState& s) { return s.get_container_deep_value_with_id(container_idx, id); });
}

bool is_self_or_descendant(const BasicHandler& root, const BasicHandler& target) {
  // Checked first because equal ids in two documents name different containers, and the walk below
  // uses the indexes of root's document.
  if (!root.doc.same_doc(target.doc)) return false;
  if (root.id == target.id) return true;
  // Each container once, so a cycle in the stored state ends too.
  return root.with_state([&](DocState& s) {
    std::vector<ContainerIdx> stack{root.container_idx};
    std::unordered_set<ContainerIdx, ContainerIdxHash> seen{root.container_idx};
    while (!stack.empty()) {
      ContainerIdx idx = stack.back();
      stack.pop_back();
      Result<const ContainerState*> st = s.store().get_container(idx);
      // A container that cannot be loaded adds no children, so a target reachable only through it
      // is answered false.
      if (!st.ok() || *st == nullptr) continue;
      for (const ContainerID& child : (*st)->get_child_containers()) {
        // Compared by id before the index lookup, so a child without an index still matches.
        if (child == target.id) return true;
        std::optional<ContainerIdx> ci = s.arena().id_to_idx(child);
        if (ci && seen.insert(*ci).second) stack.push_back(*ci);
      }
    }
    return false;
  });
}

bool BasicHandler::is_deleted() const {
  return with_state([&](DocState& s) { return s.is_deleted(container_idx); });
}

}  // namespace kelp
